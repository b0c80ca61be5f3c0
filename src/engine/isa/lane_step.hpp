// The per-lane arithmetic of the SIMD kernels, written once for every
// instruction set: each metric's term and its finish.
//
// A kernel gives each lane one stored vector. Per component it adds that
// vector's term to the lane's running sum, in increasing component order, so
// that the lane computes exactly what the scalar reference kernel computes
// for that vector (kernels.hpp): the dot product adds query * stored, the
// Euclidean distance (stored - query)^2, the cosine stored * query and
// stored * stored into two sums. The finish turns the sums into scores: the
// square root of the Euclidean sum; for the cosine dot / (sqrt(ss) * qn), or
// +0.0 where ss or qn equals zero (ordered tests: -0.0 is zero, NaN is not).
// How a kernel gets a component of its stored vectors into a lane (tile
// loads, transposes, tails) and in what order it walks the tiles is its own
// business; the arithmetic is this file's.
//
// A traits type L describes one instruction set's register of L::lanes floats:
//   reg, mask            the register and a per-lane condition
//   zero(), broadcast(x) +0.0, or x, in every lane
//   load(p), store(p, a) L::lanes floats (load: aligned to them; store: any)
//   load_transposed(p, stride, out)
//                        the register transpose of L::lanes rows at
//                        p + j * stride: out[c] = component c of every row
//   add, sub, mul        one IEEE rounded operation per lane, never fused
//   sqrt, div            IEEE correctly rounded per lane
//   eq_zero(a)           lanes where a == 0.0 (ordered)
//   either(m, n)         lanes in m or in n
//   zero_where(m, a)     a, with +0.0 in the lanes of m
// PortableLanes below is the traits type of plain C++.
//
// Everything here has internal linkage, so each kernel file compiles its own
// copy with its own instruction-set flags and the linker can never hand one
// file's copy to another.
#pragma once

#include <cmath>
#include <cstddef>

#include "engine/core/records.hpp"

namespace Quillmar {
namespace {

template <class L, SimilarityMetric M>
struct LaneStep {
    static_assert(M == canonical_metric(M), "kernels are built for the canonical metrics");
    using reg = typename L::reg;

    // The running sums of L::lanes stored vectors: a is the dot product or
    // the Euclidean sum of squares, b the cosine's stored sum of squares.
    struct Acc {
        reg a = L::zero();
        reg b = L::zero();
    };

    // Whether the metric also sums the stored vector's own squares (the
    // cosine). Without that sum, term() is the whole per-component work, and
    // it is elementwise in one component of one stored vector and of the
    // query, so a kernel may form it on rows before transposing them.
    static constexpr bool stored_sum = M == COSINE;

    // The query-dependent term of stored component x with query component q:
    // q * x (dot), (x - q)^2 (Euclidean), x * q (cosine).
    [[gnu::always_inline]] static reg term(reg x, reg q) {
        if constexpr (M == EUCLIDEAN) {
            const reg t = L::sub(x, q);
            return L::mul(t, t);
        } else if constexpr (M == COSINE) {
            return L::mul(x, q);
        } else {
            return L::mul(q, x);
        }
    }

    // Adds a term formed by term().
    [[gnu::always_inline]] static void add_term(Acc& acc, reg t) { acc.a = L::add(acc.a, t); }

    // Adds stored component x to the stored sum of squares (cosine only).
    [[gnu::always_inline]] static void add_stored(Acc& acc, reg x) {
        if constexpr (stored_sum) acc.b = L::add(acc.b, L::mul(x, x));
    }

    // Adds everything of stored component x with query component q.
    [[gnu::always_inline]] static void add(Acc& acc, reg x, reg q) {
        add_term(acc, term(x, q));
        add_stored(acc, x);
    }

    // The scores of the lanes; query_norm holds the query's norm in every lane
    // (read by the cosine only).
    [[gnu::always_inline]] static reg finish(const Acc& acc, reg query_norm) {
        if constexpr (stored_sum) {
            return finish(acc.a, acc.b, L::sqrt(acc.b), query_norm);
        } else {
            return finish(acc.a, acc.b, acc.b, query_norm);
        }
    }

    // The same from the parts: sum is Acc::a; for the cosine, ss is the
    // stored sum of squares and root its square root (a kernel that scores
    // many queries against the same stored vectors forms both once).
    [[gnu::always_inline]] static reg finish(reg sum, reg ss, reg root, reg query_norm) {
        if constexpr (M == EUCLIDEAN) {
            return L::sqrt(sum);
        } else if constexpr (M == COSINE) {
            const auto is_zero = L::either(L::eq_zero(ss), L::eq_zero(query_norm));
            return L::zero_where(is_zero, L::div(sum, L::mul(root, query_norm)));
        } else {
            return sum;
        }
    }
};

// Plain C++ lanes: arrays of floats, one scalar operation per lane. The
// compiler may vectorise them; it may not fuse or reorder them
// (-ffp-contract=off, no -ffast-math).
template <std::size_t N>
struct PortableLanes {
    static constexpr std::size_t lanes = N;
    struct reg {
        float v[N];
    };
    struct mask {
        bool v[N];
    };

    template <class F>
    [[gnu::always_inline]] static reg each(F f) {
        reg r;
        for (std::size_t i = 0; i < N; ++i) r.v[i] = f(i);
        return r;
    }
    static reg zero() { return broadcast(0.0f); }
    static reg broadcast(float x) {
        return each([&](std::size_t) { return x; });
    }
    static reg add(reg a, reg b) {
        return each([&](std::size_t i) { return a.v[i] + b.v[i]; });
    }
    static reg sub(reg a, reg b) {
        return each([&](std::size_t i) { return a.v[i] - b.v[i]; });
    }
    static reg mul(reg a, reg b) {
        return each([&](std::size_t i) { return a.v[i] * b.v[i]; });
    }
    static reg sqrt(reg a) {
        return each([&](std::size_t i) { return std::sqrt(a.v[i]); });
    }
    static reg div(reg a, reg b) {
        return each([&](std::size_t i) { return a.v[i] / b.v[i]; });
    }
    static mask eq_zero(reg a) {
        mask m;
        for (std::size_t i = 0; i < N; ++i) m.v[i] = a.v[i] == 0.0f;
        return m;
    }
    static mask either(mask m, mask n) {
        for (std::size_t i = 0; i < N; ++i) m.v[i] = m.v[i] || n.v[i];
        return m;
    }
    static reg zero_where(mask m, reg a) {
        return each([&](std::size_t i) { return m.v[i] ? 0.0f : a.v[i]; });
    }
    static reg load(const float* p) {
        return each([p](std::size_t i) { return p[i]; });
    }
    static void store(float* p, reg a) {
        for (std::size_t i = 0; i < N; ++i) p[i] = a.v[i];
    }
    // Rows j = 0..N-1 at p + j * stride (components 0..N-1), transposed:
    // out[c] = component c of rows 0..N-1.
    static void load_transposed(const float* p, std::size_t stride, reg out[N]) {
        for (std::size_t c = 0; c < N; ++c)
            out[c] = each([&](std::size_t j) { return p[j * stride + c]; });
    }
};

}  // namespace
}  // namespace Quillmar

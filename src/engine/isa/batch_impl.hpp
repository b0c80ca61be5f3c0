// The body of the batch kernels, written once over a "lane type" and
// instantiated by each kernels_<name>.cpp file for its instruction set.
//
// Everything here has internal linkage (an unnamed namespace), so each file
// gets its own copy compiled with its own flags: no copy built with -mavx512f
// can be chosen by the linker for another file.
//
// A lane type V is a traits type of lane_step.hpp: the micro-kernel uses its
// terms and finish, the tile its load, store and register transpose.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "engine/isa/batch.hpp"
#include "engine/isa/lane_step.hpp"

namespace Quillmar {
namespace {

// Asks for the cache line at `address` to be fetched into L2 (never faults).
inline void prefetch_line(std::uintptr_t address) {
    __builtin_prefetch(reinterpret_cast<const void*>(address), 0, 2);
}

// Groups: lane groups per tile (the tile is V::lanes * Groups stored vectors).
// QueryBlock: queries per micro-kernel step; Groups * QueryBlock accumulators
// plus Groups tile columns and a broadcast must fit in the vector registers.
template <class V, std::size_t Groups, std::size_t QueryBlock>
struct BatchKernels {
    using reg = typename V::reg;
    static constexpr std::size_t lanes = V::lanes;
    static constexpr std::size_t tile_size = lanes * Groups;
    static_assert(tile_size <= batch_max_tile, "the scratch is sized for batch_max_tile");

    // tile[k * stride + r] = component k of row r, for the V::lanes full rows
    // of d components at rows + r * d.
    static void transpose_rows(const float* rows, std::size_t d, float* tile, std::size_t stride) {
        std::size_t k0 = 0;
        for (; k0 + lanes <= d; k0 += lanes) {
            reg col[lanes];
            V::load_transposed(rows + k0, d, col);
            for (std::size_t c = 0; c < lanes; ++c) V::store(tile + (k0 + c) * stride, col[c]);
        }
        for (; k0 < d; ++k0) {
            for (std::size_t j = 0; j < lanes; ++j) tile[k0 * stride + j] = rows[j * d + k0];
        }
    }

    // tile[k * tile_size + r] = component k of stored vector r, for r < n; the
    // lanes of missing vectors (r >= n) hold +0.0 and are never stored.
    static void load_tile(const float* stored, std::size_t d, std::size_t n, float* tile) {
        for (std::size_t r0 = 0; r0 < tile_size; r0 += lanes) {
            if (r0 + lanes <= n) {
                transpose_rows(stored + r0 * d, d, tile + r0, tile_size);
                continue;
            }
            for (std::size_t k = 0; k < d; ++k) {
                for (std::size_t r = r0; r < r0 + lanes; ++r)
                    tile[k * tile_size + r] = r < n ? stored[r * d + k] : 0.0f;
            }
        }
    }

    // ss[r] = sum of the squares of vector r in component order (the cosine's
    // stored term, which does not depend on the query); root[r] = sqrt(ss[r]).
    static void tile_sums(const float* tile, std::size_t d, float* ss, float* root) {
        reg s[Groups];
        for (std::size_t g = 0; g < Groups; ++g) s[g] = V::zero();
        for (std::size_t k = 0; k < d; ++k) {
            for (std::size_t g = 0; g < Groups; ++g) {
                const reg x = V::load(tile + k * tile_size + g * lanes);
                s[g] = V::add(s[g], V::mul(x, x));
            }
        }
        for (std::size_t g = 0; g < Groups; ++g) {
            V::store(ss + g * lanes, s[g]);
            V::store(root + g * lanes, V::sqrt(s[g]));
        }
    }

    // The first m lanes of v to out.
    static void store_lanes(float* out, reg v, std::size_t m) {
        if (m == lanes) {
            V::store(out, v);
        } else {
            alignas(64) float buf[lanes];
            V::store(buf, v);
            std::memcpy(out, buf, m * sizeof(float));
        }
    }

    // Q queries (rows of d at `queries`) against the n vectors of the tile:
    // out[q * stride + r] for q < Q, r < n. Meanwhile it asks for the
    // pf_lines cache lines from address pf (the next stored vectors) to be
    // fetched into L2, one per component step.
    template <SimilarityMetric M, std::size_t Q>
    static void micro(const float* queries, std::size_t d, const float* norms, const float* tile,
                      const float* ss, const float* root, float* out, std::size_t stride,
                      std::size_t n, std::uintptr_t pf, std::size_t pf_lines) {
        using Step = LaneStep<V, M>;
        reg acc[Q][Groups];
#pragma GCC unroll 64
        for (std::size_t q = 0; q < Q; ++q) {
#pragma GCC unroll 8
            for (std::size_t g = 0; g < Groups; ++g) acc[q][g] = V::zero();
        }
        const auto step = [&](std::size_t k) [[gnu::always_inline]] {
            const float* column = tile + k * tile_size;
            reg x[Groups];
#pragma GCC unroll 8
            for (std::size_t g = 0; g < Groups; ++g) x[g] = V::load(column + g * lanes);
#pragma GCC unroll 64
            for (std::size_t q = 0; q < Q; ++q) {
                const reg b = V::broadcast(queries[q * d + k]);
#pragma GCC unroll 8
                for (std::size_t g = 0; g < Groups; ++g)
                    acc[q][g] = V::add(acc[q][g], Step::term(x[g], b));
            }
        };
        // Separate loops for the steps that prefetch and the rest: a test
        // inside the loop measured 10 % slower with AVX-512 (integer work on
        // port 1 blocks the fused 512-bit unit of ports 0 and 1).
        const std::size_t with_prefetch = std::min(d, pf_lines);
        std::size_t k = 0;
        for (; k < with_prefetch; ++k) {
            prefetch_line(pf + 64 * k);
            step(k);
        }
        for (; k < d; ++k) step(k);
        for (std::size_t l = d; l < pf_lines; ++l) prefetch_line(pf + 64 * l);
        for (std::size_t q = 0; q < Q; ++q) {
            for (std::size_t g = 0; g < Groups && g * lanes < n; ++g) {
                reg v = acc[q][g];
                if constexpr (Step::stored_sum) {
                    v = Step::finish(v, V::load(ss + g * lanes), V::load(root + g * lanes),
                                     V::broadcast(norms[q]));
                } else {
                    v = Step::finish(v, v, v, v);  // only the sum counts
                }
                store_lanes(out + q * stride + g * lanes, v, std::min(lanes, n - g * lanes));
            }
        }
    }

    using MicroFn = void (*)(const float*, std::size_t, const float*, const float*, const float*,
                             const float*, float*, std::size_t, std::size_t, std::uintptr_t,
                             std::size_t);

    template <SimilarityMetric M, std::size_t... I>
    static constexpr std::array<MicroFn, sizeof...(I)> micro_table(std::index_sequence<I...>) {
        return {{&micro<M, I + 1>...}};
    }

    // The batch kernel (a BatchScoreFn) of metric M.
    template <SimilarityMetric M>
    static void score(const float* queries, std::size_t nq, const float* query_norms,
                      const float* stored, std::size_t d, std::size_t count, float* scores,
                      std::size_t score_stride, float* scratch) {
        if (nq == 0 || count == 0) return;
        // micro_by_size[m - 1]: the micro-kernel for m queries (the last, partial block).
        static constexpr std::array<MicroFn, QueryBlock> micro_by_size =
            micro_table<M>(std::make_index_sequence<QueryBlock>());
        constexpr bool stored_sum = LaneStep<V, M>::stored_sum;
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(scratch);
        float* tile = scratch + (((at + 63) & ~std::uintptr_t{63}) - at) / sizeof(float);
        float* ss = tile + d * tile_size;
        float* root = ss + tile_size;
        // The tile after the current one (it may lie past this call's
        // vectors: a scan's next block usually follows) is fetched into L2
        // while the current one is scored, its lines shared out among the
        // query blocks. Rows are read 16 at a time, too short a stretch of
        // each for the hardware prefetchers. (Integer arithmetic: the address
        // may lie past the mapping; a prefetch there is harmless, forming
        // such a pointer would not be.)
        const std::size_t tile_lines = tile_size * d * sizeof(float) / 64;
        const std::size_t blocks = (nq + QueryBlock - 1) / QueryBlock;
        const std::size_t lines_per_block = (tile_lines + blocks - 1) / blocks;
        for (std::size_t j0 = 0; j0 < count; j0 += tile_size) {
            const std::size_t n = std::min(tile_size, count - j0);
            const float* current = stored + j0 * d;
            const std::uintptr_t next =
                reinterpret_cast<std::uintptr_t>(current) + tile_size * d * sizeof(float);
            load_tile(current, d, n, tile);
            if (stored_sum) tile_sums(tile, d, ss, root);
            // The queries in `blocks` blocks of nearly equal size (at most
            // QueryBlock): no short last block, whose few accumulators would
            // leave the FP ports waiting on the adds' latency.
            for (std::size_t b = 0, q0 = 0, m = 0; b < blocks; ++b, q0 += m) {
                m = nq / blocks + (b < nq % blocks ? 1 : 0);
                const std::size_t first_line = std::min(tile_lines, b * lines_per_block);
                micro_by_size[m - 1](queries + q0 * d, d, stored_sum ? query_norms + q0 : nullptr,
                                     tile, ss, root, scores + q0 * score_stride + j0, score_stride,
                                     n, next + 64 * first_line,
                                     std::min(lines_per_block, tile_lines - first_line));
            }
        }
    }
};

}  // namespace
}  // namespace Quillmar

// The AVX-512F kernels (this file alone is compiled with -mavx512f; no FMA
// intrinsic is used and the build forbids contraction): the block kernels of
// the single-query scan, then the batch kernels.
//
// Block kernels. Numerics: a tile is 16 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile and nothing else. For each run
// of 16 components the tile's rows are loaded, float16, bfloat16 and int8
// widened exactly to binary32 in registers as they are (Elem below), and
// transposed in registers (Avx512Lanes::transpose), so
// that column c holds component k0 + c of all 16 vectors; the columns are then
// added in increasing c with the arithmetic of lane_step.hpp (_mm512_mul_ps/
// _sub_ps/_add_ps, never an FMA; _mm512_sqrt_ps and _mm512_div_ps, correctly
// rounded per lane): the scalar reference loop run for 16 vectors side by
// side. The last partial run of components is loaded with zero-masked loads
// (float32; nothing past the vector is read) or widened into a zero-padded
// buffer (the other types), and only its real columns are added.
// Fewer than 16 vectors left: the scalar reference kernels.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/isa/batch_impl.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/isa/lane_step.hpp"
#include "engine/isa/lanes_avx512.hpp"
#include "engine/isa/stored_columns.hpp"

namespace Quillmar {
namespace {

template <SimilarityMetric M>
using Step = LaneStep<Avx512Lanes, M>;
constexpr std::size_t lanes = Avx512Lanes::lanes;

// How many groups of tiles ahead the scan fetches its memory, into L1, in the
// order it reads its own: whenever its reads reach a new line of its rows, the
// same line of the rows of the group prefetch_groups on (kernels_avx2.cpp
// does the same). Measured on Zen 5, one core, times the file's one-core read
// (dot, Euclidean, cosine), against the earlier fetch of the next run of
// memory into L2 at the pace of the reads, 4 groups ahead (the best then of
// 0, 2, 4, 8, 16 with T0, T1 and NTA, on the Xeon) in brackets: float16
// 1.09/1.03/1.06 (1.18/1.24/1.20), bfloat16 0.90/0.93/0.93 (1.22/1.30/1.26),
// int8 1.42/1.61/1.88 (1.53/1.78/1.87; bound by compute), float32
// 1.17/1.22/1.20 (1.30/1.39/1.34). 1 and 3 groups ahead were slower or even.
constexpr std::size_t prefetch_groups = 2;

// The stored elements of each type and their exact widening, 16 at a time,
// in registers: vcvtph2ps for float16, a 16-bit shift for bfloat16,
// sign-extend and convert for int8 (all AVX-512F).
template <StoredType T>
struct Elem;
template <>
struct Elem<StoredType::float32> {
    using type = float;
    [[gnu::always_inline]] static __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
};
template <>
struct Elem<StoredType::float16> {
    using type = std::uint16_t;
    [[gnu::always_inline]] static __m512 load16(const std::uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
};
template <>
struct Elem<StoredType::bfloat16> {
    using type = std::uint16_t;
    [[gnu::always_inline]] static __m512 load16(const std::uint16_t* p) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
};
template <>
struct Elem<StoredType::int8> {
    using type = std::int8_t;
    [[gnu::always_inline]] static __m512 load16(const std::int8_t* p) {
        const __m128i i = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(i));
    }
};

// The 16 x 4 transpose of 32-bit words of the 16 rows at p + j * stride, 16
// bytes of each from p: w[k] lane j = word k of row j (bytes 4k..4k+3). Row
// 4L + g goes to 128-bit lane L of z[g] with merging broadcast loads (no
// shuffle), then one 4 x 4 word transpose per lane: two in-lane shuffle
// stages, 8 shuffles where the float32 transpose of 16 whole rows needs 64.
// The components are then pulled out of the words with shifts (integer
// lanes, not the shuffle unit): the run of int8 and of bfloat16 costs less
// than widening each row and transposing the floats.
template <class E>
[[gnu::always_inline]] inline void load_words(const E* p, std::size_t stride, __m512i w[4]) {
    const auto row = [&](std::size_t j) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j * stride));
    };
    __m512i z[4];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < 4; ++g) {
        __m512i v = _mm512_castsi128_si512(row(g));
        v = _mm512_mask_broadcast_i32x4(v, 0x00F0, row(4 + g));
        v = _mm512_mask_broadcast_i32x4(v, 0x0F00, row(8 + g));
        z[g] = _mm512_mask_broadcast_i32x4(v, 0xF000, row(12 + g));
    }
    const __m512i t0 = _mm512_unpacklo_epi32(z[0], z[1]);  // per lane: z0w0 z1w0 z0w1 z1w1
    const __m512i t1 = _mm512_unpackhi_epi32(z[0], z[1]);  // z0w2 z1w2 z0w3 z1w3
    const __m512i t2 = _mm512_unpacklo_epi32(z[2], z[3]);
    const __m512i t3 = _mm512_unpackhi_epi32(z[2], z[3]);
    w[0] = _mm512_unpacklo_epi64(t0, t2);  // z0w0 z1w0 z2w0 z3w0: rows 4L .. 4L+3
    w[1] = _mm512_unpackhi_epi64(t0, t2);
    w[2] = _mm512_unpacklo_epi64(t1, t3);
    w[3] = _mm512_unpackhi_epi64(t1, t3);
}

// r[c] = component c of the 16 rows at p + j * stride (components 0..15),
// widened exactly to binary32: column c of the run.
template <StoredType S>
[[gnu::always_inline]] inline void load_columns(const typename Elem<S>::type* p, std::size_t stride,
                                                __m512 r[16]) {
    if constexpr (S == StoredType::int8) {
        // component 4k + m: byte m of word k, sign-extended by two shifts
        __m512i w[4];
        load_words(p, stride, w);
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            r[4 * k + 0] = _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(w[k], 24), 24));
            r[4 * k + 1] = _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(w[k], 16), 24));
            r[4 * k + 2] = _mm512_cvtepi32_ps(_mm512_srai_epi32(_mm512_slli_epi32(w[k], 8), 24));
            r[4 * k + 3] = _mm512_cvtepi32_ps(_mm512_srai_epi32(w[k], 24));
        }
    } else if constexpr (S == StoredType::bfloat16) {
        // component 2k + m of 8-component half h: the low (m = 0) or high
        // half of word k, as the top 16 bits of a binary32
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            __m512i w[4];
            load_words(p + 8 * h, stride, w);
            const __m512i high = _mm512_set1_epi32(static_cast<int>(0xFFFF0000u));
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                r[8 * h + 2 * k] = _mm512_castsi512_ps(_mm512_slli_epi32(w[k], 16));
                r[8 * h + 2 * k + 1] = _mm512_castsi512_ps(_mm512_and_si512(w[k], high));
            }
        }
    } else {
#pragma GCC unroll 16
        for (std::size_t j = 0; j < lanes; ++j) r[j] = Elem<S>::load16(p + j * stride);
        Avx512Lanes::transpose(r);
    }
}

// Adds the n columns of one transposed run to acc.
template <SimilarityMetric M>
[[gnu::always_inline]] inline void add_columns(typename Step<M>::Acc& acc, const __m512 r[16],
                                               const float* query, std::size_t n) {
#pragma GCC unroll 16
    for (std::size_t c = 0; c < n; ++c) Step<M>::add(acc, r[c], _mm512_set1_ps(query[c]));
}

// Adds components k0 .. k0+15 of the 16 vectors at `tile` (stride d) to acc,
// each row widened from stored type S as it is loaded.
template <SimilarityMetric M, StoredType S>
[[gnu::always_inline]] inline void add_run(typename Step<M>::Acc& acc,
                                           const typename Elem<S>::type* tile, std::size_t d,
                                           const float* query, std::size_t k0) {
    __m512 r[16];
    load_columns<S>(tile + k0, d, r);
    add_columns<M>(acc, r, query + k0, lanes);
}

// The same for the last ncols < 16 components: float32 with zero-masked
// loads (nothing past the vector is read); the other types widened into a
// zero-padded 16 x 16 buffer (AVX-512F has no masked 8- or 16-bit loads).
template <SimilarityMetric M, StoredType S>
[[gnu::always_inline]] inline void add_last_run(typename Step<M>::Acc& acc,
                                                const typename Elem<S>::type* tile, std::size_t d,
                                                const float* query, std::size_t k0,
                                                std::size_t ncols) {
    __m512 r[16];
    if constexpr (S == StoredType::float32) {
        Avx512Lanes::load_transposed(tile + k0, d, r, ncols);
    } else {
        alignas(64) float buf[lanes * lanes] = {};
        for (std::size_t j = 0; j < lanes; ++j) widen(S, tile + j * d + k0, ncols, buf + j * lanes);
        Avx512Lanes::load_transposed(buf, lanes, r);
    }
    add_columns<M>(acc, r, query + k0, ncols);
}

// Scores T tiles (16 * T consecutive vectors) side by side.
template <SimilarityMetric M, int T, StoredType S>
[[gnu::always_inline]] inline void score_tiles(const float* query,
                                               const typename Elem<S>::type* stored, std::size_t d,
                                               float query_norm, float* out) {
    using E = typename Elem<S>::type;
    typename Step<M>::Acc acc[T];
    // The T tiles are T * lanes consecutive rows, read here lanes elements per
    // row at a time; fetch the rows of the group prefetch_groups on in the same
    // order. (Integer arithmetic: the address may lie past the mapping; a
    // prefetch there is harmless, forming such a pointer would not be.)
    const std::uintptr_t ahead =
        reinterpret_cast<std::uintptr_t>(stored) + prefetch_groups * T * lanes * d * sizeof(E);
    std::size_t k0 = 0;
    for (; k0 + lanes <= d; k0 += lanes) {
        if ((k0 * sizeof(E)) % 64 == 0) {  // the reads reach a new line of each row
#pragma GCC unroll 32
            for (std::size_t j = 0; j < T * lanes; ++j)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + (j * d + k0) * sizeof(E)),
                             _MM_HINT_T0);
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) add_run<M, S>(acc[t], stored + t * lanes * d, d, query, k0);
    }
    if (k0 < d) {
        for (int t = 0; t < T; ++t)
            add_last_run<M, S>(acc[t], stored + t * lanes * d, d, query, k0, d - k0);
    }
    const __m512 qn = _mm512_set1_ps(query_norm);
    for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * lanes, Step<M>::finish(acc[t], qn));
}

// The block kernels of the scan, by metric, for stored type S: the elements
// are widened in registers as they are loaded (Elem<S>), and the fewer than
// 16 vectors left over through the reference kernels on a widened copy.
template <StoredType S>
struct BlockKernels {
    template <SimilarityMetric M>
    static void score(const float* query, const void* stored_bytes, std::size_t d,
                      std::size_t count, float query_norm, float* scores) {
        using E = typename Elem<S>::type;
        const E* stored = static_cast<const E*>(stored_bytes);
        // One tile per step: with two, the 32 registers of AVX-512 no longer hold
        // both transposes and the code spills (measured slower).
        std::size_t j = 0;
        for (; j + lanes <= count; j += lanes) {
            score_tiles<M, 1, S>(query, stored + j * d, d, query_norm, scores + j);
        }
        if constexpr (S == StoredType::float32) {
            reference_block(M, query, stored + j * d, d, count - j, query_norm, scores + j);
        } else {
            float* row = widen_buffer(d);
            for (; j < count; ++j) {
                widen(S, stored + j * d, d, row);
                reference_block(M, query, row, d, 1, query_norm, scores + j);
            }
        }
    }
};

}  // namespace

// Batch kernels: a tile is 32 stored vectors (two groups of 16 lanes); the
// micro-kernel scores 12 queries against it at once: 24 accumulators, two tile
// columns and a broadcast query component, within the 32 vector registers.
// The tile is transposed 16 rows x 16 components at a time with the block
// kernels' transpose; the components past the last full run of 16 are copied
// one by one. The numerics are those of batch_impl.hpp.
// The block kernels widen in registers (BlockKernels<S>); the batch kernels
// through a buffer with Avx512Lanes::widen (stored_columns.hpp), where the
// widening is shared by every query of a call.
template <StoredType S>
using Batch = TypedBatch<S, Avx512Lanes, BatchKernels<Avx512Lanes, 2, 12>, batch_max_tile>;
extern const KernelColumns avx512_kernels = kernel_columns(
    metric_kernels<BlockKernels<StoredType::float32>, Batch<StoredType::float32>>(),
    metric_kernels<BlockKernels<StoredType::float16>, Batch<StoredType::float16>>(),
    metric_kernels<BlockKernels<StoredType::bfloat16>, Batch<StoredType::bfloat16>>(),
    metric_kernels<BlockKernels<StoredType::int8>, Batch<StoredType::int8>>());

}  // namespace Quillmar

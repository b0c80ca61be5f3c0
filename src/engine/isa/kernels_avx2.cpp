// The AVX2 kernels (this file alone is compiled with -mavx2; no -mfma): the
// block kernels of the single-query scan, then the batch kernels.
//
// Block kernels. Numerics: a tile is 8 consecutive stored vectors; lane j of every
// accumulator belongs to vector j of the tile and nothing else. For each run
// of 8 components the tile is transposed in registers (Avx2Lanes: the 128-bit
// halves are paired while loading, then two in-lane shuffle stages), so that column c
// holds component k0 + c of all 8 vectors, and the columns are added in
// increasing c with the arithmetic of lane_step.hpp (_mm256_mul_ps/_sub_ps/
// _add_ps, never an FMA; _mm256_sqrt_ps and _mm256_div_ps, correctly rounded
// per lane): the scalar reference loop run for 8 vectors side by side. (For
// the dot product and Euclidean the term is elementwise, so it is taken on
// the rows before the transpose; only the adds need the lanes.) The last
// partial run of components is copied into a zero-padded 8 x 8 buffer and
// only its real columns are added. Fewer than 8 vectors left: the scalar
// reference kernels.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/isa/batch_impl.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/isa/lane_step.hpp"
#include "engine/isa/lanes_avx2.hpp"
#include "engine/isa/stored_columns.hpp"

namespace Quillmar {
namespace {

template <SimilarityMetric M>
using Step = LaneStep<Avx2Lanes, M>;
constexpr std::size_t lanes = Avx2Lanes::lanes;

// How the scan fetches its memory ahead of use: each tile fetches, into L1
// (T0), the lines of the tile prefetch_tiles further on in its stream in the
// order it reads its own, a line of each of the 8 rows whenever its own reads
// reach a new line; so every line is fetched the same time (two tiles) ahead
// of its use. Without software fetches the rows read side by side defeat the
// hardware prefetchers (about 1.7x as long on the Xeon); fetching only every
// other line, on Zen 5, 1.4-1.9x. Measured on Zen 5 with the file in page
// cache, one core, times the one-core read (dot, Euclidean, cosine): this
// pattern 0.90/0.89/0.90 (3 tiles ahead 0.93/0.93/0.95, 1 tile 1.08/0.91/
// 0.93); the run of the next 12-16 KiB of memory at the same pace as the
// reads (one line after another, not in the tiles' order: the last row's
// lines come barely a tile ahead) 1.15-1.21/1.09-1.13/1.03-1.08 into L1 at
// 12 KiB, 1.28-1.31/1.17-1.21/1.20-1.34 into L2 at 16 KiB (the Xeon's
// choice, where 12-32 KiB into L2 were equal and the T2 and NTA hints
// slower); fetching this pattern into L2 1.10/1.06/1.09.
constexpr std::size_t prefetch_tiles = 2;
constexpr auto prefetch_hint = _MM_HINT_T0;

// The stored elements of each type and their exact widening, 4 at a time,
// in registers: F16C vcvtph2ps for float16, a 16-bit shift for bfloat16,
// sign-extend and convert for int8.
template <StoredType T>
struct Elem;
template <>
struct Elem<StoredType::float32> {
    using type = float;
    [[gnu::always_inline]] static __m128 load4(const float* p) { return _mm_loadu_ps(p); }
};
template <>
struct Elem<StoredType::float16> {
    using type = std::uint16_t;
    [[gnu::always_inline]] static __m128 load4(const std::uint16_t* p) {
        return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
};
template <>
struct Elem<StoredType::bfloat16> {
    using type = std::uint16_t;
    [[gnu::always_inline]] static __m128 load4(const std::uint16_t* p) {
        const __m128i h = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        return _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(h), 16));
    }
};
template <>
struct Elem<StoredType::int8> {
    using type = std::int8_t;
    [[gnu::always_inline]] static __m128 load4(const std::int8_t* p) {
        std::int32_t four;
        std::memcpy(&four, p, sizeof four);
        return _mm_cvtepi32_ps(_mm_cvtepi8_epi32(_mm_cvtsi32_si128(four)));
    }
};

// Avx2Lanes::load_half over stored elements of type T, widened while loading.
template <StoredType T>
[[gnu::always_inline]] inline void load_half(const typename Elem<T>::type* p, std::size_t stride,
                                             int h, __m256 r[4]) {
    if constexpr (T == StoredType::float32) {
        Avx2Lanes::load_half(p, stride, h, r);
    } else {
        const auto* b = p + 4 * h;
        const auto pair = [](const typename Elem<T>::type* lo, const typename Elem<T>::type* hi) {
            return _mm256_insertf128_ps(_mm256_castps128_ps256(Elem<T>::load4(lo)),
                                        Elem<T>::load4(hi), 1);
        };
        r[0] = pair(b, b + 4 * stride);
        r[1] = pair(b + stride, b + 5 * stride);
        r[2] = pair(b + 2 * stride, b + 6 * stride);
        r[3] = pair(b + 3 * stride, b + 7 * stride);
    }
}

// Row j of the tile at p + j * stride, components 0..7. out[c] = column c:
// component c of rows 0..7, or, where the term is all the work (dot product,
// Euclidean), the term of component c for rows 0..7. Those terms are
// formed on the rows before the transpose, against the query's components:
// the same rounded values the reference forms, and forming them first saves
// the per-column broadcasts of the query (measured a little faster in the
// full scan).
template <SimilarityMetric M, StoredType T = StoredType::float32>
[[gnu::always_inline]] inline void load_transposed(const typename Elem<T>::type* p,
                                                   std::size_t stride, const float* q,
                                                   __m256 out[8]) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {  // components 0..3, then 4..7
        __m256 r[4];
        load_half<T>(p, stride, h, r);  // rows 0 | 4, 1 | 5, 2 | 6, 3 | 7
        if constexpr (!Step<M>::stored_sum) {
            // q[4h .. 4h+3] in both halves
            const __m256 q4 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + 4 * h));
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) r[i] = Step<M>::term(r[i], q4);
        }
        Avx2Lanes::transpose_half(r, out + 4 * h);
    }
}

// Adds the n columns of one run (the terms, where load_transposed formed them).
template <SimilarityMetric M>
[[gnu::always_inline]] inline void add_columns(typename Step<M>::Acc& acc, const __m256 col[8],
                                               const float* query, std::size_t n) {
#pragma GCC unroll 8
    for (std::size_t c = 0; c < n; ++c) {
        if constexpr (!Step<M>::stored_sum) {
            Step<M>::add_term(acc, col[c]);
        } else {
            Step<M>::add(acc, col[c], _mm256_set1_ps(query[c]));
        }
    }
}

// Scores T tiles side by side: 8 consecutive vectors at tile[t], whose scores
// go to out[t]. Tile t fetches the tile prefetch_tiles on (prefetch_hint);
// tile 0's, where that lies at or past the address wrap_at, wrap_by bytes
// further (BlockKernels::score: the first half's fetches go on into the next
// block's second half).
template <SimilarityMetric M, int T, StoredType S>
[[gnu::always_inline]] inline void score_tiles(const float* query,
                                               const typename Elem<S>::type* const (&tile)[T],
                                               std::size_t d, float query_norm,
                                               float* const (&out)[T],
                                               std::uintptr_t wrap_at = ~std::uintptr_t{0},
                                               std::uintptr_t wrap_by = 0) {
    using E = typename Elem<S>::type;
    typename Step<M>::Acc acc[T];
    // (Integer arithmetic: the addresses may lie past the mapping; a prefetch
    // there is harmless, forming such a pointer would not be.)
    std::uintptr_t ahead[T];
    for (int t = 0; t < T; ++t)
        ahead[t] =
            reinterpret_cast<std::uintptr_t>(tile[t]) + prefetch_tiles * lanes * d * sizeof(E);
    if (ahead[0] >= wrap_at) ahead[0] += wrap_by;
    std::size_t k0 = 0;
    for (; k0 + lanes <= d; k0 += lanes) {
        if ((k0 * sizeof(E)) % 64 == 0) {  // the reads reach a new line of each row
#pragma GCC unroll 4
            for (int t = 0; t < T; ++t) {
#pragma GCC unroll 8
                for (std::size_t j = 0; j < lanes; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead[t] + (j * d + k0) * sizeof(E)),
                                 prefetch_hint);
            }
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
            __m256 col[8];
            load_transposed<M, S>(tile[t] + k0, d, query + k0, col);
            add_columns<M>(acc[t], col, query + k0, lanes);
        }
    }
    if (k0 < d) {
        const std::size_t n = d - k0;
        float qbuf[lanes] = {};  // the query's last components, zero-padded
        for (std::size_t c = 0; c < n; ++c) qbuf[c] = query[k0 + c];
        for (int t = 0; t < T; ++t) {
            float buf[lanes * lanes] = {};
            for (std::size_t j = 0; j < lanes; ++j) {
                widen(S, tile[t] + j * d + k0, n, buf + j * lanes);
            }
            __m256 col[8];
            load_transposed<M>(buf, lanes, qbuf, col);
            add_columns<M>(acc[t], col, qbuf, n);
        }
    }
    const __m256 qn = _mm256_set1_ps(query_norm);
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out[t], Step<M>::finish(acc[t], qn));
}

// Scores one tile of 8 vectors found anywhere (row[j]: vector j's elements),
// with the arithmetic of score_tiles: the same loads, terms, transpose and
// adds per lane, so the same bits. While it runs, the rows of a later tile
// (ahead[j]) are fetched into L1, a line of each at the pace the tile's own
// rows are read.
template <SimilarityMetric M, StoredType S>
[[gnu::always_inline]] inline void score_listed_tile(const float* query,
                                                     const typename Elem<S>::type* const row[8],
                                                     const typename Elem<S>::type* const ahead[8],
                                                     std::size_t d, float query_norm, float* out) {
    using E = typename Elem<S>::type;
    typename Step<M>::Acc acc;
    std::size_t k0 = 0;
    for (; k0 + lanes <= d; k0 += lanes) {
        if ((k0 * sizeof(E)) % 64 == 0) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < lanes; ++j)
                _mm_prefetch(reinterpret_cast<const char*>(ahead[j] + k0), prefetch_hint);
        }
        __m256 col[8];
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {  // components k0 .. k0+3, then k0+4 .. k0+7
            const std::size_t k = k0 + 4 * static_cast<std::size_t>(h);
            const auto pair = [k](const E* lo, const E* hi) {
                return _mm256_insertf128_ps(_mm256_castps128_ps256(Elem<S>::load4(lo + k)),
                                            Elem<S>::load4(hi + k), 1);
            };
            __m256 r[4] = {pair(row[0], row[4]), pair(row[1], row[5]), pair(row[2], row[6]),
                           pair(row[3], row[7])};
            if constexpr (!Step<M>::stored_sum) {
                const __m256 q4 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(query + k));
#pragma GCC unroll 4
                for (int i = 0; i < 4; ++i) r[i] = Step<M>::term(r[i], q4);
            }
            Avx2Lanes::transpose_half(r, col + 4 * h);
        }
        add_columns<M>(acc, col, query + k0, lanes);
    }
    if (k0 < d) {
        const std::size_t n = d - k0;
        float qbuf[lanes] = {};  // the query's last components, zero-padded
        for (std::size_t c = 0; c < n; ++c) qbuf[c] = query[k0 + c];
        float buf[lanes * lanes] = {};
        for (std::size_t j = 0; j < lanes; ++j) widen(S, row[j] + k0, n, buf + j * lanes);
        __m256 col[8];
        load_transposed<M>(buf, lanes, qbuf, col);
        add_columns<M>(acc, col, qbuf, n);
    }
    _mm256_storeu_ps(out, Step<M>::finish(acc, _mm256_set1_ps(query_norm)));
}

// The whole tiles of the block are split into two halves that are scanned
// side by side, one tile from each: two sequential streams far apart in
// memory keep more cache-line fetches in flight on one core than one stream
// does, and the scan of a mapped file waits less on memory (measured 7-15%
// faster than pairing adjacent tiles). Scores are still computed per vector,
// so the split changes no value; the caller admits them in file order.
// Each stream's fetches run ahead of it, so the second half's fetches run on
// into the next block's first half; the first half's would run into this
// block's second half, already read, and are sent on to the next block's
// second half instead (assuming the next block is as long as this one; a
// prefetch of any address is harmless), which nothing else fetches before its
// stream starts (measured 5-7 % faster on Zen 5).
// The block kernels of the scan, by metric, for stored type S: the elements
// are widened in registers as they are loaded (load_half), and the fewer than
// 8 vectors left over through the reference kernels on a widened copy.
template <StoredType S>
struct BlockKernels {
    template <SimilarityMetric M>
    static void score(const float* query, const void* stored_bytes, std::size_t d,
                      std::size_t count, float query_norm, float* scores) {
        using E = typename Elem<S>::type;
        const E* stored = static_cast<const E*>(stored_bytes);
        const std::size_t half = count / (2 * lanes) * lanes;  // vectors in each half
        for (std::size_t j = 0; j < half; j += lanes) {
            const E* const tiles[2] = {stored + j * d, stored + (half + j) * d};
            float* const outs[2] = {scores + j, scores + half + j};
            score_tiles<M, 2, S>(query, tiles, d, query_norm, outs,
                                 reinterpret_cast<std::uintptr_t>(stored + half * d),
                                 count * d * sizeof(E));
        }
        std::size_t j = 2 * half;
        if (j + lanes <= count) {  // at most one whole tile is left
            const E* const tiles[1] = {stored + j * d};
            float* const outs[1] = {scores + j};
            score_tiles<M, 1, S>(query, tiles, d, query_norm, outs);
            j += lanes;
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

    // The listed rows, 8 at a time in list order (a ScoreRowsFn); the fewer
    // than 8 left over through the reference kernels.
    template <SimilarityMetric M>
    static void rows(const float* query, const void* const* listed, std::size_t d,
                     std::size_t count, float query_norm, float* scores) {
        using E = typename Elem<S>::type;
        const auto at = [listed](std::size_t j) { return static_cast<const E*>(listed[j]); };
        const std::size_t whole = count / lanes * lanes;
        for (std::size_t j = 0; j < whole; j += lanes) {
            // The tile prefetch_tiles on, or the last whole one.
            const std::size_t next = std::min(j + prefetch_tiles * lanes, whole - lanes);
            const E* row[8];
            const E* ahead[8];
            for (std::size_t i = 0; i < lanes; ++i) {
                row[i] = at(j + i);
                ahead[i] = at(next + i);
            }
            score_listed_tile<M, S>(query, row, ahead, d, query_norm, scores + j);
        }
        float* buffer = S == StoredType::float32 ? nullptr : widen_buffer(d);
        for (std::size_t j = whole; j < count; ++j) {
            const float* v = static_cast<const float*>(listed[j]);
            if constexpr (S != StoredType::float32) {
                widen(S, listed[j], d, buffer);
                v = buffer;
            }
            reference_block(M, query, v, d, 1, query_norm, scores + j);
        }
    }
};

}  // namespace

// Batch kernels: a tile is 16 stored vectors (two groups of 8 lanes); the
// micro-kernel scores 6 queries against it at once: 12 accumulators, two tile
// columns and a broadcast query component, within the 16 vector registers.
// The tile is transposed 8 rows x 8 components at a time with the block
// kernels' transpose; the components past the last full run of 8 are copied
// one by one. The numerics are those of batch_impl.hpp.
// The other stored types widen with Avx2Lanes::widen (F16C; stored_columns.hpp).
// The block kernels widen in registers (BlockKernels<S>); the batch kernels
// through a buffer (stored_columns.hpp), where the widening is shared by
// every query of a call.
template <StoredType S>
using Batch = TypedBatch<S, Avx2Lanes, BatchKernels<Avx2Lanes, 2, 6>, batch_max_tile>;
extern const KernelColumns avx2_kernels = kernel_columns(
    metric_kernels_with_rows<BlockKernels<StoredType::float32>, Batch<StoredType::float32>>(),
    metric_kernels_with_rows<BlockKernels<StoredType::float16>, Batch<StoredType::float16>>(),
    metric_kernels_with_rows<BlockKernels<StoredType::bfloat16>, Batch<StoredType::bfloat16>>(),
    metric_kernels_with_rows<BlockKernels<StoredType::int8>, Batch<StoredType::int8>>());

}  // namespace Quillmar

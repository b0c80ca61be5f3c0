// The kernels of the stored types other than float32, written once over a
// set's float32 kernels: rows of the stored type are widened exactly to
// binary32, a chunk at a time, into a buffer of the calling thread that stays
// in L1, and the set's float32 block or batch kernel scores the
// chunk. Widening is exact (core/stored_vectors.hpp), and the float32 kernels
// score each vector on its own, so every score is the float32 kernel's score
// of the widened values, bit for bit, whatever the chunking. Every set's
// batch kernels use TypedBatch; the single-query scans of AVX2, AVX-512 and
// NEON widen in registers instead (their BlockKernels<StoredType>), so
// TypedBlock serves the baseline.
//
// A set supplies its widening as a type W with
//   static void widen(StoredType type, const void* in, std::size_t n, float* out)
// (exact; its own instructions for the bulk, core widen() for a tail) and its
// float32 kernels as Block::score<M> / Batch::score<M> over const float*.
//
// Internal linkage, like lane_step.hpp: each kernel file compiles its own copy
// with its own flags.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/batch.hpp"
#include "engine/isa/instruction_sets.hpp"

namespace Quillmar {
namespace {

// Floats of the widening buffer a chunk aims at (24 KiB, so that it stays in
// L1 between the widening and the kernel; measured faster than 128 KiB for
// the single-query scan at width 384, on a shared and noisy machine).
constexpr std::size_t widen_chunk_floats = 6144;

// The batch kernels score every row of a chunk against many queries and
// read the chunk once per tile, not once per query: a chunk in L2 (128 KiB)
// costs them nothing and keeps their calls long.
constexpr std::size_t batch_widen_chunk_floats = 32768;

// Rows per chunk for width d: about `floats`, a multiple of `multiple` (a
// set's tile), at least one tile.
inline std::size_t chunk_rows(std::size_t d, std::size_t multiple,
                              std::size_t floats = widen_chunk_floats) noexcept {
    const std::size_t rows = floats / (d == 0 ? 1 : d) / multiple * multiple;
    return std::max(rows, multiple);
}

// The calling thread's widening buffer, at least n floats.
inline float* widen_buffer(std::size_t n) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

template <StoredType T, class W, class Block, std::size_t Tile>
struct TypedBlock {
    template <SimilarityMetric M>
    static void score(const float* query, const void* stored, std::size_t d, std::size_t count,
                      float query_norm, float* scores) {
        if constexpr (T == StoredType::float32) {
            Block::template score<M>(query, static_cast<const float*>(stored), d, count, query_norm,
                                     scores);
        } else {
            const auto* bytes = static_cast<const unsigned char*>(stored);
            const std::size_t rows = chunk_rows(d, Tile);
            float* buffer = widen_buffer(rows * d);
            for (std::size_t j = 0; j < count; j += rows) {
                const std::size_t n = std::min(rows, count - j);
                W::widen(T, bytes + j * d * element_size(T), n * d, buffer);
                Block::template score<M>(query, buffer, d, n, query_norm, scores + j);
            }
        }
    }
};

template <StoredType T, class W, class Batch, std::size_t Tile>
struct TypedBatch {
    template <SimilarityMetric M>
    static void score(const float* queries, std::size_t nq, const float* query_norms,
                      const void* stored, std::size_t d, std::size_t count, float* scores,
                      std::size_t score_stride, float* scratch) {
        if constexpr (T == StoredType::float32) {
            Batch::template score<M>(queries, nq, query_norms, static_cast<const float*>(stored), d,
                                     count, scores, score_stride, scratch);
        } else {
            if (nq == 0 || count == 0) return;
            const auto* bytes = static_cast<const unsigned char*>(stored);
            const std::size_t rows = chunk_rows(d, Tile, batch_widen_chunk_floats);
            float* buffer = widen_buffer(rows * d);
            for (std::size_t j = 0; j < count; j += rows) {
                const std::size_t n = std::min(rows, count - j);
                W::widen(T, bytes + j * d * element_size(T), n * d, buffer);
                Batch::template score<M>(queries, nq, query_norms, buffer, d, n, scores + j,
                                         score_stride, scratch);
            }
        }
    }
};

// A set's columns in StoredType order, from its float32 kernels, its widening
// and its tile (a multiple of both kernels' tiles).
template <class W, class Block, class Batch, std::size_t Tile>
constexpr KernelColumns typed_columns() {
    return kernel_columns(metric_kernels<TypedBlock<StoredType::float32, W, Block, Tile>,
                                         TypedBatch<StoredType::float32, W, Batch, Tile>>(),
                          metric_kernels<TypedBlock<StoredType::float16, W, Block, Tile>,
                                         TypedBatch<StoredType::float16, W, Batch, Tile>>(),
                          metric_kernels<TypedBlock<StoredType::bfloat16, W, Block, Tile>,
                                         TypedBatch<StoredType::bfloat16, W, Batch, Tile>>(),
                          metric_kernels<TypedBlock<StoredType::int8, W, Block, Tile>,
                                         TypedBatch<StoredType::int8, W, Batch, Tile>>());
}

// The widening of plain C++ (the compiler may vectorise it).
struct PortableWiden {
    static void widen(StoredType type, const void* in, std::size_t n, float* out) noexcept {
        Quillmar::widen(type, in, n, out);
    }
};

}  // namespace
}  // namespace Quillmar

// Block kernels: score many consecutive stored vectors per call for one query.
// Each instruction set has one per metric (and stored type); they are chosen
// from the table of instruction_sets.hpp.
//
// Numerics: a block kernel returns, for each of `count` consecutive stored
// vectors, exactly the score the scalar reference kernel (kernels.hpp) gives
// for that vector, bit for bit. The speed comes from working across vectors:
// one SIMD lane (or one scalar accumulator) holds the running sum of ONE
// stored vector and adds that vector's terms one at a time in increasing
// component order, every multiply, difference and add rounded on its own (no
// fused multiply-add). One vector's sum is never split across lanes or
// accumulators. Square roots and quotients are IEEE correctly rounded per lane.
// Tails (widths that are not a multiple of the lane count, vector counts that
// are not a multiple of the group) go through the same per-lane code with
// padding, or through the reference kernels.
//
// Only the payload and sign of a NaN score are not pinned down (IEEE leaves
// the propagated NaN open and compilers may swap operands of + and *); a NaN
// score is a NaN on every path, and ranking only ever sees that.
#pragma once

#include <cstddef>

#include "engine/core/kernels.hpp"
#include "engine/core/records.hpp"

namespace Quillmar {

// Vectors scored per block kernel call in the search: a multiple of every
// variant's group size; the scores (4 KiB) stay in L1. Large enough that a
// kernel can split a block into parts far apart in memory (kernels_avx2.cpp).
constexpr std::size_t scan_block = 1024;

// scores[j] = score of stored vector j (its d elements of the column's stored
// type start at element j * d of `stored`, widened exactly to binary32), for
// j = 0 .. count-1. query_norm is read by the cosine kernel only.
using ScoreBlockFn = void (*)(const float* query, const void* stored, std::size_t d,
                              std::size_t count, float query_norm, float* scores);

// scores[j] = score of the stored vector whose d elements start at rows[j],
// for j = 0 .. count-1: the block kernel's arithmetic (and bits) for vectors
// found anywhere, so that the chosen rows of a block are scored where they
// lie, without copying them out. Optional in a set (nullptr where it has none).
using ScoreRowsFn = void (*)(const float* query, const void* const* rows, std::size_t d,
                             std::size_t count, float query_norm, float* scores);

}  // namespace Quillmar

// The stored types: the exact widening of every float16, bfloat16 and int8
// value, then every block and batch kernel of every variant and stored type
// against the reference kernels over the widened values, bit for bit (widths
// across the lane and tile edges, vector counts across the tile and widening
// chunk edges, NaN, infinities, -0.0 and float16 subnormals), the searches
// over a typed view against the float32 view of the widened values, and the
// engine's size rule for a typed file.
#include <doctest/doctest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/kernels.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/search/batch_search.hpp"
#include "engine/search/search.hpp"
#include "engine/store/vector_search_engine.hpp"
#include "test_support.hpp"

using namespace Quillmar;

namespace {

// The types that need widening. float32 is left out because it is the form the others are widened
// to and compared against.
const StoredType typed[] = {StoredType::float16, StoredType::bfloat16, StoredType::int8};

// Element bit patterns of one stored type, `n` elements as raw bytes. Rows
// cycle through kinds: any bit pattern (NaN, infinities, subnormals, huge
// values), moderate values, and zeros, -0.0 and the smallest values.
std::vector<unsigned char> make_elements(StoredType type, std::size_t rows, std::size_t d,
                                         std::uint64_t seed) {
    // Handles int8 and the 16-bit types only: whatever isn't int8 is written as two bytes per
    // element. The same type, sizes and seed reproduce the same bytes.
    Rng rng{seed};
    const std::size_t size = element_size(type);
    std::vector<unsigned char> out(rows * d * size);
    for (std::size_t r = 0; r < rows; ++r) {
        // The seed shifts the cycle: with seed 3, row 0 is kind 3, row 1 is kind 4 and row 2 is
        // kind 0. Kind 0 keeps the random bits as drawn.
        const int kind = static_cast<int>((r + seed) % 5);
        for (std::size_t k = 0; k < d; ++k) {
            const std::uint64_t x = rng.next();
            std::uint16_t h = static_cast<std::uint16_t>(x);
            if (type == StoredType::int8) {
                // An int8 element is one byte, so the element index is also the byte offset. Kind
                // 4 is limited to 0, 1 and 2, and the other kinds take any byte.
                out[r * d + k] = static_cast<unsigned char>(kind == 4 ? (x % 3) : x);
                continue;
            }
            if (kind >= 1 && kind <= 3) {  // moderate: exponent near 1
                const std::uint16_t sign = static_cast<std::uint16_t>(h & 0x8000u);
                // Adding a limited random part to the pattern of 0.5 bounds the magnitude. For
                // float16 0x3800 to 0x47FF, and for bfloat16 0x3F00 to 0x40FF, both run from 0.5
                // to just under 8, so sums stay far from overflow.
                h = type == StoredType::float16
                        ? static_cast<std::uint16_t>(sign | (0x3800u + (h & 0x0FFFu)))
                        : static_cast<std::uint16_t>(sign | (0x3F00u + (h & 0x01FFu)));
            } else if (kind == 4) {  // zeros, -0.0, the smallest (subnormal) values
                // The modulus binds before the OR, so this is the sign bit plus a low part of 0 to
                // 3. The low part comes from bits above the sixteen in `h`, so it doesn't reuse
                // the sign's bit. In float16, 3 stands for 3 * 2^-24.
                h = static_cast<std::uint16_t>((h & 0x8000u) | (x >> 20) % 4);
            }
            // Copies the value as bytes in the machine's own order, which avoids writing a 16-bit
            // integer through a byte buffer's pointer.
            std::memcpy(&out[(r * d + k) * 2], &h, 2);
        }
    }
    return out;
}

// Uses the engine's own widen, so the expected values of the later tests rest on the exhaustive
// widening test below.
std::vector<float> widened(StoredType type, const std::vector<unsigned char>& elements) {
    std::vector<float> out(elements.size() / element_size(type));
    widen(type, elements.data(), out.size(), out.data());
    return out;
}

// Every seventh element, at flat positions 3, 10, 17 and so on, is a special value. The count runs
// across query boundaries, so unless d is a multiple of 7 the special positions differ between
// neighbouring queries.
std::vector<float> make_queries(std::size_t nq, std::size_t d, std::uint64_t seed) {
    Rng rng{seed};
    std::vector<float> q(nq * d);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = (i % 7 == 3) ? special(rng) : rng.value();
    return q;
}

}  // namespace

// Derives each expected float16 value from its bit fields, independently of the code under test,
// and goes through all 65536 patterns, so no rounding or special case can slip past a sample.
TEST_CASE("widening: every float16 and bfloat16 pattern and every int8 value, exactly") {
    for (std::uint32_t h = 0; h < 0x10000u; ++h) {
        const auto u = static_cast<std::uint16_t>(h);
        const bool negative = (h & 0x8000u) != 0;
        const int exponent = static_cast<int>((h >> 10) & 0x1Fu);
        const int mantissa = static_cast<int>(h & 0x3FFu);
        const float f = widen_float16(u);
        INFO("float16 bits " << h);
        // All exponent bits set with a nonzero mantissa is NaN. NaN can't be compared by value, so
        // only its kind and sign are checked.
        if (exponent == 0x1F && mantissa != 0) {
            CHECK(std::isnan(f));
            CHECK(std::signbit(f) == negative);
        } else {
            // A zero exponent has no implied leading bit, so the value is mantissa * 2^-24;
            // otherwise 1024 is added for that bit. For 0x3C00 the exponent is 15 and the mantissa
            // 0, giving 1024 * 2^-10 = 1.
            const double magnitude = exponent == 0x1F ? INFINITY
                                     : exponent == 0  ? std::ldexp(mantissa, -24)
                                                      : std::ldexp(1024 + mantissa, exponent - 25);
            // Each float16 value fits exactly in a double, so == allows no tolerance. It does
            // treat -0.0 and 0.0 as equal, which is why the sign is checked separately.
            CHECK(static_cast<double>(f) == (negative ? -magnitude : magnitude));
            CHECK(std::signbit(f) == negative);  // -0.0 stays -0.0
        }
        const float b = widen_bfloat16(u);
        // Compared as bits so that NaN patterns count too: 0x3F80 must become 0x3F800000, which is
        // 1.0.
        CHECK(bits(b) == h << 16);  // the upper half of the binary32, NaNs included
    }
    for (int i = -128; i < 128; ++i) {
        // Goes through signed char to get the stored two's complement byte: -1 becomes 0xFF and
        // must widen back to -1.
        const auto byte = static_cast<unsigned char>(static_cast<signed char>(i));
        float f = -1.0f;
        widen(StoredType::int8, &byte, 1, &f);
        CHECK(f == static_cast<float>(i));
        CHECK(std::signbit(f) == (i < 0));  // 0 is +0.0
    }
}

// For each type and shape, the scan kernels, the listed-row kernels where present and the batch
// kernels are compared with similarity_score over the widened rows. Slots past the results hold a
// marker value, so a write beyond the requested count is noticed as well.
TEST_CASE("stored types: every block and batch kernel equals the reference over widened values") {
    // Widths across every set's lane and tile edges, counts across the
    // tiles, the two halves of the AVX2 scan and the widening chunk (at least
    // one tile of 32 rows: 32 rows of 384, 1000 and 1024).
    struct Case {
        std::size_t d, count;
    };
    std::vector<Case> cases;
    // Since 41 is prime, 3 * d % 41 takes each value from 1 to 40 once, so the forty widths get
    // forty different counts from 34 to 73. Width 1 gets 36.
    for (std::size_t d = 1; d <= 40; ++d) cases.push_back({d, 3 * d % 41 + 33});
    for (const std::size_t d : {63, 64, 65, 127, 383, 384, 385}) cases.push_back({d, 80 + d % 13});
    // Count 0 is included: the kernels are then called with no vectors and must leave the marker
    // slots untouched.
    for (const std::size_t count : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95})
        cases.push_back({1000, count});
    cases.push_back({1024, 97});
    for (const StoredType type : typed) {
        for (const Case& c : cases) {
            const std::vector<unsigned char> elements =
                make_elements(type, c.count, c.d, 7 * c.d + c.count);
            const std::vector<float> wide = widened(type, elements);
            const std::size_t nq = 1 + c.d % 14;
            const std::vector<float> queries = make_queries(nq, c.d, c.d + 99);
            std::vector<float> norms;
            for (std::size_t q = 0; q < nq; ++q)
                norms.push_back(vector_norm(&queries[q * c.d], c.d));
            for (const SimilarityMetric metric : all_metrics) {
                INFO(stored_type_name(type) << " d=" << c.d << " count=" << c.count << " metric "
                                            << static_cast<int>(metric));
                // Shared by all the variants of one metric. The increment runs only on a mismatch,
                // so each one is counted while only the first three are printed, and the single
                // CHECK at the end reports the total.
                int mismatches = 0;
                for (const InstructionSet* variant : available_scan_variants()) {
                    // One slot more than the kernel may fill. Its marker must be unchanged
                    // afterwards, which shows that the last vectors didn't spill over.
                    std::vector<float> scores(c.count + 1, 12345.0f);
                    block_kernel(*variant, metric, type)(queries.data(), elements.data(), c.d,
                                                         c.count, norms[0], scores.data());
                    for (std::size_t j = 0; j < c.count; ++j) {
                        const float want =
                            similarity_score(metric, queries.data(), &wide[j * c.d], norms[0], c.d);
                        if (!same_score(scores[j], want) && ++mismatches <= 3)
                            MESSAGE(variant->name << " block, vector " << j << ": "
                                                  << show(scores[j]) << " vs " << show(want));
                    }
                    CHECK(bits(scores[c.count]) == bits(12345.0f));
                    // The kernel over listed rows, where the set has one: the
                    // rows backwards, each scored as itself.
                    const ScoreRowsFn rows = rows_kernel(*variant, metric, type);
                    // Sets without a listed-row kernel return null and move on to the next
                    // variant. Their block kernel has been checked by then, so any check meant for
                    // every variant belongs above this line.
                    if (rows == nullptr) continue;
                    const std::size_t row_bytes = c.d * element_size(type);
                    std::vector<const void*> listed;
                    // Testing before decrementing lets the unsigned index reach row 0 and stop,
                    // and skips the loop when the count is 0. The reversed order reveals a kernel
                    // that assumes neighbouring rows.
                    for (std::size_t j = c.count; j-- > 0;)
                        listed.push_back(elements.data() + j * row_bytes);
                    std::vector<float> listed_scores(c.count + 1, 12345.0f);
                    rows(queries.data(), listed.data(), c.d, c.count, norms[0],
                         listed_scores.data());
                    for (std::size_t i = 0; i < c.count; ++i) {
                        const std::size_t j = c.count - 1 - i;
                        const float want =
                            similarity_score(metric, queries.data(), &wide[j * c.d], norms[0], c.d);
                        if (!same_score(listed_scores[i], want) && ++mismatches <= 3)
                            MESSAGE(variant->name << " listed, vector " << j << ": "
                                                  << show(listed_scores[i]) << " vs "
                                                  << show(want));
                    }
                    CHECK(bits(listed_scores[c.count]) == bits(12345.0f));
                }
                for (const InstructionSet* variant : available_batch_variants()) {
                    // Two unused slots after each query's scores. They show that the kernel steps
                    // by the stride rather than by the count, and that it doesn't write into the
                    // gap.
                    const std::size_t stride = c.count + 2;
                    std::vector<float> scores(nq * stride, 12345.0f);
                    std::vector<float> scratch(batch_scratch_floats(c.d));
                    batch_kernel(*variant, metric, type)(queries.data(), nq, norms.data(),
                                                         elements.data(), c.d, c.count,
                                                         scores.data(), stride, scratch.data());
                    for (std::size_t q = 0; q < nq; ++q) {
                        for (std::size_t j = 0; j < stride; ++j) {
                            const float got = scores[q * stride + j];
                            const float want = j < c.count
                                                   ? similarity_score(metric, &queries[q * c.d],
                                                                      &wide[j * c.d], norms[q], c.d)
                                                   : 12345.0f;
                            if (!same_score(got, want) && ++mismatches <= 3)
                                MESSAGE(variant->name << " batch, query " << q << " vector " << j
                                                      << ": " << show(got) << " vs " << show(want));
                        }
                    }
                }
                CHECK(mismatches == 0);
            }
        }
    }
}

// Runs each search over both the typed view and its widened copy and demands equal results. The
// length of two full blocks and 37 more rows also takes the searches across block boundaries.
TEST_CASE("stored types: the searches over a typed view equal those over the widened floats") {
    for (const StoredType type : typed) {
        for (const std::size_t d : {5, 24, 384}) {
            const std::size_t n = 2 * scan_block + 37;
            const std::vector<unsigned char> elements = make_elements(type, n, d, d + 1);
            const std::vector<float> wide = widened(type, elements);
            const StoredVectors view{elements.data(), n, d, type};
            const StoredVectors floats{wide.data(), n, d};
            const std::vector<float> queries = make_queries(3, d, d + 5);
            for (const SimilarityMetric metric : all_metrics) {
                INFO(stored_type_name(type)
                     << " d=" << d << " metric " << static_cast<int>(metric));
                const std::vector<float> q(queries.begin(), queries.begin() + d);
                // One expected result from the widened floats serves both the reference search
                // over the typed view and each block variant.
                const SearchResult want = reference_vector_search(floats, q, 10, metric, false);
                check_same_result(reference_vector_search(view, q, 10, metric, false), want,
                                  "reference");
                for (const InstructionSet* variant : available_scan_variants()) {
                    check_same_result(block_vector_search(view, q, 10, metric, false, *variant),
                                      want, variant->name);
                }
                for (const std::size_t threads : {1, 2}) {
                    for (const std::size_t nq : {1, 3}) {
                        std::vector<std::int64_t> ids(nq * 10), want_ids(nq * 10);
                        std::vector<float> scores(nq * 10), want_scores(nq * 10);
                        batch_vector_search(view, queries.data(), nq, 10, metric, threads,
                                            selected_scan_variant(), selected_batch_variant(),
                                            ids.data(), scores.data());
                        // The float side runs on the last listed variants, while the typed side
                        // uses the selected ones, so the two may differ in instruction set as well
                        // as in stored type. back() is a pointer, and [0] dereferences it.
                        batch_vector_search(floats, queries.data(), nq, 10, metric, threads,
                                            available_scan_variants().back()[0],
                                            available_batch_variants().back()[0], want_ids.data(),
                                            want_scores.data());
                        CHECK(ids == want_ids);
                        // Scores go one by one through same_score, because comparing the vectors
                        // with == would fail wherever both sides hold NaN.
                        for (std::size_t i = 0; i < scores.size(); ++i)
                            CHECK(same_score(scores[i], want_scores[i]));
                    }
                }
            }
        }
    }
}

TEST_CASE("stored types: the engine maps a typed file by its element size, rows included") {
    TempDir dir;
    const std::size_t d = 6;
    const std::vector<unsigned char> elements = make_elements(StoredType::float16, 10, d, 3);
    const std::string file = dir.write("h.bin", std::vector<float>(d * 10 / 2));  // 120 bytes
    {
        // Replaces the placeholder floats with the same 120 bytes of float16 data. The enclosing
        // block closes the stream, so everything is flushed before an engine opens the file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(elements.data()),
                  static_cast<std::streamsize>(elements.size()));
    }
    const VectorSearchEngine whole(VectorSearchEngine::FileName(file), d, StoredType::float16);
    // 120 bytes / (6 elements * 2 bytes) = 10 vectors, hence 60 elements in all.
    CHECK(whole.total_vectors == 10);
    CHECK(whole.embedding_floats == 60);
    CHECK(whole.stored().type == StoredType::float16);
    // Maps 4 rows starting at row 3. The float view below starts at the same row, so the expected
    // indices count row 3 as 0.
    const VectorSearchEngine rows(VectorSearchEngine::FileName(file), d, 3, 4, StoredType::float16);
    CHECK(rows.total_vectors == 4);
    const std::vector<float> wide = widened(StoredType::float16, elements);
    std::vector<float> q(wide.begin() + 3 * d, wide.begin() + 4 * d);
    // Keeps NaN and infinities out of the query. With seed 3, row 3 is of kind 1, whose values are
    // moderate, so the replacement only takes effect if the seed or the row changes.
    for (float& x : q) x = std::isfinite(x) ? x : 1.0f;
    const SearchResult got = rows.vector_search(q, 4, EUCLIDEAN, false);
    const StoredVectors floats{wide.data() + 3 * d, 4, d};
    check_same_result(got, reference_vector_search(floats, q, 4, EUCLIDEAN, false), "engine");
    // 120 bytes: 10 float16 vectors of 6, or 5 of 12; never 20 int8 of 7.
    CHECK_THROWS_WITH_AS(
        VectorSearchEngine(VectorSearchEngine::FileName(file), 7, StoredType::int8),
        "File size is smaller than a single vector dimension.", std::runtime_error);
    CHECK(VectorSearchEngine(VectorSearchEngine::FileName(file), 12, StoredType::int8)
              .total_vectors == 10);
    // One vector of 30 floats takes exactly the 120 bytes, the smallest file that this width
    // accepts.
    CHECK(VectorSearchEngine(VectorSearchEngine::FileName(file), 30, StoredType::float32)
              .total_vectors == 1);
    // The whole file must divide evenly even when only some rows are requested: 120 = 8 * 14 + 8
    // is refused although row 0 alone would fit.
    CHECK_THROWS_WITH_AS(
        VectorSearchEngine(VectorSearchEngine::FileName(file), 7, 0, 1, StoredType::float16),
        "File size is smaller than a single vector dimension.", std::runtime_error);
}

// Core behaviour of the engine without Python: reference kernels on worked
// values, the heap's tie order, the NaN ranking rule, the records' value semantics, and the
// file store's state after remapping and failures.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "float_bits.hpp"
#include "engine/kernels.hpp"
#include "engine/records.hpp"
#include "engine/vector_search_engine.hpp"

using namespace Quillmar;

namespace {

// A file in the test's temporary directory, removed at the end of the test.
struct TempBin {
    // Writes the floats raw, in machine byte order and without a header, so the file size is
    // exactly four bytes per value. The counter keeps paths apart within one process, and `name`
    // goes last so that it sets the extension.
    explicit TempBin(const std::vector<float>& values, const char* name = "core_test.bin") {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir ? dir : "/tmp") + "/quillmar_" + std::to_string(counter++) + "_" +
               name;
        FILE* f = std::fopen(path.c_str(), "wb");
        REQUIRE(f != nullptr);
        // An empty list leaves a file of zero bytes, since fopen has already created it.
        if (!values.empty()) std::fwrite(values.data(), sizeof(float), values.size(), f);
        std::fclose(f);
    }
    ~TempBin() { std::remove(path.c_str()); }
    std::string path;
    static inline int counter = 0;
};

// Writes the scores as one-float vectors, runs a real search over them and returns the indexes in
// result order. The file is declared before the engine, so it is destroyed after it and is still
// on disk while the engine lives.
std::vector<std::uint64_t> ranked(const std::vector<float>& scores, std::size_t k,
                                  SimilarityMetric metric) {
    // Width-1 vectors against the query [1]: dot products equal the stored values.
    TempBin file(scores);
    VectorSearchEngine engine(file.path.c_str(), 1);
    // For EUCLIDEAN the query is 0, which makes each distance the absolute stored value: 0.3
    // scores 0.3. A NaN stays NaN under both queries.
    const std::vector<float> query{metric == EUCLIDEAN ? 0.0f : 1.0f};
    std::vector<std::uint64_t> out;
    for (const Match& m : engine.vector_search(query, k, metric, false).matches)
        out.push_back(m.index);
    return out;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST_CASE("reference kernels on worked values") {
    const float q[] = {1, 2, 3};
    const float s[] = {4, 5, 6};
    CHECK(dot_product(q, s, 3) == 32.0f);
    // Each of the three differences is 3, so the squares sum to 27.
    CHECK(bits(euclidean_distance(q, s, 3)) == bits(std::sqrt(27.0f)));
    CHECK(bits(cosine_similarity(q, s, vector_norm(q, 3), 3)) == bits(0.9746318f));

    // The width argument picks how many ones are used. At width 2 the quotient is 2 / (2 - 2^-23),
    // a little over 1 + 2^-24. That is past the midpoint between 1 and the next float, so it
    // rounds up to 1 + 2^-23.
    const float ones[] = {1, 1, 1};
    // Both norms round to 1.4142135; their product to 2 - 2^-23; no clamping.
    CHECK(bits(cosine_similarity(ones, ones, vector_norm(ones, 2), 2)) ==
          bits(1.0f + std::ldexp(1.0f, -23)));
    CHECK(cosine_similarity(ones, ones, vector_norm(ones, 3), 3) == 1.0f);
    // The norm of q, the root of 14, rounds up as a float, and its square lands one step above 14.
    // The quotient therefore falls just under 1, even for a vector compared with itself.
    CHECK(bits(cosine_similarity(q, q, vector_norm(q, 3), 3)) == bits(1.0f - std::ldexp(1.0f, -24)));
}

TEST_CASE("cosine zero rules and the 2^-75 threshold") {
    const float zeros[] = {0, 0};
    const float nan_vec[] = {kNaN, 1};
    const float q[] = {1, 2};
    // The zero-query rule wins over a NaN in the stored vector. Comparing bits also rules out
    // -0.0, which == would accept.
    CHECK(bits(cosine_similarity(zeros, nan_vec, 0.0f, 2)) == bits(0.0f));  // zero query
    CHECK(bits(cosine_similarity(q, zeros, vector_norm(q, 2), 2)) == bits(0.0f));
    const float neg_zero[] = {-0.0f, -0.0f};
    // Products with -0.0 give -0.0 terms, yet the score must be +0.0.
    CHECK(bits(cosine_similarity(q, neg_zero, vector_norm(q, 2), 2)) == bits(0.0f));

    // The square of 2^-75 is 2^-150, halfway between zero and the smallest subnormal, 2^-149. Ties
    // go to even, so it becomes zero and the vector counts as a zero vector. The next float up
    // squares to slightly more and rounds to 2^-149, which keeps the norm above zero.
    const float tiny = std::ldexp(1.0f, -75);
    const float above = std::nextafter(tiny, 1.0f);
    const float small[] = {tiny, -tiny};
    const float over[] = {above, 0.0f};
    CHECK(bits(cosine_similarity(q, small, vector_norm(q, 2), 2)) == bits(0.0f));
    const float scored = cosine_similarity(q, over, vector_norm(q, 2), 2);
    CHECK(scored != 0.0f);
    CHECK(std::isfinite(scored));

    const float nan_query[] = {1, kNaN};
    CHECK(std::isnan(dot_product(nan_query, q, 2)));
    CHECK(std::isnan(euclidean_distance(nan_query, q, 2)));
}

TEST_CASE("similarity_score selection and display names") {
    const float q[] = {1, 2, 3};
    const float s[] = {4, 5, 6};
    const float qn = vector_norm(q, 3);
    CHECK(similarity_score(COSINE, q, s, qn, 3) == cosine_similarity(q, s, qn, 3));
    CHECK(similarity_score(EUCLIDEAN, q, s, qn, 3) == euclidean_distance(q, s, 3));
    // Values other than COSINE and EUCLIDEAN score as dot product, here 4 + 10 + 18 = 32, and
    // share its display name.
    for (int v : {2, 3, 7, -1}) {
        CHECK(similarity_score(static_cast<SimilarityMetric>(v), q, s, qn, 3) == 32.0f);
        CHECK(std::string(metric_display_name(static_cast<SimilarityMetric>(v))) == "Dot Product");
    }
    CHECK(std::string(metric_display_name(COSINE)) == "Cosine Similarity");
    CHECK(std::string(metric_display_name(EUCLIDEAN)) == "Euclidean Distance");
}

TEST_CASE("ranking follows the heap: ties and direction") {
    using V = std::vector<std::uint64_t>;
    CHECK(ranked({0.5f, 0.9f, 0.1f, 0.7f, 0.3f}, 3, DOT_PRODUCT) == V{1, 3, 0});
    CHECK(ranked({0.5f, 0.9f, 0.1f, 0.7f, 0.3f}, 3, EUCLIDEAN) == V{2, 4, 0});
    for (SimilarityMetric metric : {DOT_PRODUCT, EUCLIDEAN}) {
        // Twelve equal scores compete for ten places and indexes 0 to 9 stay, so a later tie does
        // not displace a held one. The order among them is not index order; it comes from the
        // heap's own steps, and changing those steps can break this line.
        CHECK(ranked(std::vector<float>(12, 2.0f), 10, metric) == V{3, 1, 4, 7, 5, 8, 9, 6, 2, 0});
        CHECK(ranked(std::vector<float>(4, 2.0f), 4, metric) == V{3, 1, 2, 0});
    }
    // Index 3 wins with score 3. Of the three 2s, index 2 takes the other place, not the earliest
    // or the latest.
    CHECK(ranked({2, 1, 2, 3, 2}, 2, DOT_PRODUCT) == V{3, 2});
}

TEST_CASE("a NaN score ranks below every number and never hides a match") {
    using V = std::vector<std::uint64_t>;
    CHECK(ranked({1, kNaN, 3, 2, 5, 0.5f}, 10, DOT_PRODUCT) == V{4, 2, 3, 0, 5, 1});
    // The NaN comes first and would fill the only place. Ordinary comparisons with NaN are false,
    // so without a special rule it could stay there and hide the 3.
    CHECK(ranked({kNaN, 1, 2, 3, -1}, 1, DOT_PRODUCT) == V{3});
    CHECK(ranked({kNaN, 1, kNaN, 3, 2}, 2, DOT_PRODUCT) == V{3, 4});
    CHECK(ranked({kNaN, 3, 1, 2}, 2, EUCLIDEAN) == V{2, 3});
    CHECK(ranked({1, kNaN, 3, kNaN}, 1, DOT_PRODUCT) == V{2});
    const float inf = std::numeric_limits<float>::infinity();
    // Even the worst possible number beats NaN: -inf for dot product, and +inf as a distance on
    // the next line.
    CHECK(ranked({kNaN, -inf}, 1, DOT_PRODUCT) == V{1});
    CHECK(ranked({kNaN, inf}, 1, EUCLIDEAN) == V{1});
    // NaNs among themselves keep the order of equal numbers.
    CHECK(ranked(std::vector<float>(5, kNaN), 3, DOT_PRODUCT) ==
          ranked(std::vector<float>(5, 7.0f), 3, DOT_PRODUCT));
    // Fewer numbers than max_results: the numbers first, then NaN scores.
    const V mixed = ranked({kNaN, kNaN, 4, kNaN}, 3, DOT_PRODUCT);
    REQUIRE(mixed.size() == 3);
    // Only the first place is pinned, because which two of the three NaN scores follow is left
    // open.
    CHECK(mixed[0] == 2);
}

TEST_CASE("records default to zero and copy and move by value") {
    const SearchResult empty;
    CHECK(empty.matches.empty());
    CHECK(empty.diagnostics.search_time == 0.0);
    CHECK(empty.diagnostics.total_vectors == 0);
    CHECK(empty.diagnostics.vectors_per_second == 0.0f);
    CHECK(empty.diagnostics.similarity_metric_used == nullptr);

    SearchResult source;
    source.matches = {{4, 1.5f}, {2, 0.5f}};
    source.diagnostics.similarity_metric_used = metric_display_name(COSINE);
    SearchResult copy = source;
    copy.matches[0].score = 9.0f;
    CHECK(source.matches[0].score == 1.5f);
    // Compares the pointers, not the text: a copied record refers to the same name string.
    CHECK(copy.diagnostics.similarity_metric_used == source.diagnostics.similarity_metric_used);

    SearchResult moved = std::move(source);
    CHECK(moved.matches.size() == 2);
    CHECK(source.matches.empty());  // NOLINT(bugprone-use-after-move): the move empties it
    SearchResult assigned;
    assigned = std::move(moved);
    CHECK(assigned.matches[1].index == 2);
    CHECK(moved.matches.empty());  // NOLINT(bugprone-use-after-move)
}

TEST_CASE("map_embeddings remaps, and leaves the engine unmapped after a failure") {
    // At width 4 a vector takes 16 bytes, so these files hold 3 vectors, 2 vectors, and 1 vector
    // plus 4 stray bytes.
    TempBin first(std::vector<float>(12, 1.0f));   // 48 bytes
    TempBin second(std::vector<float>(8, 2.0f));   // 32 bytes
    TempBin odd(std::vector<float>(5, 3.0f));      // 20 bytes: not a multiple of 16
    VectorSearchEngine engine(first.path.c_str(), 4);
    CHECK(engine.total_vectors == 3);

    engine.map_embeddings(second.path.c_str());
    CHECK(engine.embeddings_ptr != nullptr);
    CHECK(*engine.embeddings_ptr == 2.0f);
    CHECK(engine.total_bytes == 32);
    CHECK(engine.embedding_floats == 8);
    CHECK(engine.total_vectors == 2);

    // Failure after the size query: total_bytes keeps the new file's size.
    CHECK_THROWS_WITH_AS(engine.map_embeddings(odd.path.c_str()),
                         "File size is smaller than a single vector dimension.",
                         std::runtime_error);
    // A failed remap does not fall back to the earlier mapping; the second file is gone as well.
    CHECK(engine.embeddings_ptr == nullptr);
    CHECK(engine.total_bytes == 20);
    CHECK(engine.embedding_floats == 0);
    CHECK(engine.total_vectors == 0);
    CHECK(engine.dimensions == 4);

    // Failure before it: everything but the width is zero.
    engine.map_embeddings(first.path.c_str());
    // The first file is mapped again just before, so the zeros below show that the failed call
    // cleared the state. Code 2 is the system's "no such file" error.
    CHECK_THROWS_WITH_AS(engine.map_embeddings("does-not-exist.bin"),
                         "Error opening file. Code: 2", std::runtime_error);
    CHECK(engine.total_bytes == 0);
    CHECK(engine.dimensions == 4);

    engine.map_embeddings(first.path.c_str());
    engine.unmap_embeddings();
    CHECK(engine.embeddings_ptr == nullptr);
    CHECK(engine.total_bytes == 0);
    CHECK(engine.embedding_floats == 0);
    CHECK(engine.total_vectors == 0);
    CHECK(engine.dimensions == 4);
    engine.unmap_embeddings();  // a second call changes nothing
    CHECK(engine.dimensions == 4);
}

TEST_CASE("construction checks the width before the name") {
    CHECK_THROWS_WITH_AS(VectorSearchEngine("missing.txt", 0), "Dimensions must be greater than 0.",
                         std::invalid_argument);
    CHECK_THROWS_WITH_AS(VectorSearchEngine(nullptr, 0), "Dimensions must be greater than 0.",
                         std::invalid_argument);
    // With a valid width the null name itself is refused, with the same exception type as a bad
    // width.
    CHECK_THROWS_AS(VectorSearchEngine(nullptr, 4), std::invalid_argument);
}

TEST_CASE("a counted name holding a NUL byte is refused after the width, before the extension") {
    using namespace std::string_literals;
    // The names below need the s suffix: a plain literal turned into a string would end at its
    // first NUL and lose the case under test.
    TempBin file({1, 2, 3, 4});
    // Cut at the NUL, each of these would open or judge another name: the file
    // itself, or a name without the ".bin" extension.
    for (const std::string& name : {file.path + "\0.txt"s, file.path + "\0"s, "\0"s + file.path,
                                    "x\0.bin"s, "\0"s}) {
        CAPTURE(name);
        CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view(name), 4), "embedded null byte",
                             std::invalid_argument);
        CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view(name), 0),
                             "Dimensions must be greater than 0.", std::invalid_argument);
        for (std::uint64_t rows : {0, 1}) {  // before the range check, even of an empty range
            CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view(name), 4, 0, rows),
                                 "embedded null byte", std::invalid_argument);
        }
    }
    // Without a NUL the counted name is the same name as the terminated one.
    VectorSearchEngine engine(std::string_view(file.path), 2);
    CHECK(engine.total_vectors == 2);
    // The temporary string lives until the end of the full expression, so the view stays valid
    // during the call.
    CHECK_THROWS_WITH_AS(engine.map_embeddings(std::string_view(file.path + "\0"s)),
                         "embedded null byte", std::invalid_argument);
    // The refusal also drops the mapping that was in place, while the width is kept.
    CHECK(engine.embeddings_ptr == nullptr);
    CHECK(engine.dimensions == 2);
    // A wrong extension is a runtime_error, unlike the invalid_argument for a NUL byte or a bad
    // width.
    CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view("data.txt"), 4),
                         "Invalid file extension. Expected a '.bin' file, got: .txt",
                         std::runtime_error);
}

// Every block-kernel variant this CPU can run, against the scalar reference
// kernels and the reference search: same score bits, same indices, same order.
#include <doctest/doctest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "float_bits.hpp"
#include "engine/kernels.hpp"
#include "engine/search.hpp"
#include "engine/scan.hpp"
#include "engine/vector_search_engine.hpp"
#include "test_data.hpp"

using namespace Quillmar;

namespace {

// qn is the query's norm, computed once by the caller. Cosine is the metric whose kernel takes it.
float reference_score(SimilarityMetric metric, const float* q, const float* v, float qn,
                      std::size_t d) {
    return similarity_score(metric, q, v, qn, d);
}

// Runs every variant's kernel for `metric` on `count` vectors and checks each
// score against the reference kernel. Returns the number of mismatches.
int check_kernels(const std::vector<float>& q, const std::vector<float>& data, std::size_t d,
                  std::size_t count, SimilarityMetric metric) {
    // The reference norm goes to both sides, so a mismatch points at the block kernel and not at a
    // differently rounded norm.
    const float qn = vector_norm(q.data(), d);
    int mismatches = 0;
    for (const ScanVariant* variant : available_scan_variants()) {
        // The fill value also exposes a slot the kernel skipped, which would keep 12345 and differ
        // from the reference.
        std::vector<float> scores(count + 1, 12345.0f);  // one sentinel past the end
        block_kernel(*variant, metric)(q.data(), data.data(), d, count, qn, scores.data());
        for (std::size_t j = 0; j < count; ++j) {
            const float want = reference_score(metric, q.data(), data.data() + j * d, qn, d);
            if (!same_score(scores[j], want)) {
                // The count goes on past five, but the messages stop: one broken kernel can fail
                // on a whole block of vectors. The limit is shared by the variants of one call.
                if (++mismatches <= 5) {
                    MESSAGE(std::string(variant->name) << " metric " << static_cast<int>(metric) << " d=" << d
                                          << " count=" << count << " vector " << j << ": got "
                                          << show(scores[j]) << ", reference " << show(want));
                }
            }
        }
        // Only slot `count` is watched, so this catches a kernel that rounds its last group up and
        // stores a score there.
        if (bits(scores[count]) != bits(12345.0f)) {
            ++mismatches;
            MESSAGE(std::string(variant->name) << " wrote past the end of the scores, d=" << d);
        }
    }
    return mismatches;
}

// A directory of its own under the system temp dir, removed at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // The process id keeps test processes running at the same time apart. Two objects in one
        // process would share the directory, and the first one destroyed would remove it for both,
        // so each test holds one at a time.
        path = std::filesystem::temp_directory_path() /
               ("quillmar_scan_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    // Writes the raw floats with no header. The engine derives the vector count from the file
    // size, so any extra byte would change it.
    std::string write(const std::string& name, const std::vector<float>& values) const {
        const std::string file = (path / name).string();
        // The stream is closed, and so flushed, when the function returns; the caller can map the
        // full file at once.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(values.size() * sizeof(float)));
        return file;
    }
};

void check_same_result(const SearchResult& got, const SearchResult& want, const char* variant) {
    INFO("variant " << std::string(variant));
    // REQUIRE ends the test on a length mismatch, since the loop below indexes both lists by the
    // same position.
    REQUIRE(got.matches.size() == want.matches.size());
    for (std::size_t p = 0; p < want.matches.size(); ++p) {
        INFO("position " << p);
        // Indices are compared position by position, so two equal scores in swapped order fail
        // even though the scores match.
        CHECK(got.matches[p].index == want.matches[p].index);
        CHECK_MESSAGE(same_score(got.matches[p].score, want.matches[p].score),
                      show(got.matches[p].score) << " vs " << show(want.matches[p].score));
    }
}

}  // namespace

TEST_CASE("the selected variant is the first available one and the baseline is always there") {
    const std::vector<const ScanVariant*> variants = available_scan_variants();
    REQUIRE(!variants.empty());
    CHECK(variants.front() == &selected_scan_variant());
    // The list runs from the preferred variant to the fallback: the selected one is at the front
    // and the baseline at the back. On a CPU with nothing better they are the same entry.
    CHECK(variants.back() == &baseline_scan_variant);
    // Asking twice must give the same object, so the choice does not change between searches.
    CHECK(&selected_scan_variant() == &selected_scan_variant());
    for (const ScanVariant* v : variants) {
        // The extra parentheses hand doctest a plain bool; without them it would take the
        // comparison apart and try to print a function pointer.
        CHECK((v->cosine != nullptr));
        CHECK((v->euclidean != nullptr));
        CHECK((v->dot != nullptr));
        CHECK((block_kernel(*v, COSINE) == v->cosine));
        CHECK((block_kernel(*v, EUCLIDEAN) == v->euclidean));
        CHECK((block_kernel(*v, DOT_PRODUCT) == v->dot));
        // Values outside the enum select the dot product, as in the scalar similarity_score, so
        // both sides agree on metric 7 from all_metrics.
        CHECK((block_kernel(*v, static_cast<SimilarityMetric>(7)) == v->dot));
        CHECK((block_kernel(*v, static_cast<SimilarityMetric>(-1)) == v->dot));
    }
    // Which variants ran depends on the machine, so the log records it: a pass says nothing about
    // a variant not named here.
    MESSAGE("variants here: " << [&] {
        std::string s;
        for (const ScanVariant* v : variants) s += std::string(v->name) + " ";
        return s;
    }());
}

TEST_CASE("block kernels match the reference kernels bit for bit on every width") {
    // Vector counts around every group size (4, 8, 16, 32), around the splits of
    // a block into halves plus one whole tile left over (23-25, 39-41), and
    // up to the scan block.
    const std::size_t counts[] = {1,  3,  4,  5,  7,  8,  9,  15, 16, 17, 23,  24,   25,
                                  31, 32, 33, 39, 40, 41, 47, 48, 49, 63, 64,  65,   128,
                                  129, 1000, scan_block};
    std::vector<std::size_t> widths;
    // Consecutive widths up to 70 give each remainder a vector loop over 4, 8, 16 or 32 components
    // can leave, with the full groups before it.
    for (std::size_t d = 1; d <= 70; ++d) widths.push_back(d);
    widths.push_back(384);
    widths.push_back(1000);
    for (const Profile profile : all_profiles) {
        for (const std::size_t d : widths) {
            // One full scan block is made per profile and width, and smaller counts read a prefix
            // of it. The profile is below 5, so 1000 * d + profile gives each pair its own seed.
            const std::vector<float> data = make_vectors(profile, scan_block, d, 1000 * d + profile);
            for (const Profile qprofile : {PLAIN, SPRINKLED, ZERO, WILD}) {
                const std::vector<float> q = make_query(qprofile, d, 7 * d + qprofile);
                for (const SimilarityMetric metric : all_metrics) {
                    for (const std::size_t count : counts) {
                        INFO("profile " << profile << ", query profile " << qprofile << ", d "
                                        << d << ", metric " << static_cast<int>(metric)
                                        << ", count " << count);
                        // REQUIRE stops at the first failing combination. The loops run through a
                        // great many, and check_kernels has already printed the first mismatches.
                        REQUIRE(check_kernels(q, data, d, count, metric) == 0);
                    }
                }
            }
        }
    }
}

TEST_CASE("block kernels on hand-picked vectors") {
    // Each row pins one rule; the reference kernels are the judge.
    const std::size_t d = 3;
    // The square of 2^-75 is 2^-150, halfway between zero and the smallest subnormal, 2^-149; ties
    // go to even, so it becomes zero. The next float up squares to just over half and rounds to
    // 2^-149, which is no longer a zero sum.
    const float tiny = std::ldexp(1.0f, -75);
    const float above_tiny = std::nextafter(tiny, 1.0f);
    const std::vector<std::vector<float>> rows = {
        {4, 5, 6},         {1, 2, 3},          {0, 0, 0},          {-0.0f, -0.0f, -0.0f},
        {tiny, -tiny, tiny}, {above_tiny, 0, 0}, {nan_value, 1, 1}, {inf, 1, 1},
        {-inf, 0, 0},      {1e20f, 1e20f, 1e20f}, {3e38f, 3e38f, 0}, {1e-40f, 1e-40f, 1e-40f},
        {1, 1, 1},         {-1, -2, -3},       {inf, -inf, 0},     {0, nan_value, 0},
        {2, 2, 2}, {1, 1, 0}};
    std::vector<float> data;
    // The kernels read row-major data, with vector j at j * d.
    for (const auto& r : rows) data.insert(data.end(), r.begin(), r.end());
    const std::size_t n = rows.size();
    const std::vector<std::vector<float>> queries = {
        {1, 2, 3}, {0, 0, 0}, {-0.0f, 0, -0.0f}, {1, 1, 1}, {nan_value, 0, 0}, {inf, 0, 0},
        {1e20f, 0, 0}, {tiny, tiny, tiny}};
    for (const auto& q : queries) {
        for (const SimilarityMetric metric : all_metrics) {
            // Growing the count one by one puts each row last in turn, and moves the end of the
            // data through partial groups: with 18 rows, count 18 is a group of 16 and two left
            // over.
            for (std::size_t count = 1; count <= n; ++count) {
                CHECK(check_kernels(q, data, d, count, metric) == 0);
            }
        }
    }
    // Known values the reference must give (and so every variant).
    const std::vector<float> q = {1, 2, 3};
    const float v[] = {4, 5, 6};
    // 1*4 + 2*5 + 3*6 = 32. For the distance each difference is 3, so the sum of squares is 27.
    CHECK(bits(dot_product(q.data(), v, 3)) == bits(32.0f));
    CHECK(bits(euclidean_distance(q.data(), v, 3)) == bits(std::sqrt(27.0f)));
    // A vector against itself does not score exactly 1: the norm is rounded, and the quotient
    // lands one float below. Nothing snaps it to 1, so a variant that clamps or reorders the
    // division would fail.
    CHECK(bits(cosine_similarity(q.data(), q.data(), vector_norm(q.data(), 3), 3)) ==
          bits(1.0f - std::ldexp(1.0f, -24)));
}

TEST_CASE("every variant's search returns exactly what the reference search returns") {
    TempDir dir;
    struct Case {
        std::size_t n;
        std::size_t d;
        Profile profile;
    };
    std::vector<Case> cases;
    // Vector counts around the group sizes and the scan block.
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{8},
                                std::size_t{9}, std::size_t{16}, std::size_t{17}, std::size_t{33},
                                std::size_t{127}, std::size_t{128}, std::size_t{129},
                                std::size_t{300}, scan_block - 1, scan_block, scan_block + 1,
                                2 * scan_block + 25}) {
        // Widths 1 and 3 are narrower than a group of four, 16 is a whole number of groups, and 19
        // leaves three components over.
        for (const std::size_t d : {1, 3, 16, 19}) cases.push_back({n, d, SPRINKLED});
    }
    // 517 vectors of width 24 take each profile through the search once; the larger grid above
    // uses SPRINKLED alone to keep the run short.
    for (const Profile p : all_profiles) cases.push_back({517, 24, p});
    cases.push_back({1000, 384, PLAIN});
    cases.push_back({700, 70, WILD});

    int file_no = 0;
    for (const Case& c : cases) {
        const std::vector<float> data = make_vectors(c.profile, c.n, c.d, 31 * c.n + c.d);
        const std::string file = dir.write("v" + std::to_string(file_no++) + ".bin", data);
        const VectorSearchEngine engine(file.c_str(), c.d);
        // Checked before searching: with a wrong count the reference, which reads the same
        // mapping, would be wrong in the same way and still agree.
        REQUIRE(engine.total_vectors == c.n);
        for (const Profile qprofile : {PLAIN, SPRINKLED, ZERO}) {
            const std::vector<float> q = make_query(qprofile, c.d, 5 * c.d + qprofile);
            for (const SimilarityMetric metric : all_metrics) {
                // From a single best match to more than there are vectors; for c.n + 5 the result
                // holds all c.n of them, fully ordered.
                for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{10},
                                            std::size_t{100}, c.n + 5}) {
                    INFO("n " << c.n << ", d " << c.d << ", profile " << c.profile << ", query "
                              << qprofile << ", metric " << static_cast<int>(metric) << ", k "
                              << k);
                    // One reference result serves all the variants, as it does not depend on them.
                    const SearchResult want = reference_vector_search(engine.stored(), q, k, metric, false);
                    for (const ScanVariant* variant : available_scan_variants()) {
                        // The variant is passed in, so those the dispatcher would not pick on this
                        // CPU are tested too.
                        check_same_result(block_vector_search(engine.stored(), q, k, metric, false, *variant),
                                          want, variant->name);
                    }
                    // Last, the engine's own entry point, which chooses the variant itself.
                    check_same_result(engine.vector_search(q, k, metric, false), want, "selected");
                }
            }
        }
    }
}

TEST_CASE("searches with ties and NaN scores at the top keep the reference order") {
    TempDir dir;
    // The second component is constant within a layout. With the query {1, 0} the dot product is
    // just the first component, so the layouts below can be read as lists of scores.
    const std::size_t d = 2;
    // Mostly 300 vectors: equal scores everywhere (ties), NaN rows early and late so
    // that a NaN sits at the top of the heap for small k, and isolated better
    // vectors after it that the reference must not admit.
    struct Layout {
        const char* name;
        std::vector<float> (*make)();
    };
    const Layout layouts[] = {
        {"all equal", [] { return std::vector<float>(300 * 2, 1.0f); }},
        {"NaN first then better ones",
         [] {
             std::vector<float> v(300 * 2, 1.0f);
             v[0] = nan_value;
             // Rows 150, 157 and so on to 297 score 155 to 302 under {1, 0}, against 1 for the
             // plain rows. They arrive after the NaN of row 0 is already in the heap.
             for (std::size_t j = 150; j < 300; j += 7) v[2 * j] = 5.0f + static_cast<float>(j);
             return v;
         }},
        {"NaN in every block",
         [] {
             std::vector<float> v(300 * 2);
             Rng rng{99};
             for (std::size_t j = 0; j < 300; ++j) {
                 // Rows 3, 40, 77 and so on are NaN. The others take one of five values, 0 to 4,
                 // so ties are common between the NaN rows.
                 v[2 * j] = j % 37 == 3 ? nan_value : static_cast<float>(rng.next() % 5);
                 // A nonzero second component keeps the norm above zero where the first is 0, so
                 // cosine's zero rule does not flatten the scores.
                 v[2 * j + 1] = 1.0f;
             }
             return v;
         }},
        {"rising scores",
         [] {
             std::vector<float> v(300 * 2, 0.0f);
             // Scores climb from 0 to 129 and start again, so each comes back 130 rows later, and
             // 0 to 39 a third time: rising scores keep replacing the worst match, and the repeats
             // must lose or win as in the reference.
             for (std::size_t j = 0; j < 300; ++j) v[2 * j] = static_cast<float>(j % 130);
             return v;
         }},
        // Exactly one vector per scan block beats everything before it, at a
        // different place in each block (first, last, both halves): the block
        // skip must never miss it.
        {"one riser per block, anywhere in it",
         [] {
             std::vector<float> v(130 * scan_block * 2, 0.0f);
             for (std::size_t b = 0; b < 130; ++b) {
                 // Block 0 has its riser first and block 1 last; the others step by 41, so block 2
                 // has it at 82 modulo the block size.
                 const std::size_t at = b == 1 ? scan_block - 1 : (b * 41) % scan_block;
                 // Block b scores b + 1, more than any block before it, so under {1, 0} and the
                 // dot product no block may be skipped.
                 v[2 * (scan_block * b + at)] = static_cast<float>(b + 1);
             }
             return v;
         }},
        {"falling scores",
         [] {
             std::vector<float> v(300 * 2, 0.0f);
             // Scores run from 300 down to 1. Under {1, 0} and the dot product the first k rows
             // fill the result and the rest are turned away, the case where skipping does the
             // most.
             for (std::size_t j = 0; j < 300; ++j) v[2 * j] = static_cast<float>(300 - j);
             return v;
         }},
    };
    int file_no = 0;
    for (const Layout& layout : layouts) {
        const std::string file = dir.write("t" + std::to_string(file_no++) + ".bin", layout.make());
        const VectorSearchEngine engine(file.c_str(), d);
        // {-1, 0} turns the dot product order round, so rising layouts fall and falling ones rise.
        // {0, 0} makes the dot products equal apart from NaN. {1000, 0} lies beyond the largest
        // component, 302, so a larger component is also nearer in Euclidean distance.
        for (const std::vector<float>& q : {std::vector<float>{1, 0}, std::vector<float>{-1, 0},
                                           std::vector<float>{0, 0}, std::vector<float>{1000, 0}}) {
            for (const SimilarityMetric metric : all_metrics) {
                // 400 is more than the 300 vectors of most layouts, so there the NaN rows must be
                // returned and placed as well.
                for (const std::size_t k : {1, 2, 3, 10, 100, 129, 400}) {
                    INFO(layout.name << ", q " << q[0] << ", metric " << static_cast<int>(metric)
                                     << ", k " << k);
                    const SearchResult want = reference_vector_search(engine.stored(), q, k, metric, false);
                    for (const ScanVariant* variant : available_scan_variants()) {
                        check_same_result(block_vector_search(engine.stored(), q, k, metric, false, *variant),
                                          want, variant->name);
                    }
                }
            }
        }
    }
}

TEST_CASE("the block search keeps the early return, the length check and the diagnostics") {
    TempDir dir;
    const std::vector<float> data = make_vectors(PLAIN, 200, 4, 5);
    const std::string file = dir.write("d.bin", data);
    const VectorSearchEngine engine(file.c_str(), 4);
    for (const ScanVariant* variant : available_scan_variants()) {
        INFO("variant " << std::string(variant->name));
        // k = 0: empty, all-zero diagnostics, a wrong-length query not reported.
        const SearchResult empty = block_vector_search(engine.stored(), {1, 2}, 0, COSINE, true, *variant);
        CHECK(empty.matches.empty());
        CHECK(empty.diagnostics.search_time == 0.0);
        CHECK(empty.diagnostics.total_vectors == 0);
        CHECK(empty.diagnostics.similarity_metric_used == nullptr);
        // The same kind of short query is refused once k is above zero, so the length check comes
        // after the early return and not before it.
        CHECK_THROWS_WITH_AS(block_vector_search(engine.stored(), {1, 2, 3}, 5, COSINE, false, *variant),
                             "Query size (3) does not match engine dimensions (4).",
                             std::invalid_argument);
        const std::vector<float> q = {1, 2, 3, 4};
        const SearchResult with = block_vector_search(engine.stored(), q, 5, EUCLIDEAN, true, *variant);
        CHECK(with.diagnostics.total_vectors == 200);
        // A short search may measure as zero on the clock, so only a negative time is wrong.
        CHECK(with.diagnostics.search_time >= 0.0);
        CHECK(std::string(with.diagnostics.similarity_metric_used) == "Euclidean Distance");
        const SearchResult without = block_vector_search(engine.stored(), q, 5, EUCLIDEAN, false, *variant);
        // Left unrequested, the diagnostics keep their zero and null defaults.
        CHECK(without.diagnostics.total_vectors == 0);
        CHECK(without.diagnostics.vectors_per_second == 0.0f);
        CHECK(without.diagnostics.similarity_metric_used == nullptr);
        // Asking for diagnostics must not change the matches.
        check_same_result(with, without, variant->name);
        const SearchResult other =
            block_vector_search(engine.stored(), q, 5, static_cast<SimilarityMetric>(7), true, *variant);
        CHECK(std::string(other.diagnostics.similarity_metric_used) == "Dot Product");
    }
}

TEST_CASE("very wide vectors: smaller blocks, the same results, and the check runs every few MiB") {
    const std::size_t d = 70000;  // 1024 such vectors would be 273 MiB
    // One vector is 70000 * 4 = 280,000 bytes, so 16 of them are about 4.3 MiB. The block shrinks
    // with the width to bound the bytes read between two checks; at widths 384 and 1 the full scan
    // block is kept.
    CHECK(search_block(d) == 16);
    CHECK(search_block(384) == scan_block);
    CHECK(search_block(1) == scan_block);
    // 53 = 3 * 16 + 5: three full blocks and a partial one.
    const std::size_t n = 53;
    const std::vector<float> data = make_vectors(SPRINKLED, n, d, 70);
    // Searched straight from memory, without a file or an engine; `data` must outlive `stored`,
    // which points into it.
    const StoredVectors stored{data.data(), n, d};
    const std::vector<float> q = make_query(PLAIN, d, 71);
    // The check is a plain function with a void pointer, so the count lives in the object that
    // pointer names.
    struct Counter {
        int calls = 0;
        static void run(void* self) { ++static_cast<Counter*>(self)->calls; }
    } counter;
    const SearchCheck check{&Counter::run, &counter};
    for (const SimilarityMetric metric : all_metrics) {
        const SearchResult want = reference_vector_search(stored, q, 10, metric, false);
        for (const ScanVariant* variant : available_scan_variants()) {
            // Reset for each variant, so one that never runs the check cannot pass on the calls of
            // another.
            counter.calls = 0;
            check_same_result(block_vector_search(stored, q, 10, metric, false, *variant, &check),
                              want, variant->name);
            CHECK(counter.calls >= 3);  // 53 vectors of 273 KiB: a check per 16
        }
    }
}

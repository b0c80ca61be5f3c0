// The engine over a file: construction checks (the width, then the name),
// mapping, remapping and the state a failure leaves, and its search over the
// mapped file against the reference search over the same floats in memory.
// These tests, with test_mapped_reads.cpp, are the only ones that write files.
#include <doctest/doctest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/isa/instruction_sets.hpp"
#include "engine/search/search.hpp"
#include "engine/store/vector_search_engine.hpp"
#include "test_support.hpp"

using namespace Quillmar;

// One engine goes through the whole sequence, so each step starts from the state the previous one
// left. The two good files hold different floats (1.0f and 2.0f) and different row counts, which
// lets the checks tell a new mapping from a stale one.
TEST_CASE("map_embeddings remaps, and leaves the engine unmapped after a failure") {
    const TempDir dir;
    const std::string first = dir.write("first.bin", std::vector<float>(12, 1.0f));   // 48 bytes
    const std::string second = dir.write("second.bin", std::vector<float>(8, 2.0f));  // 32 bytes
    // 20 bytes: not a multiple of 16
    const std::string odd = dir.write("odd.bin", std::vector<float>(5, 3.0f));
    // Width 4 makes a vector 16 bytes, so the 48 bytes of the first file are 3 vectors.
    VectorSearchEngine engine(first.c_str(), 4);
    CHECK(engine.total_vectors == 3);

    // Remapping needs no unmap call first. The 32 bytes become 8 floats and, at width 4, 2
    // vectors.
    engine.map_embeddings(second.c_str());
    CHECK(engine.embeddings_ptr != nullptr);
    CHECK(*engine.embeddings_ptr == 2.0f);
    CHECK(engine.total_bytes == 32);
    CHECK(engine.embedding_floats == 8);
    CHECK(engine.total_vectors == 2);

    // Failure after the size query: total_bytes keeps the new file's size.
    CHECK_THROWS_WITH_AS(engine.map_embeddings(odd.c_str()),
                         "File size is smaller than a single vector dimension.",
                         std::runtime_error);
    // A nonzero total_bytes does not mean that a file is mapped: here it is 20 while the pointer
    // is null and both counts are 0.
    CHECK(engine.embeddings_ptr == nullptr);
    CHECK(engine.total_bytes == 20);
    CHECK(engine.embedding_floats == 0);
    CHECK(engine.total_vectors == 0);
    CHECK(engine.dimensions == 4);

    // Failure before it: everything but the width is zero.
    engine.map_embeddings(first.c_str());
    // The engine holds a valid mapping at this point, so the zero below shows that a failed open
    // also drops the file mapped before it.
    CHECK_THROWS_WITH_AS(engine.map_embeddings("does-not-exist.bin"), "Error opening file. Code: 2",
                         std::runtime_error);
    CHECK(engine.total_bytes == 0);
    CHECK(engine.dimensions == 4);

    engine.map_embeddings(first.c_str());
    engine.unmap_embeddings();
    CHECK(engine.embeddings_ptr == nullptr);
    CHECK(engine.total_bytes == 0);
    CHECK(engine.embedding_floats == 0);
    CHECK(engine.total_vectors == 0);
    // The width survives unmapping, so the same engine can map another file without being given it
    // again.
    CHECK(engine.dimensions == 4);
    engine.unmap_embeddings();  // a second call changes nothing
    CHECK(engine.dimensions == 4);
}

// The package turns these into OSError and its size message from the kind
// and the code, never from the text; quillmar_core reports the text.
TEST_CASE("refusals of the file itself carry their kind and errno, with the same messages") {
    const TempDir dir;
    const std::string odd = dir.write("odd.bin", std::vector<float>(5, 3.0f));
    // Cuts after the last slash and keeps it, so a file name can be appended directly.
    const std::string folder_of_files = odd.substr(0, odd.rfind('/') + 1);
    // Returns kind, code and text as one tuple, so a single comparison covers all three. Only
    // FileError is caught; any other exception type escapes and fails the test.
    const auto refusal = [](const std::string& name, std::size_t dims) {
        try {
            VectorSearchEngine engine(name.c_str(), dims);
        } catch (const FileError& error) {
            return std::make_tuple(error.kind(), error.code(), std::string(error.what()));
        }
        // FAIL ends the test case by throwing, so the return after it is never reached. Its tuple
        // must still have the same type as the one above, because the lambda's return type is
        // deduced from both.
        FAIL("no FileError");
        return std::make_tuple(FileError::Kind::size, -1, std::string());
    };
    CHECK(refusal(folder_of_files + "missing.bin", 4) ==
          std::make_tuple(FileError::Kind::system_call, ENOENT,
                          std::string("Error opening file. Code: 2")));
    // No system call failed here, so the code is 0 and the kind alone tells this refusal from the
    // others.
    CHECK(refusal(odd, 4) ==
          std::make_tuple(FileError::Kind::size, 0,
                          std::string("File size is smaller than a single vector dimension.")));
    // The directory's name ends in ".bin" so that the extension check lets it through and the
    // refusal comes from the file system, as EISDIR (21 on Linux).
    const std::string folder = folder_of_files + "folder.bin";
    REQUIRE(::mkdir(folder.c_str(), 0700) == 0);
    CHECK(refusal(folder, 4) == std::make_tuple(FileError::Kind::system_call, EISDIR,
                                                std::string("Error opening file. Code: 21")));
}

TEST_CASE("construction checks the width before the name") {
    // Both arguments are bad, so the message shows which check ran first. A wrong extension would
    // raise a runtime_error instead.
    CHECK_THROWS_WITH_AS(VectorSearchEngine("missing.txt", 0), "Dimensions must be greater than 0.",
                         std::invalid_argument);
    CHECK_THROWS_WITH_AS(VectorSearchEngine(nullptr, 0), "Dimensions must be greater than 0.",
                         std::invalid_argument);
    // With a valid width the null name is what gets refused; only the exception type is fixed
    // here, not the text.
    CHECK_THROWS_AS(VectorSearchEngine(nullptr, 4), std::invalid_argument);
}

TEST_CASE("a counted name holding a NUL byte is refused after the width, before the extension") {
    using namespace std::string_literals;
    // The s suffix below keeps the full length of each literal. As a plain C string, "\0.txt"
    // would append nothing and the name would hold no NUL.
    const TempDir dir;
    const std::string path = dir.write("v.bin", {1, 2, 3, 4});
    // Cut at the NUL, each of these would open or judge another name: the file
    // itself, or a name without the ".bin" extension.
    for (const std::string& name :
         {path + "\0.txt"s, path + "\0"s, "\0"s + path, "x\0.bin"s, "\0"s}) {
        CAPTURE(name);
        CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view(name), 4), "embedded null byte",
                             std::invalid_argument);
        // The same name with width 0 reports the width, which fixes the order of the two checks.
        CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view(name), 0),
                             "Dimensions must be greater than 0.", std::invalid_argument);
        for (std::uint64_t rows : {0, 1}) {  // before the range check, even of an empty range
            CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view(name), 4, 0, rows),
                                 "embedded null byte", std::invalid_argument);
        }
    }
    // Without a NUL the counted name is the same name as the terminated one.
    VectorSearchEngine engine(std::string_view(path), 2);
    // The file's 4 floats are 16 bytes, which at width 2 make 2 vectors.
    CHECK(engine.total_vectors == 2);
    // Cut at the NUL, this name would be the file already mapped and the call would succeed. Its
    // refusal must also leave the engine unmapped, with its width kept.
    CHECK_THROWS_WITH_AS(engine.map_embeddings(std::string_view(path + "\0"s)),
                         "embedded null byte", std::invalid_argument);
    CHECK(engine.embeddings_ptr == nullptr);
    CHECK(engine.dimensions == 2);
    // Without a NUL the extension check is reached, and it throws a different type.
    CHECK_THROWS_WITH_AS(VectorSearchEngine(std::string_view("data.txt"), 4),
                         "Invalid file extension. Expected a '.bin' file, got: .txt",
                         std::runtime_error);
}

TEST_CASE("the engine's search over its mapped file returns what the reference search returns") {
    const TempDir dir;
    int file_no = 0;
    for (const SearchCase& c : search_cases()) {
        const std::vector<float> data = c.vectors();
        const std::string file = dir.write("v" + std::to_string(file_no++) + ".bin", data);
        const VectorSearchEngine engine(file.c_str(), c.d);
        REQUIRE(engine.total_vectors == c.n);
        // Built on a pointer into data, the same floats that were written to the file, so data has
        // to outlive every search below.
        const StoredVectors in_memory{data.data(), c.n, c.d};
        for_each_search_of(
            c, [&](const std::vector<float>& q, SimilarityMetric metric, std::size_t k) {
                const SearchResult want = reference_vector_search(in_memory, q, k, metric, false);
                check_same_result(engine.vector_search(q, k, metric, false), want, "selected");
            });
    }
}

TEST_CASE("search_many gives, row by row, what vector_search gives for each query alone") {
    const TempDir dir;
    // Three whole scan_block lengths and 5 more rows leave a partial block at the end, and width
    // 19 is not a multiple of 4, 8 or 16.
    const std::size_t n = 3 * scan_block + 5, d = 19, nq = 7;
    const std::vector<float> data = make_vectors(SPRINKLED, n, d, 41);
    const std::string file = dir.write("many.bin", data);
    const VectorSearchEngine engine(file.c_str(), d);
    std::vector<float> queries;
    for (std::size_t q = 0; q < nq; ++q) {
        // Query 3 consists of signed zeros. Its norm is zero, so cosine gives every row +0.0 and
        // the matches depend on how ties are ordered.
        const std::vector<float> one = make_query(q == 3 ? ZERO : WILD, d, 5 * q + 2);
        queries.insert(queries.end(), one.begin(), one.end());
    }
    for (const SimilarityMetric metric : all_metrics) {
        for (const std::size_t k : {std::size_t{1}, std::size_t{10}, n + 3}) {
            for (const std::size_t threads : {1, 2}) {
                INFO("metric " << static_cast<int>(metric) << ", k " << k << ", threads "
                               << threads);
                // The result rows are this many cells apart, not k. With k = n + 3 the count is
                // capped at n, so query q starts at q * n.
                const std::size_t columns = engine.many_columns(k);
                REQUIRE(columns == std::min(k, n));
                // No row has index -1, so a cell that search_many leaves unwritten fails the
                // comparison below.
                std::vector<std::int64_t> ids(nq * columns, -1);
                std::vector<float> scores(nq * columns, 0.0f);
                engine.search_many(queries.data(), nq, k, metric, threads, ids.data(),
                                   scores.data());
                for (std::size_t q = 0; q < nq; ++q) {
                    const std::vector<float> query(queries.begin() + q * d,
                                                   queries.begin() + (q + 1) * d);
                    const SearchResult want = engine.vector_search(query, k, metric, false);
                    REQUIRE(want.matches.size() == columns);
                    for (std::size_t pos = 0; pos < columns; ++pos) {
                        CHECK(ids[q * columns + pos] ==
                              static_cast<std::int64_t>(want.matches[pos].index));
                        // The data can hold NaN, which never equals itself under ==; same_score
                        // accepts two NaNs and otherwise compares bits.
                        CHECK(same_score(scores[q * columns + pos], want.matches[pos].score));
                    }
                }
            }
        }
    }
}

TEST_CASE(
    "search_many reads under a guard on every thread: a file shrunk mid-search is an error, not "
    "SIGBUS") {
    const TempDir dir;
    const std::size_t n = 40 * scan_block, d = 16, nq = 3;
    const std::string file = dir.write("shrinks.bin", make_vectors(PLAIN, n, d, 9));
    std::vector<float> queries(nq * d, 0.5f);
    std::vector<std::int64_t> ids(nq * 5);
    std::vector<float> scores(nq * 5);
    for (const std::size_t threads : {1, 2}) {
        INFO("threads " << threads);
        // The previous pass cut the file to zero bytes, so it is written afresh before the next
        // engine maps it.
        dir.write("shrinks.bin", make_vectors(PLAIN, n, d, 9));
        const VectorSearchEngine engine(file.c_str(), d);
        // The check runs before every chunk, the first one included: after
        // the engine's own check of the file, before any read of it.
        struct Shrink {
            std::string path;
            // A static function taking void* can be stored as a plain function pointer, with the
            // object passed alongside. It may run before several chunks, and truncating an empty
            // file to 0 again still succeeds.
            static void run(void* self) {
                REQUIRE(::truncate(static_cast<Shrink*>(self)->path.c_str(), 0) == 0);
            }
        } shrink{file};
        // Holds only pointers, so shrink must stay alive until search_many has returned.
        const SearchCheck check{&Shrink::run, &shrink};
        // Lost pages read as zeros under a guard, so without this error the call could return
        // scores computed from zeros as if they were real. The buffers hold 3 * 5 = 15 cells, and
        // their contents are not examined after the throw.
        CHECK_THROWS_WITH_AS(engine.search_many(queries.data(), nq, 5, DOT_PRODUCT, threads,
                                                ids.data(), scores.data(), &check),
                             doctest::Contains("changed size while mapped"), std::runtime_error);
    }
}

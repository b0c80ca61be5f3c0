// Fuzz target: the engine's search against the reference search, bit for bit.
//
// The input bytes make an embeddings file (width, vector count, contents) and
// a query (length, values, max_results, metric, show_diagnostics). The file is
// written to $TMPDIR, mapped by a VectorSearchEngine, and searched twice:
//   1. by VectorSearchEngine::vector_search, over the mapping itself;
//   2. by block_vector_search over a view of a heap copy of the file, exactly
//      total_bytes long, so that AddressSanitizer sees any read past the last
//      stored float (a mapping has no redzone: a read past its end within the
//      last page goes unnoticed).
// Both must equal Quillmar::reference_vector_search on the same data: the same
// exception and message, or the same matches (index, score bits, order; a NaN
// score must be NaN, its payload aside) and the same diagnostics apart from
// the timing. Any difference aborts and prints both results. Every
// instruction-set variant of the block scan that this CPU can run is checked
// the same way over the heap copy, not only the selected one.
//
// Input layout (missing bytes read as zero):
//   byte 0     width: 1 + b % 80 when b < 0xF0, else 1 + (next u16 % 1024)
//   byte 1     flags: bit 0 show_diagnostics; bit 1 query of the wrong length;
//              bit 2 small-integer values (many equal scores); bits 3-4 mode
//              of max_results; bit 5 raw 32-bit metric value
//   byte 2     query length change when bit 1 is set (signed)
//   bytes 3-6  metric (int32): raw, or its low two bits (3 = unknown value)
//   bytes 7-14 max_results (uint64), then reduced by its mode
//   rest       values: the query, then the stored vectors (zero-padded to at
//              least one whole vector); raw float32 bits, or small integers
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/isa/instruction_sets.hpp"
#include "engine/search/batch_search.hpp"
#include "engine/search/search.hpp"
#include "engine/store/vector_search_engine.hpp"
#include "fuzz_input.hpp"

namespace {

using Quillmar::SearchResult;
using Quillmar::SimilarityMetric;
using Quillmar::VectorSearchEngine;

[[noreturn]] void fail(const char* what, std::size_t position = 0) {
    std::fprintf(stderr, "fuzz_search: %s (at %zu)\n", what, position);
    std::abort();
}

const std::string& scratch_file() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/quillmar-search-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) fail("mkdtemp");
        static std::string made;
        made = dir;
        std::atexit([] {
            ::unlink((made + "/vectors.bin").c_str());
            ::rmdir(made.c_str());
        });
        return dir + "/vectors.bin";
    }();
    return path;
}

void write_file(const std::string& path, const std::vector<float>& values) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("open for writing");
    const char* p = reinterpret_cast<const char*>(values.data());
    std::size_t left = values.size() * sizeof(float);
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) fail("write");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Outcome of one search: the result, or the exception's kind and message.
struct Outcome {
    SearchResult result;
    std::string error;
};

template <class Search>
Outcome run(Search&& search) {
    Outcome out;
    try {
        out.result = search();
    } catch (const std::invalid_argument& e) {
        out.error = std::string("invalid_argument: ") + e.what();
    } catch (const std::exception& e) {
        out.error = std::string("other: ") + e.what();
    }
    return out;
}

void print_matches(const char* label, const Outcome& out) {
    std::fprintf(stderr, "%s: %s\n", label, out.error.c_str());
    for (const auto& m : out.result.matches) {
        std::uint32_t bits;
        std::memcpy(&bits, &m.score, 4);
        std::fprintf(stderr, "  %llu %08x %.9g\n", static_cast<unsigned long long>(m.index), bits,
                     static_cast<double>(m.score));
    }
}

void check_same(const Outcome& fast, const Outcome& ref, bool show_diagnostics,
                const char* label = "vector_search") {
    const auto mismatch = [&](const char* what, std::size_t position = 0) {
        print_matches(label, fast);
        print_matches("reference", ref);
        fail(what, position);
    };
    if (fast.error != ref.error) mismatch("exception differs");
    if (!ref.error.empty()) return;
    const auto& a = fast.result.matches;
    const auto& b = ref.result.matches;
    if (a.size() != b.size()) mismatch("match count differs");
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].index != b[i].index) mismatch("index differs", i);
        std::uint32_t sa, sb;
        std::memcpy(&sa, &a[i].score, 4);
        std::memcpy(&sb, &b[i].score, 4);
        // Every bit must agree, except the payload and sign of a NaN: which
        // input NaN an operation returns depends on operand order, which a
        // compiler may swap in any commutative add or multiply (scalar or
        // SIMD), so not even the reference fixes it from build to build.
        // NaN compares false either way, so the ranking does not depend on it.
        const bool both_nan = (sa & 0x7fffffffu) > 0x7f800000u && (sb & 0x7fffffffu) > 0x7f800000u;
        if (sa != sb && !both_nan) mismatch("score bits differ", i);
    }
    const auto& da = fast.result.diagnostics;
    const auto& db = ref.result.diagnostics;
    if (da.total_vectors != db.total_vectors) mismatch("diagnostics.total_vectors differs");
    const bool same_text =
        (da.similarity_metric_used == nullptr && db.similarity_metric_used == nullptr) ||
        (da.similarity_metric_used != nullptr && db.similarity_metric_used != nullptr &&
         std::strcmp(da.similarity_metric_used, db.similarity_metric_used) == 0);
    if (!same_text) mismatch("diagnostics.similarity_metric_used differs");
    if (!show_diagnostics &&
        (da.search_time != 0.0 || da.vectors_per_second != 0.0f || da.total_vectors != 0)) {
        mismatch("diagnostics filled without show_diagnostics");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzReader in{data, size};
    const std::uint8_t width_byte = in.take<std::uint8_t>();
    std::size_t dims = 1 + width_byte % 80;
    if (width_byte >= 0xF0) dims = 1 + in.take<std::uint16_t>() % 1024;
    const std::uint8_t flags = in.take<std::uint8_t>();
    const std::int8_t length_change = in.take<std::int8_t>();
    const std::int32_t metric_raw = in.take<std::int32_t>();
    const std::uint64_t k_raw = in.take<std::uint64_t>();

    const bool show_diagnostics = flags & 1;
    const bool wrong_length = flags & 2;
    const bool small_values = flags & 4;
    const SimilarityMetric metric =
        static_cast<SimilarityMetric>((flags & 32) ? metric_raw : (metric_raw & 3));

    std::vector<float> values;
    if (small_values) {
        while (in.size > 0) values.push_back(static_cast<float>(in.take<std::int8_t>() % 8) / 2);
    } else {
        while (in.size >= 4) values.push_back(in.take<float>());
    }

    std::size_t query_size = dims;
    if (wrong_length && length_change != 0) {
        const long long changed = static_cast<long long>(dims) + length_change;
        query_size = changed < 0 ? 0 : static_cast<std::size_t>(changed);
    }
    std::vector<float> query(query_size, 0.0f);  // exact capacity: overreads are caught
    for (std::size_t i = 0; i < query_size && i < values.size(); ++i) query[i] = values[i];

    std::vector<float> stored(values.begin() + std::min(values.size(), dims), values.end());
    std::size_t vectors = stored.size() / dims;
    if (vectors == 0) vectors = 1;
    stored.resize(vectors * dims, 0.0f);

    std::size_t k = 0;
    switch ((flags >> 3) & 3) {
        case 0:
            k = k_raw % (vectors + 2);
            break;
        case 1:
            k = k_raw;
            break;
        case 2:
            k = std::numeric_limits<std::size_t>::max() - (k_raw & 3);
            break;
        default:
            k = k_raw & 1;
            break;
    }

    const std::string& path = scratch_file();
    write_file(path, stored);
    VectorSearchEngine engine(path.c_str(), dims);
    if (engine.total_vectors != vectors || engine.dimensions != dims) fail("engine counts");

    const Outcome reference = run([&] {
        return Quillmar::reference_vector_search(engine.stored(), query, k, metric,
                                                 show_diagnostics);
    });
    const Outcome mapped =
        run([&] { return engine.vector_search(query, k, metric, show_diagnostics); });
    check_same(mapped, reference, show_diagnostics);

    // The same search over an exact-size heap copy of the file.
    void* copy = nullptr;
    const std::size_t bytes = stored.size() * sizeof(float);
    if (::posix_memalign(&copy, 4096, bytes) != 0) fail("posix_memalign");
    std::memcpy(copy, engine.embeddings_ptr, bytes);
    const Quillmar::StoredVectors on_heap_view{static_cast<const float*>(copy), vectors, dims};
    const Outcome on_heap = run([&] {
        return Quillmar::block_vector_search(on_heap_view, query, k, metric, show_diagnostics,
                                             Quillmar::selected_scan_variant());
    });
    check_same(on_heap, reference, show_diagnostics);
    for (const Quillmar::InstructionSet* variant : Quillmar::available_scan_variants()) {
        const Outcome out = run([&] {
            return Quillmar::block_vector_search(on_heap_view, query, k, metric, show_diagnostics,
                                                 *variant);
        });
        check_same(out, reference, show_diagnostics, variant->name);
    }
    // The threaded many-query search: the query twice, on one and two
    // threads; each row must be the reference result.
    if (reference.error.empty() && query.size() == dims) {
        const std::vector<float> twice = [&] {
            std::vector<float> v(query);
            v.insert(v.end(), query.begin(), query.end());
            return v;
        }();
        const std::size_t columns = Quillmar::batch_columns(on_heap_view, k);
        for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
            std::vector<std::int64_t> ids(2 * columns);
            std::vector<float> scores(2 * columns);
            Quillmar::batch_vector_search(on_heap_view, twice.data(), 2, k, metric, threads,
                                          Quillmar::selected_scan_variant(),
                                          Quillmar::selected_batch_variant(), ids.data(),
                                          scores.data());
            for (std::size_t row = 0; row < 2; ++row) {
                Outcome out;
                for (std::size_t i = 0; i < columns; ++i) {
                    out.result.matches.push_back(
                        {static_cast<std::uint64_t>(ids[row * columns + i]),
                         scores[row * columns + i]});
                }
                out.result.diagnostics = reference.result.diagnostics;
                check_same(out, reference, show_diagnostics,
                           threads == 1 ? "batch, 1 thread" : "batch, 2 threads");
            }
        }
    }
    std::free(copy);
    return 0;
}

// The engine: one embeddings file mapped read-only, and the exact top-k search
// over it.
//
// The file is headerless little-endian float32 (or, for the package, another
// stored type: core/stored_vectors.hpp), vectors of `dimensions` elements
// back to back; stored vector i starts at element i * dimensions. The whole file
// is mapped once at construction and released at destruction; nothing is
// copied out of it. Construction failures throw std::invalid_argument (bad
// width or name) or std::runtime_error (file checks and system calls, with the
// errno value after "Code: ").
//
// Another process may shrink the file while it is mapped. The engine keeps the
// absolute name it opened, the file's device and inode and the mapped byte
// range, so that each search can tell (one stat of the name) whether the file
// now ends before the mapped range does; and it reads the mapping under a
// MappedReadGuard, so that a page lost to a truncation during a read becomes
// an error instead of a fatal SIGBUS. Either way the search throws
// std::runtime_error "Embeddings file changed size while mapped: NAME. Replace
// files with os.replace; never rewrite them in place." A recovered fault
// leaves zero pages in the mapping, so every later read reports the error too.
//
// A name comes either NUL-terminated (const char*, null for an absent name) or
// counted (FileName: a std::string_view as a Python str or bytes arrives, or
// std::nullopt for None): a counted name
// that holds a NUL byte is refused with std::invalid_argument("embedded null
// byte") after the width check and before the extension check, since the file
// system would see only the part before the NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/records.hpp"
#include "engine/core/stored_vectors.hpp"
#include "engine/search/search.hpp"
#include "engine/store/mapped_reads.hpp"

namespace Quillmar {

// A construction failure of the file itself, as a typed value beside its
// message (what(), the message quillmar_core reports): a system call that
// failed with errno `code` (opening the file, fetching its size; a file that
// is not a regular one is ENODEV, a directory EISDIR), or a size that is not a
// whole, non-zero number of vectors.
class FileError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t { system_call, size };
    FileError(const std::string& message, Kind kind, int code)
        : std::runtime_error(message), kind_(kind), code_(code) {}
    Kind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }

private:
    Kind kind_;
    int code_;
};

class VectorSearchEngine {
public:
    // A counted name, or none (std::nullopt, as a null const char*).
    using FileName = std::optional<std::string_view>;

    // Validates the width, then maps `file_name` (a ".bin" regular file whose
    // size is a positive multiple of dimensions * 4 bytes).
    VectorSearchEngine(const char* file_name, std::size_t dimensions);
    VectorSearchEngine(FileName file_name, std::size_t dimensions);

    // Maps only rows first_row .. first_row + row_count - 1 of the file (from
    // a page-aligned offset); the engine then behaves as a file holding just
    // those rows. The file's own checks come first, then the range check
    // (std::invalid_argument naming the range and the file's vector count).
    VectorSearchEngine(const char* file_name, std::size_t dimensions, std::uint64_t first_row,
                       std::uint64_t row_count);
    VectorSearchEngine(FileName file_name, std::size_t dimensions, std::uint64_t first_row,
                       std::uint64_t row_count);

    // The same for a file of another stored type: vectors of `dimensions`
    // elements of element_size(type) bytes, widened exactly to binary32 by
    // every search; the size rule and the messages are the float32 file's,
    // with the element size in place of 4. (The constructors above are
    // these with StoredType::float32.) row_count 0 with `is_range` false
    // maps every row.
    VectorSearchEngine(FileName file_name, std::size_t dimensions, StoredType type);
    VectorSearchEngine(FileName file_name, std::size_t dimensions, std::uint64_t first_row,
                       std::uint64_t row_count, StoredType type);
    ~VectorSearchEngine();

    VectorSearchEngine(const VectorSearchEngine&) = delete;
    VectorSearchEngine& operator=(const VectorSearchEngine&) = delete;

    // Releases any current view, then checks, opens and maps the file for the
    // current `dimensions` and sets the counts. Throws on failure, leaving the
    // engine unmapped.
    void map_embeddings(const char* file_name);
    void map_embeddings(std::string_view file_name);

    // Releases the view if one is held and zeroes the pointer and the three
    // counts; `dimensions` is kept. Never fails.
    void unmap_embeddings() noexcept;

    // Exact top-k over every stored vector; matches best first. Throws
    // std::invalid_argument when query.size() != dimensions (unless max_results
    // or total_vectors is 0, which returns an empty result at once).
    // `check`, when given, runs between blocks of the scan (see SearchCheck).
    SearchResult vector_search(const std::vector<float>& query, std::size_t max_results,
                               SimilarityMetric similarity_metric, bool show_diagnostics,
                               const SearchCheck* check = nullptr) const;

    // Columns of search_many's result: min(max_results, total_vectors).
    std::size_t many_columns(std::size_t max_results) const noexcept;

    // Exact top-k of nq queries at once (rows of `dimensions` floats at
    // `queries`, the caller's to size) on up to `threads` threads: row i of
    // ids and scores (many_columns(max_results) entries each, best first) is
    // exactly what vector_search returns for query i. The mapping is read as
    // read_mapping reads it, with every thread's reads under a guard, and the
    // instruction sets are the selected ones. `check` runs on the calling
    // thread between chunks (see SearchCheck). Nothing is read when nq or
    // the columns are 0.
    void search_many(const float* queries, std::size_t nq, std::size_t max_results,
                     SimilarityMetric similarity_metric, std::size_t threads, std::int64_t* ids,
                     float* scores, const SearchCheck* check = nullptr) const;

    // The mapped vectors as a view (empty when nothing is mapped). Read it
    // only as read_mapping does: after check_mapping(), under a guard.
    StoredVectors stored() const noexcept {
        return {embeddings_ptr, total_vectors, static_cast<std::size_t>(dimensions), stored_type};
    }

    // Throws the changed-file error when the mapping cannot be trusted: a
    // guarded read of it was patched, or the file it came from (same device
    // and inode under the name opened) now ends before the mapped range does.
    // A name that now names another file (replaced with os.replace), a name
    // that is gone, or a longer file is fine: the mapping holds what was
    // mapped. Does nothing when nothing is mapped. One stat per call.
    void check_mapping() const;

    // The view as a range to guard: a MappedReadGuard over it, made on each
    // thread that reads the view for the duration of its reads, recovers a
    // bus error there and marks the mapping patched. Empty when unmapped.
    GuardedRange guarded_range() const noexcept;

    // Throws the changed-file error if the mapping was patched. Call after the
    // guarded reads, on any thread, before using what they produced.
    void check_reads() const;

    // read() on this thread between check_mapping() and check_reads(), under
    // a guard: its result, or the changed-file error.
    template <class Read>
    auto read_mapping(Read&& read) const {
        check_mapping();
        auto result = [&] {
            const MappedReadGuard guard(guarded_range());
            return read();
        }();
        check_reads();
        return result;
    }

    // first element of the read-only view (a float of a float32 file)
    const float* embeddings_ptr = nullptr;
    std::uint64_t dimensions = 0;                  // elements per vector
    std::uint64_t total_bytes = 0;                 // file size
    std::uint64_t embedding_floats = 0;            // elements: total_bytes / element size
    std::uint64_t total_vectors = 0;               // embedding_floats / dimensions
    StoredType stored_type = StoredType::float32;  // fixed at construction

    // The rules for a file name, in the order the constructors apply them:
    // present, no NUL inside, and a last component ending in ".bin". Throws
    // what the constructors throw; used alone to check a name before the file
    // exists (an output about to be written).
    static void check_file_name(FileName file_name);

private:
    // A NUL-terminated name as a FileName; std::nullopt for a null pointer.
    static FileName name_of(const char* file_name) noexcept;

    // The constructors: the width check, then the mapping of every row, or
    // of the given range when `is_range` (an empty range is refused after the
    // file's own checks).
    void construct(FileName file_name, std::size_t dimensions, bool is_range,
                   std::uint64_t first_row, std::uint64_t row_count);

    // Checks the name (absent, then a NUL inside), then opens and maps rows
    // [first_row, first_row + row_count) of the file; row_count 0 means every
    // row.
    void map_rows(FileName file_name, std::uint64_t first_row, std::uint64_t row_count);

    void* map_base_ = nullptr;        // what mmap returned (page-aligned)
    std::size_t map_length_ = 0;      // bytes mapped from map_base_
    struct Origin;                    // where the mapping came from
    std::unique_ptr<Origin> origin_;  // null exactly when nothing is mapped
};

}  // namespace Quillmar

// The engine: one embeddings file mapped read-only, and the exact top-k search
// over it.
//
// The file is headerless little-endian float32, vectors of `dimensions` floats
// back to back; stored vector i starts at float i * dimensions. The whole file
// is mapped once at construction and released at destruction; nothing is
// copied out of it. Construction failures throw std::invalid_argument (bad
// width or name) or std::runtime_error (file checks and system calls, with the
// errno value after "Code: ").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/records.hpp"
#include "engine/search.hpp"
#include "engine/stored_vectors.hpp"

namespace Quillmar {

class VectorSearchEngine {
public:
    // Validates the width, then maps `file_name` (a ".bin" regular file whose
    // size is a positive multiple of dimensions * 4 bytes).
    VectorSearchEngine(const char* file_name, std::size_t dimensions);
    ~VectorSearchEngine();

    VectorSearchEngine(const VectorSearchEngine&) = delete;
    VectorSearchEngine& operator=(const VectorSearchEngine&) = delete;

    // Releases any current view, then checks, opens and maps the file for the
    // current `dimensions` and sets the counts. Throws on failure, leaving the
    // engine unmapped.
    void map_embeddings(const char* file_name);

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

    // The mapped vectors as a view (empty when nothing is mapped).
    StoredVectors stored() const noexcept {
        return {embeddings_ptr, total_vectors, static_cast<std::size_t>(dimensions)};
    }

    const float* embeddings_ptr = nullptr;  // first float of the read-only view
    std::uint64_t dimensions = 0;           // floats per vector
    std::uint64_t total_bytes = 0;          // file size
    std::uint64_t embedding_floats = 0;     // total_bytes / 4
    std::uint64_t total_vectors = 0;        // embedding_floats / dimensions
};

}  // namespace Quillmar

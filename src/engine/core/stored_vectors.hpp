// A read-only view of stored vectors: `count` vectors of `dimensions` floats
// back to back from `data`. The searches work on views and know nothing of
// where the floats live (a mapped file, a row range of one, or memory).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Quillmar {

struct StoredVectors {
    const float* data = nullptr;  // first float of vector 0
    std::uint64_t count = 0;      // number of vectors
    std::size_t dimensions = 0;   // floats per vector
};

}  // namespace Quillmar

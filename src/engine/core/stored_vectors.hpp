// A read-only view of stored vectors: `count` vectors of `dimensions`
// elements of one stored type back to back from `data`. The searches work on
// views and know nothing of where the elements live (a mapped file, a row
// range of one, or memory).
//
// Stored types: every element widens exactly to binary32 (widen() below), and
// every kernel scores the widened values with the same float arithmetic, so a
// file of any stored type scores exactly as the float32 file of its widened
// values would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Quillmar {

// Element type of the stored vectors (all little-endian): binary32, IEEE
// binary16, bfloat16 (the upper 16 bits of a binary32), two's complement int8.
enum class StoredType : std::uint8_t {
    float32 = 0,
    float16 = 1,
    bfloat16 = 2,
    int8 = 3,
};
constexpr std::size_t stored_type_count = 4;

// The names of the stored types, by their values.
constexpr const char* stored_type_name(StoredType type) noexcept {
    switch (type) {
        case StoredType::float32:
            return "float32";
        case StoredType::float16:
            return "float16";
        case StoredType::bfloat16:
            return "bfloat16";
        case StoredType::int8:
            return "int8";
    }
    return "";
}

// Bytes per element: 4, 2, 2, 1.
constexpr std::size_t element_size(StoredType type) noexcept {
    return type == StoredType::float32 ? 4 : type == StoredType::int8 ? 1 : 2;
}

// The binary32 of the float16 with bits h: exact for every value (subnormals
// become normal binary32 values; infinities stay infinite; a NaN stays a NaN
// with its sign and payload, quiet bit set as conversions do).
inline float widen_float16(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1F) {  // infinity or NaN
        bits = sign | 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        std::uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The binary32 of the bfloat16 with bits b: its bits are the upper half.
inline float widen_bfloat16(std::uint16_t b) noexcept {
    const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// out[k] = element k of the n elements of `type` at `in`, widened.
inline void widen(StoredType type, const void* in, std::size_t n, float* out) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(in);
    switch (type) {
        case StoredType::float32:
            std::memcpy(out, in, n * sizeof(float));
            return;
        case StoredType::float16:
        case StoredType::bfloat16:
            for (std::size_t k = 0; k < n; ++k) {
                std::uint16_t h;
                std::memcpy(&h, bytes + 2 * k, 2);
                out[k] = type == StoredType::float16 ? widen_float16(h) : widen_bfloat16(h);
            }
            return;
        case StoredType::int8:
            for (std::size_t k = 0; k < n; ++k)
                out[k] = static_cast<float>(static_cast<signed char>(bytes[k]));
            return;
    }
}

struct StoredVectors {
    const void* data = nullptr;  // first element of vector 0
    std::uint64_t count = 0;     // number of vectors
    std::size_t dimensions = 0;  // elements per vector
    StoredType type = StoredType::float32;

    // The first element of vector i.
    const void* row(std::uint64_t i) const noexcept {
        return static_cast<const unsigned char*>(data) + i * dimensions * element_size(type);
    }
};

}  // namespace Quillmar

// The bit pattern of a float and back: scores are compared bit for bit.
#pragma once

#include <cstdint>
#include <cstring>

inline std::uint32_t bits(float x) {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline float from_bits(std::uint32_t u) {
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

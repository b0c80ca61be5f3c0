// Reads typed values off the front of a fuzz input; bytes past its end read
// as zero, so every input, however short, decodes to something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FuzzReader {
    const std::uint8_t* data;
    std::size_t size;

    template <class T>
    T take() {
        T value{};
        const std::size_t n = size < sizeof value ? size : sizeof value;
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

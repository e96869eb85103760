// Reproducible client data: the byte at any offset of a stream follows from
// the stream's seed alone, so a client verifies its echo without keeping a
// copy of what it sent.
#pragma once

#include <cstddef>
#include <cstdint>

namespace soak {

inline std::uint64_t Mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

inline char PatternByte(std::uint64_t seed, std::uint64_t offset) {
    const std::uint64_t word = Mix(Mix(seed) + (offset >> 3));
    return static_cast<char>((word >> ((offset & 7) * 8)) & 0xff);
}

inline void FillPattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = PatternByte(seed, offset + i);
}

// Offset of the first byte of `data` that differs from the stream at
// `offset`, or `size` when all match.
inline std::size_t FirstMismatch(std::uint64_t seed, std::uint64_t offset, const char* data,
                                 std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != PatternByte(seed, offset + i)) return i;
    return size;
}

}  // namespace soak

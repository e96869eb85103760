#include "pattern.h"

#include <cstring>

namespace echoload {

namespace {

// splitmix64: each output word depends on all bits of its input.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

void fill_message(uint8_t* pData, size_t nSize, uint32_t connection, uint64_t sequence) {
    const uint64_t seed = mix(mix(connection) ^ sequence);
    for (size_t offset = 0; offset < nSize; offset += 8) {
        const uint64_t word = mix(seed + offset);
        std::memcpy(pData + offset, &word, nSize - offset < 8 ? nSize - offset : 8);
    }
}

}  // namespace echoload

// The content of every message: a stream derived from (connection, sequence),
// so an echo that is corrupted, reordered, duplicated or delivered to the wrong
// connection differs from what the receiver regenerates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace echoload {

void fill_message(uint8_t* pData, size_t nSize, uint32_t connection, uint64_t sequence);

}  // namespace echoload

// POSIX side. The end of an overlapped request, whichever backend ran it.
#pragma once

#include "port/packet.h"
#include "socket_table.h"

namespace pal::net {

// The request's packet; the request is no longer pending (its other fields
// are set anew by the next post).
inline packet finished(const slot& s, request& r, std::uint32_t nBytes, int nError) {
    void* pOverlapped = r.pOverlapped;
    r.pOverlapped = nullptr;
    return packet{s.key, nBytes, pOverlapped, nError};
}

}  // namespace pal::net

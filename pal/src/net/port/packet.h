// POSIX side. What the completion port queues: packets, and the readiness
// packets that stand for a socket its poller found ready.
#pragma once

#include "../net.h"

#include <cstdint>

namespace pal::net {

struct packet {
    std::uintptr_t key;
    std::uint32_t nBytes;
    void* pOverlapped;
    int nError;  // 0 for success, else the errno value the request ended with
};

// A packet can also stand for a socket that its poller found ready and has not
// served yet (key: the SOCKET, nBytes: the epoll events). Whoever takes it
// runs the socket's ready requests then, just before it handles their
// packets, as a per-thread epoll server reads a socket just before it
// answers: what one request read is still in the cache when it is echoed.
inline char g_readinessTag;
inline packet readiness(socket_id s, std::uint32_t dwEvents) {
    return packet{s, dwEvents, &g_readinessTag, 0};
}
inline bool is_readiness(const packet& p) { return p.pOverlapped == &g_readinessTag; }

// The packets of one socket's readiness: its receive and its send at most.
struct ready_packets {
    packet items[2];
    int nCount = 0;
};

}  // namespace pal::net

// POSIX side. Process-wide traffic totals kept by the layer beside the
// server's own statistics: 64-bit byte totals of the overlapped receives and
// sends that completed, and what became of accepted connections. Read by the
// status page's /metrics and its history.
#pragma once

#include <cstdint>

namespace pal::net::traffic {

// What the layer has seen of one socket, kept in its slot under the slot's
// lock: accepted, then served once associated with a port. A socket closed
// while only accepted was turned away before it was served (the server does
// that when it has no records left for it). A listener's marks are
// readiness.h's: listening, then accepting once its accept loop runs.
enum class connection_mark : std::uint8_t { none, accepted, served, listening, accepting };

// Hot path: an add to a cache line of the calling thread's own, with no
// locked instruction (threads beyond the first 63 share one, atomically).
void count_received(std::uint32_t nBytes);
void count_sent(std::uint32_t nBytes);

// Called under the socket's slot lock.
void on_accepted(connection_mark& mark);
void on_associated(connection_mark& mark);
void on_closed(connection_mark& mark);  // leaves the mark at none for the slot's next socket

struct totals {
    std::uint64_t qwReceivedBytes = 0;
    std::uint64_t qwSentBytes = 0;
    std::uint64_t qwAccepted = 0;
    std::uint64_t qwRefused = 0;
    std::int64_t nConnections = 0;  // served and not yet closed
};

// A sum over every thread's lines; each total is exact for the completions
// that happened before the call.
totals read();

}  // namespace pal::net::traffic

// POSIX side. What OutputDebugStringA has written, for the status page: a
// bounded ring of the newest messages, each with a sequence number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pal::debug_output {

struct message {
    std::uint64_t seq;  // 1 for the first message of the process
    std::string text;   // as written, newlines included
};

// Messages newer than `after`, oldest first; at most the ring's capacity.
std::vector<message> since(std::uint64_t after);

// Has the writer open the output file's path anew before its next write (a
// rotation has renamed the old file): each message lands whole in one of the
// two files. Nothing happens before the first message or when the output is
// standard error. Async-signal-safe (the SIGUSR1 handler calls it).
void reopen();

// Messages the output did not take: dropped while the buffer was full, lost to
// a failed write, or still buffered when the process ended.
std::uint64_t dropped_total();

}  // namespace pal::debug_output

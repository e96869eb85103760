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

}  // namespace pal::debug_output

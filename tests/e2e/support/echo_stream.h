// Streams of bytes through the echo server, many clients in one poll loop.
// Each client writes its stream in random-size chunks whenever its socket
// takes data, without waiting for the echo, and checks every byte that comes
// back against what it sent, in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wait.h"

namespace e2e {

struct StreamPlan {
    std::size_t totalBytes = 1 << 20;
    std::size_t maxChunk = 8192;  // write sizes are drawn from 1..maxChunk
    std::uint32_t seed = 1;
    // A positive value is set as the client's SO_RCVBUF before it connects.
    int rcvbuf = 0;
    // A slow reader reads at most `readChunk` bytes and then pauses.
    std::size_t readChunk = 65536;
    Millis readPause{0};
    // Shut the sending side down after the last byte, and expect the end of
    // the stream (not a reset) once the echo is complete.
    bool halfClose = false;
};

struct StreamResult {
    bool connected = false;
    std::size_t sent = 0;
    std::size_t received = 0;
    // Offset of the first byte that differs from the one sent; -1 for none.
    long long firstMismatch = -1;
    bool endOfStream = false;  // the server's end came after the whole echo
    std::string error;         // empty when every byte came back in order

    bool Ok() const { return error.empty(); }
};

// Runs every stream to its end, or until `timeout` passes.
std::vector<StreamResult> RunEchoStreams(const std::vector<StreamPlan>& plans, Millis timeout);

std::string Summary(const StreamResult& result);

}  // namespace e2e

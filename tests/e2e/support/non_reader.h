// A client that writes a periodic pattern as fast as the server takes it and
// reads nothing until asked to; the period is not a power of two, so a
// shifted, lost or repeated stretch of the echo shows as a wrong byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tcp_client.h"

namespace e2e {

class NonReader {
public:
    explicit NonReader(std::uint32_t seed, int rcvbuf = 0);

    bool Connected() const { return m_client.Connected(); }
    std::size_t Sent() const { return m_sent; }
    TcpClient& Client() { return m_client; }

    // Sends until the socket takes no more or `cap` bytes are out in all;
    // false on an error other than a full socket.
    bool Push(std::size_t cap);

    // Reads back the echo of everything sent: -1 when all of it came back
    // right, else the offset of the first wrong or missing byte.
    long long DrainAndCheck(Millis timeout);

private:
    std::string m_pattern;
    TcpClient m_client;
    std::size_t m_sent = 0;
};

}  // namespace e2e

// A loopback TCP client of the echo server on POSIX sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "unique_fd.h"
#include "wait.h"

namespace e2e {

constexpr std::uint16_t kEchoPort = 15000;

// What a peer sees when it waits for the server to act.
enum class PeerEvent { kData, kEof, kReset, kTimeout, kError };
const char* ToString(PeerEvent event);

class TcpClient {
public:
    // Connects to 127.0.0.1:`port`. A positive `rcvbuf` is set as SO_RCVBUF
    // before connecting, so that it also bounds the advertised window.
    // Check Connected() afterwards. A connection the server reset before
    // the connect was seen to finish counts as connected; WaitEvent then
    // reports the reset first.
    explicit TcpClient(std::uint16_t port = kEchoPort, int rcvbuf = 0,
                       Millis timeout = Scaled(Millis(5000)));

    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd.Get(); }
    std::uint16_t LocalPort() const;

    bool SendAll(std::string_view data, Millis timeout = Scaled(Millis(10000)));
    // Reads exactly `size` bytes unless the peer closes or time runs out.
    std::string Receive(std::size_t size, Millis timeout = Scaled(Millis(10000)));
    // Sends `data` and reads back as many bytes.
    std::string Echo(std::string_view data, Millis timeout = Scaled(Millis(10000)));

    // Waits for the next thing the peer does; data read is appended to `data`.
    PeerEvent WaitEvent(Millis timeout, std::string* data = nullptr);

    void ShutdownWrite();
    // SO_LINGER {1, 0} then close: the peer sees a reset.
    void Reset();
    void Close() { m_fd.Reset(); }

private:
    bool WaitReady(short events, Millis timeout) const;

    UniqueFd m_fd;
    bool m_connected = false;
    bool m_resetUnreported = false;  // reset seen while connecting, not yet reported
};

// "Client( IP: 127.0.0.1, Port: <port> ) Connected\n"
std::string ConnectedLine(std::uint16_t port);

// Bytes from a seeded generator, reproducible from the seed.
std::string RandomBytes(std::size_t size, std::uint32_t seed);

}  // namespace e2e

/*
 * Drives one non-blocking socket and makes it look blocking with a time limit: each operation
 * tries the system call first and polls only when the kernel has nothing to give or no room to
 * take. SendAll, Receive and WaitEvent fix a deadline at entry and hand WaitReady what is left of
 * it. Receive is built on WaitEvent, and Echo on SendAll followed by Receive. A reset noticed
 * while connecting is stored by the constructor and delivered by the first WaitEvent.
 */
#include "tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <random>

namespace e2e {
namespace {

// poll takes a negative time-out as "wait forever", so a deadline already passed must become 0.
// The upper limit keeps the count within an int.
int PollMillis(Millis timeout) {
    return static_cast<int>(
        std::max<Millis::rep>(0, std::min<Millis::rep>(timeout.count(), 1 << 30)));
}

Millis Remaining(Clock::time_point deadline) {
    return std::chrono::duration_cast<Millis>(deadline - Clock::now());
}

}  // namespace

const char* ToString(PeerEvent event) {
    switch (event) {
        case PeerEvent::kData:
            return "data";
        case PeerEvent::kEof:
            return "end of stream";
        case PeerEvent::kReset:
            return "reset";
        case PeerEvent::kTimeout:
            return "time-out";
        case PeerEvent::kError:
            return "error";
    }
    return "?";
}

TcpClient::TcpClient(std::uint16_t port, int rcvbuf, Millis timeout)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (!m_fd.Valid()) return;
    if (rcvbuf > 0) ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A non-blocking connect normally ends here with EINPROGRESS. The socket turns writable
        // when the attempt finishes, whether it succeeded or failed, so SO_ERROR has to tell
        // which.
        if (errno != EINPROGRESS || !WaitReady(POLLOUT, timeout)) return;
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(m_fd.Get(), SOL_SOCKET, SO_ERROR, &error, &len);
        // A reset (not a refusal) comes only after the handshake finished: the
        // server accepted and reset the connection before this thread looked.
        // Reading SO_ERROR cleared it, so it is kept for WaitEvent to report.
        if (error == ECONNRESET) {
            m_resetUnreported = true;
        } else if (error != 0) {
            return;
        }
    }
    m_connected = true;
}

std::uint16_t TcpClient::LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool TcpClient::WaitReady(short events, Millis timeout) const {
    pollfd pfd{m_fd.Get(), events, 0};
    int n;
    while ((n = ::poll(&pfd, 1, PollMillis(timeout))) < 0 && errno == EINTR) {
    }
    return n > 0;
}

bool TcpClient::SendAll(std::string_view data, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default kill the test process.
        const ssize_t n = ::send(m_fd.Get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(POLLOUT, Remaining(deadline))) return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string TcpClient::Receive(std::size_t size, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string data;
    while (data.size() < size) {
        std::string chunk;
        // End of stream, reset, error and time-out all end the loop alike, and the caller gets
        // whatever arrived before.
        if (WaitEvent(Remaining(deadline), &chunk) != PeerEvent::kData) break;
        data += chunk;
    }
    return data;
}

std::string TcpClient::Echo(std::string_view data, Millis timeout) {
    if (!SendAll(data, timeout)) return {};
    return Receive(data.size(), timeout);
}

PeerEvent TcpClient::WaitEvent(Millis timeout, std::string* data) {
    if (m_resetUnreported) {
        m_resetUnreported = false;
        return PeerEvent::kReset;
    }
    const auto deadline = Clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        // Reading comes before waiting, so bytes already queued are returned even with a time-out
        // of 0.
        const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            if (data) data->append(buffer, static_cast<std::size_t>(n));
            return PeerEvent::kData;
        }
        if (n == 0) return PeerEvent::kEof;
        if (errno == ECONNRESET) return PeerEvent::kReset;
        if (errno != EAGAIN && errno != EINTR) return PeerEvent::kError;
        // Remaining drops fractions of a millisecond: with 0.4 ms left, poll gets 0 and returns at
        // once. Checking the clock as well keeps that from being reported as a time-out too early.
        if (!WaitReady(POLLIN, Remaining(deadline)) && Clock::now() >= deadline)
            return PeerEvent::kTimeout;
    }
}

void TcpClient::ShutdownWrite() { ::shutdown(m_fd.Get(), SHUT_WR); }

void TcpClient::Reset() {
    // Must be set before the descriptor is closed, because close is what acts on it.
    linger hard{1, 0};
    ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    m_fd.Reset();
}

std::string ConnectedLine(std::uint16_t port) {
    return "Client( IP: 127.0.0.1, Port: " + std::to_string(port) + " ) Connected\n";
}

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    // The standard fixes the output sequence of mt19937, and taking the low 8 bits directly avoids
    // distributions, whose results differ between libraries.
    for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

}  // namespace e2e

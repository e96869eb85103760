/*
 * Keeps only one period of the pattern and the count of bytes sent; the byte at any stream offset
 * is found by taking the offset modulo the period.
 */
#include "non_reader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace e2e {

NonReader::NonReader(std::uint32_t seed, int rcvbuf)
    : m_pattern(RandomBytes((1 << 20) + 7, seed)), m_client(kEchoPort, rcvbuf) {}

bool NonReader::Push(std::size_t cap) {
    while (m_sent < cap) {
        const std::size_t at = m_sent % m_pattern.size();
        // Stops at the pattern's end, so one send never runs past the buffer; the next starts
        // again at index 0.
        const std::size_t size =
            std::min({std::size_t{65536}, m_pattern.size() - at, cap - m_sent});
        const ssize_t n = ::send(m_client.Fd(), m_pattern.data() + at, size, MSG_NOSIGNAL);
        // A full socket counts as success.
        if (n <= 0) return n < 0 && errno == EAGAIN;
        m_sent += static_cast<std::size_t>(n);
    }
    return true;
}

long long NonReader::DrainAndCheck(Millis timeout) {
    std::size_t checked = 0;
    const auto deadline = Clock::now() + timeout;
    while (checked < m_sent && Clock::now() < deadline) {
        std::string data;
        if (m_client.WaitEvent(Scaled(Millis(5000)), &data) != PeerEvent::kData) break;
        for (char byte : data) {
            if (checked >= m_sent || byte != m_pattern[checked % m_pattern.size()])
                return static_cast<long long>(checked);
            ++checked;
        }
    }
    // When data stops early, the count checked is the offset of the first missing byte.
    return checked == m_sent ? -1 : static_cast<long long>(checked);
}

}  // namespace e2e

/*
 * Drives many echo clients from one thread: each pass polls the unfinished streams and hands the
 * ready ones their events, until all are finished or the deadline passes. A stream sends its
 * payload in random pieces and compares what returns with the same payload, so the counts of sent
 * and received bytes double as its positions in it. The first error ends a stream at once, while
 * the others go on. Results are gathered only after the loop.
 */
#include "echo_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>

#include "tcp_client.h"

namespace e2e {
namespace {

class Stream {
public:
    // A failed connection sets the error, which makes the stream finished from the start, so it is
    // never polled.
    explicit Stream(const StreamPlan& plan)
        : m_plan(plan),
          m_payload(RandomBytes(plan.totalBytes, plan.seed)),
          m_chunks(plan.seed ^ 0x5bd1e995u),
          m_client(kEchoPort, plan.rcvbuf) {
        m_result.connected = m_client.Connected();
        if (!m_result.connected) m_result.error = "connect failed";
    }

    // An error finishes a stream as surely as success does. With halfClose the complete echo is
    // not enough: the server's end of stream must have been read as well.
    bool Finished() const {
        return !m_result.Ok() || (m_result.received == m_plan.totalBytes &&
                                  (!m_plan.halfClose || m_result.endOfStream));
    }
    const StreamResult& Result() const { return m_result; }
    int Fd() const { return m_client.Fd(); }

    // POLLIN is left out during a read pause; otherwise waiting data would wake poll at once and
    // the pause would become a busy loop.
    short Events(Clock::time_point now) const {
        short events = 0;
        if (m_result.sent < m_plan.totalBytes) events |= POLLOUT;
        if (now >= m_nextRead) events |= POLLIN;
        return events;
    }
    Clock::time_point NextRead() const { return m_nextRead; }

    void OnEvents(short revents) {
        if (revents & POLLOUT) Write();
        // Poll reports hang-ups and errors even when they were not asked for; reading turns them
        // into an end of stream or an errno.
        if (revents & (POLLIN | POLLHUP | POLLERR)) Read();
        if (Finished()) m_client.Close();
    }

    void TimedOut() {
        if (!Finished()) m_result.error = "timed out";
    }

private:
    void Write() {
        // A new size is drawn only when the last chunk is out. If the socket takes 3000 bytes of a
        // 5000-byte chunk, the next call offers the remaining 2000.
        if (m_chunkLeft == 0) {
            std::uniform_int_distribution<std::size_t> size(1, m_plan.maxChunk);
            m_chunkLeft = size(m_chunks);
        }
        const std::size_t want = std::min(m_chunkLeft, m_plan.totalBytes - m_result.sent);
        const ssize_t n = ::send(Fd(), m_payload.data() + m_result.sent, want, MSG_NOSIGNAL);
        if (n > 0) {
            m_result.sent += static_cast<std::size_t>(n);
            m_chunkLeft -= static_cast<std::size_t>(n);
            // Reached once, by the send that completes the payload; Events stops asking for
            // POLLOUT from then on.
            if (m_plan.halfClose && m_result.sent == m_plan.totalBytes) m_client.ShutdownWrite();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            m_result.error = std::string("send failed: ") + std::strerror(errno);
        }
    }

    void Read() {
        char buffer[65536];
        const std::size_t want = std::min(sizeof buffer, m_plan.readChunk);
        const ssize_t n = ::recv(Fd(), buffer, want, 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR)
                m_result.error = std::string("recv failed: ") + std::strerror(errno);
            return;
        }
        if (n == 0) {
            // An end of stream is right only after the whole echo; any earlier one is an error.
            if (m_plan.halfClose && m_result.received == m_plan.totalBytes)
                m_result.endOfStream = true;
            else
                m_result.error = "closed by the server";
            return;
        }
        Check(buffer, static_cast<std::size_t>(n));
        m_nextRead = Clock::now() + m_plan.readPause;
    }

    void Check(const char* data, std::size_t size) {
        // Also keeps the comparison below inside the payload, since sent never exceeds totalBytes.
        if (m_result.received + size > m_result.sent) {
            m_result.error = "more bytes came back than were sent";
            return;
        }
        const char* expected = m_payload.data() + m_result.received;
        const auto diff = std::mismatch(data, data + size, expected);
        if (diff.first != data + size) {
            // The offset counts from the start of the stream: with 1000 bytes received and a
            // difference at index 5 of this block, it is 1005. The block is not added to received.
            m_result.firstMismatch =
                static_cast<long long>(m_result.received) + (diff.first - data);
            m_result.error = "wrong byte";
            return;
        }
        m_result.received += size;
    }

    StreamPlan m_plan;
    std::string m_payload;
    // Seeded from the plan, so the same plan draws the same write sizes again.
    std::mt19937 m_chunks;
    std::size_t m_chunkLeft = 0;
    TcpClient m_client;
    Clock::time_point m_nextRead{};
    StreamResult m_result;
};

// Waits at most 100 ms, so the caller's deadline is checked regularly, and less when a paused
// stream is due sooner: a pause with 30 ms left gives 30.
int PollTimeout(const std::vector<std::unique_ptr<Stream>>& streams, Clock::time_point now) {
    auto wake = now + Millis(100);
    for (const auto& stream : streams)
        if (!stream->Finished() && stream->NextRead() > now)
            wake = std::min(wake, stream->NextRead());
    return static_cast<int>(std::chrono::duration_cast<Millis>(wake - now).count());
}

// One poll over the unfinished streams; false when none is left.
bool PollOnce(std::vector<std::unique_ptr<Stream>>& streams) {
    std::vector<pollfd> fds;
    // Runs parallel to fds: owners[i] is the stream behind fds[i], as finished streams are skipped
    // in both.
    std::vector<Stream*> owners;
    const auto now = Clock::now();
    for (auto& stream : streams) {
        if (stream->Finished()) continue;
        fds.push_back({stream->Fd(), stream->Events(now), 0});
        owners.push_back(stream.get());
    }
    if (owners.empty()) return false;
    // A timeout or a failed poll still returns true: streams remain, and the caller's deadline
    // decides when to give up.
    if (::poll(fds.data(), fds.size(), PollTimeout(streams, now)) <= 0) return true;
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents) owners[i]->OnEvents(fds[i].revents);
    return true;
}

}  // namespace

std::vector<StreamResult> RunEchoStreams(const std::vector<StreamPlan>& plans, Millis timeout) {
    std::vector<std::unique_ptr<Stream>> streams;
    for (const auto& plan : plans) streams.push_back(std::make_unique<Stream>(plan));
    const auto deadline = Clock::now() + timeout;
    // The condition does all the work, one poll for each turn.
    while (Clock::now() < deadline && PollOnce(streams)) {
    }
    std::vector<StreamResult> results;
    for (auto& stream : streams) {
        // Marks only streams that are still unfinished, so an earlier error is kept.
        stream->TimedOut();
        results.push_back(stream->Result());
    }
    return results;
}

std::string Summary(const StreamResult& result) {
    std::ostringstream out;
    out << (result.Ok() ? "ok" : result.error) << ", sent " << result.sent << ", received "
        << result.received;
    if (result.firstMismatch >= 0) out << ", first wrong byte at offset " << result.firstMismatch;
    return out.str();
}

}  // namespace e2e

/*
 * Keeps a number of client connections busy from one thread and checks every echoed byte against a
 * pattern that is recomputed from a seed and an offset, so no copy of the sent data is kept.
 * Runner polls the sockets of its streams and hands the results to each Stream, which sends,
 * receives and compares, and answers with a fault text or an empty string. Runner then decides
 * whether that text counts, since a lost connection is acceptable when the server may close. A
 * completed stream makes room for a new one until the stop time; after that the slots empty and
 * the loop ends.
 */
#include "verified_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pattern.h"
#include "tcp_client.h"

namespace soak {
namespace {

constexpr std::size_t kMaxChunk = 16384;
constexpr std::size_t kWindow = 256 * 1024;  // bytes written ahead of the echo

Millis StallLimit() { return e2e::Scaled(Millis(15000)); }

class Stream {
public:
    Stream(std::uint64_t seed, std::mt19937_64& random) : m_seed(seed), m_client(e2e::kEchoPort) {
        // Totals from 1 byte to 2 MiB, most of them small.
        const int bits = std::uniform_int_distribution<int>(0, 21)(random);
        // Choosing the number of bits first favours small totals: 0 bits give exactly 1 byte, 3
        // bits give 1 to 8, 21 bits give up to 2097152. The total is at least 1, so a new stream
        // is not complete before it has sent something.
        m_total =
            1 + std::uniform_int_distribution<std::size_t>(0, (std::size_t{1} << bits) - 1)(random);
        m_lastProgress = Clock::now();
    }

    bool Connected() const { return m_client.Connected(); }
    int Fd() const { return m_client.Fd(); }
    bool Ended() const { return m_ended; }
    bool Complete() const { return m_received == m_total; }
    std::uint64_t Seed() const { return m_seed; }

    // Writes nothing more: the stream ends once the echo has caught up.
    void StopWriting() { m_total = m_sent; }

    short Events() const {
        short events = POLLIN;
        // POLLOUT is asked for only when there is something to send and room in the window;
        // otherwise a writable socket would make poll return at once and the loop would spin. The
        // subtraction cannot wrap, because Read keeps m_received at or below m_sent.
        if (m_sent < m_total && m_sent - m_received < kWindow) events |= POLLOUT;
        return events;
    }

    // Returns a fault text, or empty.
    std::string OnEvents(short revents, StreamTally& tally) {
        if (revents & POLLOUT) {
            if (std::string fault = Write(); !fault.empty()) return fault;
        }
        // poll reports POLLHUP and POLLERR without being asked. They go to Read because recv turns
        // them into an end of stream or an errno for the fault text.
        if (revents & (POLLIN | POLLHUP | POLLERR)) return Read(tally);
        return {};
    }

    std::string CheckStall(Clock::time_point now) const {
        // Silence counts only while sent bytes are still missing, and only verified bytes move
        // m_lastProgress.
        if (m_received < m_sent && now - m_lastProgress > StallLimit())
            return Describe("no echo for " + std::to_string(StallLimit().count()) + " ms");
        return {};
    }

    // Ends a complete stream in one of the ways a client may leave.
    void Finish(std::mt19937_64& random) {
        switch (random() % 3) {
            case 0:
                m_client.Close();
                break;
            case 1:
                m_client.Reset();
                break;
            default:
                m_client.ShutdownWrite();
                m_client.Close();
                break;
        }
        m_ended = true;
    }

    std::string Describe(const std::string& what) const {
        return "verified client (seed " + std::to_string(m_seed) + "): " + what + " after " +
               std::to_string(m_sent) + " bytes sent, " + std::to_string(m_received) + " received";
    }

private:
    std::string Write() {
        // The remainder is 0 to 16383, so a chunk is 1 to 16384 bytes and fits the buffer. A chunk
        // lasts over several calls until it is used up.
        if (m_chunkLeft == 0) m_chunkLeft = 1 + Mix(m_seed ^ m_sent) % kMaxChunk;
        char buffer[kMaxChunk];
        // With 10000 bytes left in the chunk, 3000 left in the total and an open window, 3000 are
        // sent. The size is never 0, since Events asks for POLLOUT only when both the total and
        // the window leave room.
        const std::size_t size =
            std::min({m_chunkLeft, m_total - m_sent, kWindow - (m_sent - m_received)});
        FillPattern(m_seed, m_sent, buffer, size);
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE; without it SIGPIPE would by default
        // end the whole test process.
        const ssize_t n = ::send(Fd(), buffer, size, MSG_NOSIGNAL);
        if (n > 0) {
            // send may take only part of the buffer. The rest is not stored: the next call fills
            // the pattern again from the new m_sent.
            m_sent += std::size_t(n);
            m_chunkLeft -= std::size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            m_ended = true;
            return Describe(std::string("send failed: ") + std::strerror(errno));
        }
        return {};
    }

    std::string Read(StreamTally& tally) {
        char buffer[65536];
        const ssize_t n = ::recv(Fd(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {};
        if (n <= 0) {
            m_ended = true;
            return Describe(n == 0 ? "closed by the server"
                                   : std::string("recv failed: ") + std::strerror(errno));
        }
        const std::size_t size = std::size_t(n);
        // This comes before the comparison and keeps m_received from passing m_sent, on which the
        // window arithmetic depends.
        if (m_received + size > m_sent) {
            m_ended = true;
            return Describe("more bytes came back than were sent");
        }
        // The result is an index into this buffer, equal to size when all bytes match. With 5000
        // bytes received before and a mismatch at index 12, the fault names offset 5012.
        const std::size_t bad = FirstMismatch(m_seed, m_received, buffer, size);
        if (bad != size) {
            m_ended = true;
            return Describe("wrong byte at offset " + std::to_string(m_received + bad));
        }
        m_received += size;
        m_lastProgress = Clock::now();
        tally.bytesVerified += size;
        return {};
    }

    std::uint64_t m_seed;
    e2e::TcpClient m_client;
    std::size_t m_total = 0;
    std::size_t m_sent = 0;
    std::size_t m_received = 0;
    std::size_t m_chunkLeft = 0;
    bool m_ended = false;
    Clock::time_point m_lastProgress;
};

class Runner {
public:
    Runner(const VerifiedSettings& settings, StreamTally& tally, Faults& faults)
        : m_settings(settings), m_tally(tally), m_faults(faults), m_random(settings.seed) {}

    void Run() {
        m_streams.resize(std::size_t(m_settings.clients));
        for (auto& stream : m_streams) Open(stream);
        const auto drainDeadline = m_settings.stopAt + e2e::Scaled(Millis(30000));
        while (PollOnce()) {
            const auto now = Clock::now();
            if (now >= m_settings.stopAt && !m_stopped) StopWriting();
            if (now >= drainDeadline) {
                for (auto& stream : m_streams)
                    if (stream && !m_settings.serverMayClose)
                        Fault(stream->Describe("echo never completed"));
                break;
            }
        }
        for (auto& stream : m_streams) Drop(stream);
    }

private:
    void Open(std::unique_ptr<Stream>& slot) {
        // Each stream gets its own seed: with a base seed of 1 they run 1000003, 1000004 and so
        // on.
        slot = std::make_unique<Stream>(m_settings.seed * 1000003 + m_nextSeed++, m_random);
        if (slot->Connected()) {
            ++m_tally.open;
            if (m_stopped) slot->StopWriting();
            return;
        }
        if (!m_settings.serverMayClose) Fault(slot->Describe("connect failed"));
        slot.reset();
    }

    void Drop(std::unique_ptr<Stream>& slot) {
        if (slot && slot->Connected()) --m_tally.open;
        slot.reset();
    }

    // Lowering each total to what was sent makes a stream complete once its echo has caught up.
    // One that has sent nothing is complete at once and is finished on the next pass.
    void StopWriting() {
        m_stopped = true;
        for (auto& stream : m_streams)
            if (stream) stream->StopWriting();
    }

    void Fault(const std::string& text) { m_faults.Add(text); }

    // One poll over the open streams; false when none is left.
    bool PollOnce() {
        std::vector<pollfd> fds;
        // Empty slots are skipped, so positions in fds and m_streams differ: with slots 0 and 2 in
        // use, owners is {0, 2} and fds[1] belongs to slot 2.
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < m_streams.size(); ++i) {
            if (!m_streams[i]) continue;
            fds.push_back({m_streams[i]->Fd(), m_streams[i]->Events(), 0});
            owners.push_back(i);
        }
        if (owners.empty()) return false;
        // The 100 ms limit lets Run look at the clock even when no socket has news. After EINTR
        // the revents are still 0 and the pass goes on.
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return false;
        const auto now = Clock::now();
        // Streams without events are served too, for the stall check and for those that
        // StopWriting completed. Each slot occurs once, so a stream opened here never gets the
        // events of its predecessor.
        for (std::size_t k = 0; k < fds.size(); ++k)
            Service(m_streams[owners[k]], fds[k].revents, now);
        return true;
    }

    void Service(std::unique_ptr<Stream>& slot, short revents, Clock::time_point now) {
        std::string fault = revents ? slot->OnEvents(revents, m_tally) : std::string();
        if (fault.empty()) fault = slot->CheckStall(now);
        // The kind of fault is recognised by its wording, so the texts "wrong byte" and "more
        // bytes" in Read must change together with this test.
        if (!fault.empty()) {
            // A shutdown ends connections; bytes that came back wrong are still a fault.
            if (!m_settings.serverMayClose || fault.find("wrong byte") != std::string::npos ||
                fault.find("more bytes") != std::string::npos)
                Fault(fault);
            // After a fault the slot stays empty. If all slots end this way, the run is over
            // before the stop time.
            Drop(slot);
            return;
        }
        if (!slot->Complete()) return;
        slot->Finish(m_random);
        ++m_tally.connections;
        Drop(slot);
        if (!m_stopped) Open(slot);
    }

    const VerifiedSettings& m_settings;
    StreamTally& m_tally;
    Faults& m_faults;
    std::mt19937_64 m_random;
    std::vector<std::unique_ptr<Stream>> m_streams;
    std::uint64_t m_nextSeed = 0;
    bool m_stopped = false;
};

}  // namespace

void RunVerifiedClients(const VerifiedSettings& settings, StreamTally& tally, Faults& faults) {
    Runner(settings, tally, faults).Run();
}

}  // namespace soak

/*
 * Makes one connection after another until the stop time and picks a behaviour for each from a
 * seeded generator. The bytes a client sends follow from its connection's seed, which fault
 * messages carry, so they can be built again from a report. Each Chaos object lives on the stack
 * of one RunChaosClient call; what the threads share is the tally, made of atomics, and Faults,
 * which locks.
 */
#include "chaos_clients.h"

#include <sys/socket.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "pattern.h"
#include "tcp_client.h"

namespace soak {
namespace {

using e2e::PeerEvent;
using e2e::Scaled;
using e2e::TcpClient;

std::string Pattern(std::uint64_t seed, std::size_t size) {
    std::string data(size, '\0');
    FillPattern(seed, 0, data.data(), size);
    return data;
}

class Chaos {
public:
    Chaos(std::uint64_t seed, ChaosTally& tally, Faults& faults)
        : m_random(seed), m_seed(seed), m_tally(tally), m_faults(faults) {}

    void OneConnection() {
        // The counter moves on before a failed connect is noticed, so a retry gets a new seed.
        const std::uint64_t seed = Mix(m_seed + ++m_count);
        TcpClient client;
        // Taken before the connection check, so that a connect fault names this client's port and
        // not the previous one's.
        m_port = client.LocalPort();
        if (!client.Connected()) {
            // A dead server would otherwise be hammered until the phase ends.
            std::this_thread::sleep_for(Millis(100));
            return Fault(seed, "connect failed");
        }
        ++m_tally.connections;
        // Six equally likely cases; the sixth, under default, connects and closes without sending.
        switch (m_random() % 6) {
            case 0:
                return ResetNow(client);
            case 1:
                return ResetMidStream(client, seed);
            case 2:
                return ResetMidEcho(client, seed);
            case 3:
                return HalfClose(client, seed);
            case 4:
                return StopReading(client, seed);
            default:
                client.Close();
                return;
        }
    }

private:
    // Draws from 1 to most, both included: for 300 the distribution gives 0 to 299 and the 1 is
    // added. most must be at least 1, as 0 - 1 would wrap to a huge bound.
    std::size_t Size(std::size_t most) {
        return 1 + std::uniform_int_distribution<std::size_t>(0, most - 1)(m_random);
    }

    void Fault(std::uint64_t seed, const std::string& what) {
        m_faults.Add("chaos client (seed " + std::to_string(seed) + ", port " +
                     std::to_string(m_port) + "): " + what);
    }

    void ResetNow(TcpClient& client) {
        ++m_tally.resets;
        client.Reset();
    }

    // Writes without reading and resets while the echo is on its way.
    void ResetMidStream(TcpClient& client, std::uint64_t seed) {
        // The result is ignored on purpose: nobody reads the echo here, so a send that stalls is
        // no fault.
        client.SendAll(Pattern(seed, Size(64 * 1024)), Scaled(Millis(2000)));
        ResetNow(client);
    }

    // Reads part of the echo, checks it, and resets.
    void ResetMidEcho(TcpClient& client, std::uint64_t seed) {
        const std::string data = Pattern(seed, Size(64 * 1024));
        if (!client.SendAll(data, Scaled(Millis(10000)))) return Fault(seed, "send stalled");
        const std::string echo = client.Receive(Size(data.size()), Scaled(Millis(10000)));
        // Compares just the part that arrived, so an echo that is still incomplete is not a fault
        // in this case.
        if (data.compare(0, echo.size(), echo) != 0) Fault(seed, "wrong byte in the echo");
        m_tally.bytesVerified += echo.size();
        ResetNow(client);
    }

    // After the client's FIN the server echoes the rest and then closes the
    // connection gracefully: every byte comes back, then the end of the stream.
    void HalfClose(TcpClient& client, std::uint64_t seed) {
        ++m_tally.halfCloses;
        const std::string data = Pattern(seed, Size(16 * 1024));
        if (!client.SendAll(data, Scaled(Millis(10000)))) return Fault(seed, "send stalled");
        client.ShutdownWrite();
        std::string echo;
        // Bounds the loop as a whole, since each wait that returns data would otherwise start a
        // new 10 s. Running out leaves the event at kData, which is reported as a fault below.
        const auto deadline = Clock::now() + Scaled(Millis(10000));
        PeerEvent event = PeerEvent::kData;
        while (event == PeerEvent::kData && Clock::now() < deadline)
            event = client.WaitEvent(Scaled(Millis(10000)), &echo);
        if (event != PeerEvent::kEof)
            return Fault(seed, std::string("half-closed, then ") + ToString(event));
        if (echo != data) return Fault(seed, "echo of a half-closed client is not its data");
        m_tally.bytesVerified += echo.size();
    }

    // Fills both directions until the server stops reading, holds the server
    // there for a moment, then either reads everything back or resets.
    void StopReading(TcpClient& client, std::uint64_t seed) {
        // The client sends up to 1 MiB without reading, so both directions can fill up. How much
        // got out decides what must come back: if 300000 bytes were taken, exactly 300000 are
        // expected, not the whole megabyte.
        ++m_tally.nonReaders;
        const std::string data = Pattern(seed, 1 << 20);
        std::size_t sent = 0;
        while (sent < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the whole soak.
            const ssize_t n =
                ::send(client.Fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
        std::this_thread::sleep_for(Millis(Size(300)));
        // An odd draw resets with the echo unread, an even one reads it all back.
        if (m_random() % 2) return ResetNow(client);
        const std::string echo = client.Receive(sent, Scaled(Millis(20000)));
        if (echo.size() != sent)
            return Fault(seed, "non-reader got " + std::to_string(echo.size()) + " of " +
                                   std::to_string(sent) + " bytes back");
        if (data.compare(0, sent, echo) != 0)
            return Fault(seed, "wrong byte in a non-reader's echo");
        m_tally.bytesVerified += sent;
        client.Close();
    }

    std::mt19937_64 m_random;
    std::uint64_t m_seed;
    std::uint64_t m_count = 0;
    std::uint16_t m_port = 0;  // local port of the current connection, as the log shows it
    ChaosTally& m_tally;
    Faults& m_faults;
};

}  // namespace

void RunChaosClient(std::uint64_t seed, Clock::time_point stopAt, ChaosTally& tally,
                    Faults& faults) {
    // The stop time is checked between connections only, so one begun just before it still runs to
    // its own end.
    Chaos chaos(seed, tally, faults);
    while (Clock::now() < stopAt) chaos.OneConnection();
}

}  // namespace soak

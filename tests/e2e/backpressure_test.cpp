// A client that sends without reading: the server must hold back instead of
// buffering without bound, keep serving everyone else, and lose nothing.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "server_fixture.h"
#include "status_page.h"
#include "tcp_client.h"

namespace e2e {
namespace {

// Growth of the server's resident memory that the non-reading clients may
// cause. What the server itself must keep per client is a few pages; the
// kernel's socket buffers are not resident memory of the process.
constexpr long kRssGrowthBoundKiB = 64 * 1024;
// More than the kernel buffers of a connection can hold, so that a server
// that takes this much without being read is buffering it itself.
constexpr std::size_t kSendCap = 256u << 20;

// Writes a periodic pattern (period not a power of two, so shifts show).
class Hog {
public:
    explicit Hog(std::uint32_t seed) : m_pattern(RandomBytes((1 << 20) + 7, seed)) {}

    bool Connected() const { return m_client.Connected(); }
    std::size_t Sent() const { return m_sent; }

    // Sends until the socket takes no more; false on an error.
    bool Push() {
        while (m_sent < kSendCap) {
            const std::size_t at = m_sent % m_pattern.size();
            const std::size_t size = std::min<std::size_t>(65536, m_pattern.size() - at);
            const ssize_t n = ::send(m_client.Fd(), m_pattern.data() + at, size, MSG_NOSIGNAL);
            if (n > 0) {
                m_sent += static_cast<std::size_t>(n);
                continue;
            }
            return n < 0 && errno == EAGAIN;
        }
        return true;
    }

    // Reads the echo of everything sent and checks it; the offset of the
    // first wrong byte, the count read if short, or -1 when all is right.
    long long DrainAndCheck(Millis timeout) {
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
        return checked == m_sent ? -1 : static_cast<long long>(checked);
    }

private:
    std::string m_pattern;
    TcpClient m_client;
    std::size_t m_sent = 0;
};

TEST_F(ServerTest, NonReadingClientsStallNobodyAndDoNotGrowTheServer) {
    auto& server = Launch();
    StartServing();
    TcpClient other;
    ASSERT_TRUE(other.Connected());
    ASSERT_EQ(other.Echo("warm up"), "warm up");
    const long baselineKiB = server.VmRssKiB();
    ASSERT_GT(baselineKiB, 0);

    std::vector<std::unique_ptr<Hog>> hogs;
    for (std::uint32_t i = 0; i < 4; ++i) {
        hogs.push_back(std::make_unique<Hog>(500 + i));
        ASSERT_TRUE(hogs.back()->Connected());
    }
    // Push until no hog makes progress for a while, the cap is reached or time
    // runs out, checking that the other client is answered all along.
    const auto end = Clock::now() + Scaled(Millis(30000));
    const Millis quiet = Millis(2000);
    std::size_t total = 0, rounds = 0;
    auto lastProgress = Clock::now();
    while (Clock::now() < end && Clock::now() - lastProgress < quiet) {
        for (auto& hog : hogs) ASSERT_TRUE(hog->Push()) << "a non-reading client failed to send";
        std::size_t now = 0;
        for (auto& hog : hogs) now += hog->Sent();
        if (now > total) lastProgress = Clock::now();
        total = now;
        const std::string ping = "ping " + std::to_string(rounds++);
        ASSERT_EQ(other.Echo(ping, Scaled(Millis(3000))), ping) << "the other client was stalled";
        std::this_thread::sleep_for(Millis(50));
    }
    const long grownKiB = server.VmRssKiB() - baselineKiB;
    std::cout << "non-reading clients sent " << total << " bytes; server RSS grew by "
              << grownKiB << " KiB\n";
    EXPECT_LT(grownKiB, kRssGrowthBoundKiB);
    for (auto& hog : hogs) EXPECT_LT(hog->Sent(), kSendCap) << "the server took everything";

    // Once they read, every byte they sent comes back in order.
    for (std::size_t i = 0; i < hogs.size(); ++i)
        EXPECT_EQ(hogs[i]->DrainAndCheck(Scaled(Millis(60000))), -1)
            << "client " << i << " of " << hogs[i]->Sent() << " bytes";
    hogs.clear();
    other.Close();
    ExpectConnectionCount(0);
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

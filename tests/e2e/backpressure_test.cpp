// A client that sends without reading: the server must hold back instead of
// buffering without bound, keep serving everyone else, and lose nothing.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "server_fixture.h"
#include "status_page.h"
#include "non_reader.h"

namespace e2e {
namespace {

// Growth of the server's resident memory that the non-reading clients may
// cause. What the server itself must keep per client is a few pages; the
// kernel's socket buffers are not resident memory of the process.
constexpr long kRssGrowthBoundKiB = 64 * 1024;
// More than the kernel buffers of a connection can hold, so that a server
// that takes this much without being read is buffering it itself.
constexpr std::size_t kSendCap = 256u << 20;

TEST_F(ServerTest, NonReadingClientsStallNobodyAndDoNotGrowTheServer) {
    auto& server = Launch();
    StartServing();
    TcpClient other;
    ASSERT_TRUE(other.Connected());
    ASSERT_EQ(other.Echo("warm up"), "warm up");
    const long baselineKiB = server.VmRssKiB();
    ASSERT_GT(baselineKiB, 0);

    std::vector<std::unique_ptr<NonReader>> hogs;
    for (std::uint32_t i = 0; i < 4; ++i) {
        hogs.push_back(std::make_unique<NonReader>(500 + i));
        ASSERT_TRUE(hogs.back()->Connected());
    }
    // Push until no hog makes progress for a while, the cap is reached or time
    // runs out, checking that the other client is answered all along.
    const auto end = Clock::now() + Scaled(Millis(30000));
    const Millis quiet = Millis(2000);
    std::size_t total = 0, rounds = 0;
    auto lastProgress = Clock::now();
    while (Clock::now() < end && Clock::now() - lastProgress < quiet) {
        for (auto& hog : hogs)
            ASSERT_TRUE(hog->Push(kSendCap)) << "a non-reading client failed to send";
        std::size_t now = 0;
        for (auto& hog : hogs) now += hog->Sent();
        if (now > total) lastProgress = Clock::now();
        total = now;
        const std::string ping = "ping " + std::to_string(rounds++);
        ASSERT_EQ(other.Echo(ping, Scaled(Millis(3000))), ping) << "the other client was stalled";
        std::this_thread::sleep_for(Millis(50));
    }
    const long grownKiB = server.VmRssKiB() - baselineKiB;
    std::cout << "non-reading clients sent " << total << " bytes; server RSS grew by " << grownKiB
              << " KiB\n";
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

// Clients that end in every way a peer can: the log lines the server writes,
// the connection count on the status page, and that the server goes on.

#include <gtest/gtest.h>

#include <regex>

#include "server_fixture.h"
#include "non_reader.h"
#include "status_page.h"
#include "tcp_client.h"

namespace e2e {
namespace {

class ConnectionTest : public ServingTest {
protected:
    void ExpectStillServing() { ExpectEchoes(Server(), "alive"); }
};

TEST_F(ConnectionTest, HalfCloseIsLoggedAndCountedOff) {
    TcpClient client;
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(Server().Log().WaitFor(ConnectedLine(client.LocalPort()), StartupTimeout()));
    ExpectConnectionCount(1);
    EXPECT_EQ(client.Echo("bye"), "bye");
    client.ShutdownWrite();
    ASSERT_TRUE(Server().Log().WaitFor("dwBytestransferred==0\n", StartupTimeout()));
    // The echo was complete, so the server closes gracefully: the end of the stream.
    EXPECT_EQ(client.WaitEvent(StartupTimeout()), PeerEvent::kEof);
    const std::string log = Server().Log().Read();
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(\nClient\(\d+\) Connection Closed\.\ndwBytestransferred==0\n$)")))
        << log;
    ExpectConnectionCount(0);
}

// A client that sends more than one receive takes and closes its side at
// once: the end of stream comes behind the last bytes, and the server must
// still see it (and close the client) however the bytes were split.
TEST_F(ConnectionTest, HalfCloseRightAfterALongBlockIsSeen) {
    constexpr int kClients = 20;
    const std::string block(16000, 'h');
    for (int i = 0; i < kClients; ++i) {
        TcpClient client;
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.SendAll(block));
        client.ShutdownWrite();
        std::string echoed;
        while (client.WaitEvent(Scaled(Millis(3000)), &echoed) == PeerEvent::kData) {
        }
    }
    EXPECT_TRUE(Server().Log().WaitFor("dwBytestransferred==0\n", StartupTimeout(), kClients))
        << Server().Log().Count("dwBytestransferred==0\n") << " of " << kClients << " seen";
    ExpectConnectionCount(0);
}

TEST_F(ConnectionTest, ResetIsLoggedAndCountedOff) {
    TcpClient client;
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Echo("abc"), "abc");
    ExpectConnectionCount(1);
    client.Reset();
    ASSERT_TRUE(
        Server().Log().WaitFor("Client Connection Close, Socket will Close.\n", StartupTimeout()));
    ExpectConnectionCount(0);
    EXPECT_EQ(Server().Log().Count("dwBytestransferred==0\n"), 0u);
    ExpectStillServing();
}

// Clients that connect and leave without sending anything.
TEST_F(ConnectionTest, ConnectAndVanish) {
    {
        TcpClient quiet;
        ASSERT_TRUE(quiet.Connected());
    }
    TcpClient rude;
    ASSERT_TRUE(rude.Connected());
    rude.Reset();
    ASSERT_TRUE(Server().Log().WaitFor("Connected\n", StartupTimeout(), 2));
    ExpectConnectionCount(0);
    ExpectStillServing();
}

TEST_F(ConnectionTest, StormOfShortConnections) {
    const int cycles = 3000;
    const auto deadline = Clock::now() + Scaled(Millis(60000));
    int done = 0;
    for (; done < cycles && Clock::now() < deadline; ++done) {
        TcpClient client;
        ASSERT_TRUE(client.Connected()) << "cycle " << done;
        if (done % 3 == 0) client.Reset();
        if (done % 3 == 1) {
            EXPECT_EQ(client.Echo("s"), "s") << "cycle " << done;
        }
    }
    EXPECT_EQ(done, cycles) << "the storm ran out of time";
    EXPECT_TRUE(Server().Log().WaitFor("Connected\n", Scaled(Millis(30000)),
                                       static_cast<std::size_t>(done)));
    ExpectConnectionCount(0);
    ExpectStillServing();
    EXPECT_EQ(Server().Log().Count("Socket Context Allocation Error"), 0u);
    ShutdownCleanly();
}

// A client reset while the echo of its data is still being sent leaves a
// request of it in the server. The records it frees go straight (last in,
// first out) to the next client, which must not see that late completion:
// it would be closed, or get another client's bytes.
TEST_F(ConnectionTest, ResetWithEchoPendingDoesNotReachTheNextClient) {
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        NonReader old(static_cast<std::uint32_t>(round), 4096);
        ASSERT_TRUE(old.Connected());
        ASSERT_TRUE(old.Push(512 << 10));
        std::this_thread::sleep_for(Millis(20));
        old.Client().Reset();

        TcpClient next;
        ASSERT_TRUE(next.Connected()) << "round " << round;
        for (std::uint32_t block = 0; block < 3; ++block) {
            const std::string data =
                RandomBytes(4096, 1000 * static_cast<std::uint32_t>(round) + block);
            ASSERT_EQ(next.Echo(data), data) << "round " << round << ", block " << block;
        }
    }
    ExpectConnectionCount(0);
    EXPECT_EQ(Server().Log().Count("Critical Error"), 0u);
    ExpectStillServing();
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

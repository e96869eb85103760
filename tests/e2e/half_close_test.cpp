// A client that shuts its sending side down (as nc -N, socat or a piped file
// do) gets every byte of its echo back, in order, and then the end of the
// stream, not a reset.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "echo_stream.h"
#include "non_reader.h"
#include "server_fixture.h"
#include "tcp_client.h"

namespace e2e {
namespace {

using HalfCloseTest = ServingTest;

class HalfCloseSizeTest : public HalfCloseTest,
                          public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HalfCloseSizeTest, WholeEchoThenEndOfStream) {
    StreamPlan plan;
    plan.totalBytes = GetParam();
    plan.maxChunk = 16384;
    plan.seed = static_cast<std::uint32_t>(GetParam());
    plan.halfClose = true;
    const StreamResult result = RunEchoStreams({plan}, Scaled(Millis(60000))).front();
    EXPECT_TRUE(result.Ok()) << Summary(result);
    EXPECT_TRUE(result.endOfStream) << Summary(result);
    ExpectConnectionCount(0);
    EXPECT_EQ(Server().Log().Count("dwBytestransferred==0\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HalfCloseSizeTest,
                         ::testing::Values(1, 4096, std::size_t{1} << 20, std::size_t{16} << 20));

// Real clients we did not write, fed a file on standard input.
struct RealClient {
    const char* name;
    const char* command;  // reads in, writes out
    std::size_t bytes;
};

void PrintTo(const RealClient& client, std::ostream* out) {
    *out << client.name << " " << client.bytes;
}

class RealClientTest : public HalfCloseTest, public ::testing::WithParamInterface<RealClient> {
protected:
    void TearDown() override {
        if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
        HalfCloseTest::TearDown();
    }

    std::string m_dir;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(RealClientTest, FileComesBackWhole) {
    char dir[] = "/tmp/iocp-echo-half-close.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    m_dir = dir;
    const std::string data = RandomBytes(GetParam().bytes, 77);
    std::ofstream(m_dir + "/in", std::ios::binary) << data;
    const std::string command = "cd '" + m_dir + "' && timeout " +
                                std::to_string(Scaled(Millis(60000)).count() / 1000) + " " +
                                GetParam().command + " < in > out 2> err";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(m_dir + "/err");
    const std::string echoed = ReadFile(m_dir + "/out");
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data) << "the echo differs from the file";
    ExpectConnectionCount(0);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, RealClientTest,
    ::testing::Values(RealClient{"nc", "nc -N 127.0.0.1 15000", 65536},
                      RealClient{"nc", "nc -N 127.0.0.1 15000", 4 << 20},
                      RealClient{"socat", "socat -t 30 - TCP:127.0.0.1:15000", 65536},
                      RealClient{"socat", "socat -t 30 - TCP:127.0.0.1:15000", 4 << 20}),
    [](const ::testing::TestParamInfo<RealClient>& info) {
        return std::string(info.param.name) + "_" + std::to_string(info.param.bytes);
    });

// Clients that half-close and never read: one whose echo fits in the
// buffers between them, one that fills them. Neither holds up shutdown.
TEST_F(HalfCloseTest, NonReadersThatHalfCloseDoNotHoldUpShutdown) {
    NonReader small(1);
    NonReader large(2);
    ASSERT_TRUE(small.Connected() && large.Connected());
    ASSERT_TRUE(small.Push(16384));
    const auto end = Clock::now() + Scaled(Millis(10000));
    std::size_t last = 0;
    do {
        last = large.Sent();
        ASSERT_TRUE(large.Push(std::size_t{256} << 20));
        std::this_thread::sleep_for(Millis(200));
    } while (large.Sent() > last && Clock::now() < end);
    small.Client().ShutdownWrite();
    large.Client().ShutdownWrite();
    ASSERT_TRUE(Server().Log().WaitFor("dwBytestransferred==0\n", StartupTimeout()));
    ShutdownCleanly();
    // The small one's echo was complete before its end of stream.
    EXPECT_EQ(small.DrainAndCheck(Scaled(Millis(10000))), -1);
    EXPECT_EQ(small.Client().WaitEvent(Scaled(Millis(5000))), PeerEvent::kEof);
}

// The TCP state of the server's end of the connection from `clientPort`, as
// /proc/net/tcp shows it (hex, "08" is CLOSE_WAIT: the peer's FIN is in but
// the server has not closed), or "" once the server's end is gone.
std::string ServerSideState(std::uint16_t clientPort) {
    char want[64];
    std::snprintf(want, sizeof want, ":%04X %08X:%04X ", kEchoPort, 0x0100007Fu, clientPort);
    std::ifstream in("/proc/net/tcp");
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find(want);
        if (at != std::string::npos) return line.substr(at + std::strlen(want), 2);
    }
    return "";
}

enum class HalfClosedEnd { kClosed, kWaiting, kFinUnread };

// A client with a small window sends `bytes` without reading and half-closes.
// The server closes it at once (its echo fit in the buffers), waits for its
// last echo send (the end of stream read, that send outstanding), or has not
// read the end of stream at all (it stopped reading before it).
HalfClosedEnd HalfCloseWithoutReading(ServerProcess& server, TcpClient& client, std::size_t bytes) {
    const std::size_t seen = server.Log().Count("dwBytestransferred==0\n");
    if (!client.SendAll(RandomBytes(bytes, 9), Scaled(Millis(1000))))
        return HalfClosedEnd::kFinUnread;
    client.ShutdownWrite();
    if (!server.Log().WaitFor("dwBytestransferred==0\n", Scaled(Millis(1000)), seen + 1))
        return HalfClosedEnd::kFinUnread;
    std::this_thread::sleep_for(Millis(100));
    return ServerSideState(client.LocalPort()) == "08" ? HalfClosedEnd::kWaiting
                                                       : HalfClosedEnd::kClosed;
}

// The one case the time bound is for: the server has read the end of stream
// but its last echo send cannot complete, because the peer does not read.
// The sizes between an echo that fits and one that stops the server reading
// are searched for it. That peer then pauses longer than a bound counted in
// seconds would allow, and reads again: every byte comes back, then the end
// of the stream. (That a peer which never reads is closed in the end is shown
// on a driven clock in tests/server.)
TEST_F(HalfCloseTest, HalfClosedClientThatPausesReadingGetsEveryByteThenTheEnd) {
    std::vector<std::unique_ptr<TcpClient>> stuck;  // reset when the test ends
    std::size_t lo = 1, hi = 4096;                  // lo closed; hi not, once found
    std::unique_ptr<TcpClient> waiting;
    std::size_t waitingBytes = 0;
    for (int probes = 0; probes < 40 && !waiting && hi - lo > 64; ++probes) {
        const bool bGrowing = stuck.empty();
        const std::size_t bytes = bGrowing ? hi : lo + (hi - lo) / 2;
        auto client = std::make_unique<TcpClient>(kEchoPort, 2048);
        ASSERT_TRUE(client->Connected());
        switch (HalfCloseWithoutReading(Server(), *client, bytes)) {
            case HalfClosedEnd::kClosed:
                lo = bytes;
                if (bGrowing) hi *= 2;
                break;
            case HalfClosedEnd::kWaiting:
                waiting = std::move(client);
                waitingBytes = bytes;
                break;
            case HalfClosedEnd::kFinUnread:
                hi = bytes;
                stuck.push_back(std::move(client));
                break;
        }
    }
    ASSERT_TRUE(waiting) << "no size between " << lo << " and " << hi
                         << " left the server waiting on its last echo send";
    std::this_thread::sleep_for(Millis(7000));  // not scaled: the pause itself
    EXPECT_EQ(ServerSideState(waiting->LocalPort()), "08") << "closed during the pause";
    std::string echoed;
    PeerEvent event = PeerEvent::kData;
    while (event == PeerEvent::kData) event = waiting->WaitEvent(Scaled(Millis(10000)), &echoed);
    EXPECT_EQ(event, PeerEvent::kEof) << ToString(event);
    EXPECT_EQ(echoed.size(), waitingBytes);
    EXPECT_TRUE(echoed == RandomBytes(waitingBytes, 9)) << "the echo differs from what was sent";
    for (auto& client : stuck) client->Reset();
    ExpectConnectionCount(0);
}

// A reset in the middle of a stream still closes the client at once and
// abortively, and only it: a request outstanding fails, or the next post
// does.
TEST_F(HalfCloseTest, ResetMidStreamClosesAbortively) {
    NonReader writer(5);
    ASSERT_TRUE(writer.Connected());
    ASSERT_TRUE(writer.Push(1 << 20));
    writer.Client().Reset();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = Server().Log().Read();
            return log.find("Client Connection Close, Socket will Close.\n") != std::string::npos ||
                   log.find("Client will Close.\n") != std::string::npos;
        },
        StartupTimeout()))
        << Server().Log().Read();
    ExpectConnectionCount(0);
    EXPECT_EQ(Server().Log().Count("dwBytestransferred==0\n"), 0u);
    ExpectEchoes(Server(), "still serving");
}

}  // namespace
}  // namespace e2e

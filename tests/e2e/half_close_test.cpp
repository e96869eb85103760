// A client that shuts its sending side down (as nc -N, socat or a piped file
// do) gets every byte of its echo back, in order, and then the end of the
// stream, not a reset.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "echo_stream.h"
#include "non_reader.h"
#include "server_fixture.h"
#include "tcp_client.h"

namespace e2e {
namespace {

class HalfCloseTest : public ServerTest {
protected:
    void SetUp() override {
        Launch();
        StartServing();
    }
};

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

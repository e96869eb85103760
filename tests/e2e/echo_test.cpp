// The echo through the real program: blocks come back whole and in order,
// also when a client writes ahead of its echoes and reads slowly.

#include <gtest/gtest.h>

#include "echo_stream.h"
#include "server_fixture.h"
#include "tcp_client.h"

namespace e2e {
namespace {

class EchoTest : public ServingTest {
protected:
    void ExpectAllStreamsComplete(const std::vector<StreamPlan>& plans, Millis timeout) {
        const auto results = RunEchoStreams(plans, timeout);
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_TRUE(results[i].Ok()) << "stream " << i << ": " << Summary(results[i]);
    }
};

class BlockEchoTest : public EchoTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(BlockEchoTest, BlockComesBackExactlyAndNothingMore) {
    const std::size_t size = GetParam();
    TcpClient client;
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(Server().Log().WaitFor(ConnectedLine(client.LocalPort()), StartupTimeout()));
    const std::string block = RandomBytes(size, static_cast<std::uint32_t>(size));
    ASSERT_EQ(client.Echo(block), block);
    std::string extra;
    EXPECT_EQ(client.WaitEvent(Scaled(Millis(300)), &extra), PeerEvent::kTimeout)
        << extra.size() << " bytes more";
    // The same connection goes on echoing.
    EXPECT_EQ(client.Echo("next"), "next");
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockEchoTest, ::testing::Values(1, 3, 4096));

TEST_F(EchoTest, PipeliningClientGetsEveryByteInOrder) {
    StreamPlan plan;
    plan.totalBytes = 8 << 20;
    plan.maxChunk = 16384;
    plan.seed = 7;
    ExpectAllStreamsComplete({plan}, Scaled(Millis(60000)));
}

// A small receive buffer and a slow reader keep the server's echo send
// pending while the client's next block is already there; an echo that
// rewrites the send in flight corrupts or stalls this stream.
StreamPlan SlowReader(std::uint32_t seed, std::size_t total) {
    StreamPlan plan;
    plan.totalBytes = total;
    plan.maxChunk = 6000;
    plan.seed = seed;
    plan.rcvbuf = 4096;
    plan.readChunk = 1500;
    plan.readPause = Millis(1);
    return plan;
}

TEST_F(EchoTest, SlowReaderWithSmallBufferGetsEveryByteInOrder) {
    ExpectAllStreamsComplete({SlowReader(11, 2 << 20)}, Scaled(Millis(120000)));
}

TEST_F(EchoTest, ManyConcurrentPipeliningClients) {
    std::vector<StreamPlan> plans;
    for (std::uint32_t i = 0; i < 48; ++i) {
        if (i % 2) {
            plans.push_back(SlowReader(100 + i, 192 << 10));
        } else {
            StreamPlan plan;
            plan.totalBytes = 1 << 20;
            plan.seed = 100 + i;
            plans.push_back(plan);
        }
    }
    ExpectAllStreamsComplete(plans, Scaled(Millis(120000)));
    ExpectConnectionCount(0);
}

}  // namespace
}  // namespace e2e

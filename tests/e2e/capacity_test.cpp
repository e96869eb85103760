// The server holds records for 3000 clients at a time: the 3001st is turned
// away, and records come back when clients leave.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "metrics.h"
#include "server_fixture.h"
#include "status_page.h"
#include "tcp_client.h"

namespace e2e {
namespace {

constexpr int kCapacity = 3000;
constexpr const char* kRefusedMetric = "iocp_echo_connections_refused_total";
using Clients = std::vector<std::unique_ptr<TcpClient>>;

// Enough descriptors for the clients of this test beside the usual ones.
bool RaiseOwnDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < wanted) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

::testing::AssertionResult ConnectMore(Clients& clients, int count) {
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<TcpClient>();
        if (!client->Connected())
            return ::testing::AssertionFailure() << "connect failed after " << clients.size();
        clients.push_back(std::move(client));
    }
    return ::testing::AssertionSuccess();
}

// Every client sends its own text first, then every client reads it back,
// so that all of them have a request in the server at once.
::testing::AssertionResult EchoOnAll(Clients& clients, const std::string& tag) {
    for (std::size_t i = 0; i < clients.size(); ++i)
        if (!clients[i]->SendAll(tag + std::to_string(i)))
            return ::testing::AssertionFailure() << "send failed on client " << i;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string expected = tag + std::to_string(i);
        const std::string got = clients[i]->Receive(expected.size());
        if (got != expected)
            return ::testing::AssertionFailure()
                   << "client " << i << " of " << clients.size() << " got [" << got << "]";
    }
    return ::testing::AssertionSuccess();
}

class CapacityTest : public ServerTest {
protected:
    void SetUp() override {
        if (!RaiseOwnDescriptorLimit(2 * kCapacity + 256))
            GTEST_SKIP() << "the hard descriptor limit is too low for " << kCapacity << " clients";
        // The common soft limit of a service; the program must raise its own.
        ServerOptions options;
        options.nofileSoftLimit = 1024;
        Launch(options);
        StartServing();
    }

    // The connection beyond capacity: logged, refused its records, closed.
    void ExpectTurnedAway() {
        const std::size_t refusalsBefore =
            Server().Log().Count("Socket Context Allocation Error\n");
        const auto refusedMetricBefore = FetchMetric(Server().StatusPort(), kRefusedMetric);
        ASSERT_TRUE(refusedMetricBefore);
        TcpClient extra;
        ASSERT_TRUE(extra.Connected());
        const std::string refusal =
            ConnectedLine(extra.LocalPort()) + "Socket Context Allocation Error\n";
        EXPECT_TRUE(Server().Log().WaitFor(refusal, StartupTimeout())) << "no refusal logged";
        const PeerEvent event = extra.WaitEvent(StartupTimeout());
        EXPECT_TRUE(event == PeerEvent::kEof || event == PeerEvent::kReset) << ToString(event);
        EXPECT_EQ(Server().Log().Count("Socket Context Allocation Error\n"), refusalsBefore + 1);
        // The status page's metrics count it as refused, not as served.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return FetchMetric(Server().StatusPort(), kRefusedMetric) ==
                       *refusedMetricBefore + 1;
            },
            CountTimeout()));
        EXPECT_EQ(FetchMetric(Server().StatusPort(), "iocp_echo_connections"), kCapacity);
    }
};

TEST_F(CapacityTest, ThreeThousandServedTheNextTurnedAwayAndRecordsComeBack) {
    Clients clients;
    ASSERT_TRUE(ConnectMore(clients, kCapacity));
    ASSERT_TRUE(EchoOnAll(clients, "a"));
    ExpectConnectionCount(kCapacity);

    ExpectTurnedAway();
    EXPECT_TRUE(EchoOnAll(clients, "b"));
    ExpectConnectionCount(kCapacity);

    // One leaves: its records serve a newcomer, and then the pool is full again.
    clients.front()->Close();
    clients.erase(clients.begin());
    ExpectConnectionCount(kCapacity - 1);
    ASSERT_TRUE(ConnectMore(clients, 1));
    EXPECT_TRUE(EchoOnAll(clients, "c"));
    ExpectConnectionCount(kCapacity);
    ExpectTurnedAway();

    // All leave: no record is lost, so a full set of new clients fits.
    clients.clear();
    ExpectConnectionCount(0);
    ASSERT_TRUE(ConnectMore(clients, kCapacity));
    EXPECT_TRUE(EchoOnAll(clients, "d"));
    ExpectConnectionCount(kCapacity);
    EXPECT_EQ(Server().Log().Count("Socket Context Allocation Error\n"), 2u);
    clients.clear();
    ExpectConnectionCount(0);
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

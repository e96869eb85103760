// The layer's traffic totals (POSIX layer only): bytes of completed
// overlapped requests, and accepted connections told apart by whether they
// were served (associated with a port) before they were closed.
#include "loopback.h"

#include "net/traffic_counters.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

using pal::net::traffic::read;
using pal::net::traffic::totals;

// The totals cover the whole process and keep what earlier tests added, so each test compares two
// readings and never an absolute value.
class TrafficCounters : public WinsockTest {};

// On success CreateIoCompletionPort returns the port it was given, and on failure NULL, so
// comparing handles is the whole check. The key 2 is not looked at by these tests.
bool Associate(SOCKET s, HANDLE hPort) {
    return CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), hPort, 2, 0) == hPort;
}

TEST_F(TrafficCounters, AcceptedSocketsCountAsServedOnceAssociatedAndAsRefusedIfClosedBefore) {
    // nServedMeanwhile is the rise of nConnections while the connection is open, and qwRefused the
    // rise of that total once it is closed. An accepted socket shows up in one or the other, so
    // each row has a single 1.
    struct Case {
        const char* pszWhat;
        std::function<void(Connection&, HANDLE)> fnBeforeClose;
        std::int64_t nServedMeanwhile;
        std::uint64_t qwRefused;
    };
    // The last row shows that only the accepted end matters: associating the connecting socket
    // leaves the connection refused.
    const Case cases[] = {
        {"accepted, closed without a port", [](Connection&, HANDLE) {}, 0, 1},
        {"accepted and associated",
         [](Connection& c, HANDLE h) { ASSERT_TRUE(Associate(c.server, h)); }, 1, 0},
        {"only the connecting side associated",
         [](Connection& c, HANDLE h) { ASSERT_TRUE(Associate(c.client, h)); }, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        Port port;
        const totals before = read();
        {
            Connection conn;
            // An ASSERT that fails inside the function leaves only that function, so the checks
            // below still run.
            c.fnBeforeClose(conn, port.h);
            const totals open = read();
            EXPECT_EQ(open.qwAccepted, before.qwAccepted + 1);
            EXPECT_EQ(open.nConnections, before.nConnections + c.nServedMeanwhile);
        }
        // The end of the scope has closed both sockets. In the associated case nConnections has
        // gone up by 1 and back, and qwRefused has not moved.
        const totals after = read();
        EXPECT_EQ(after.nConnections, before.nConnections);
        EXPECT_EQ(after.qwRefused, before.qwRefused + c.qwRefused);
    }
}

// A listener is closed without a port as well, but it was never accepted, so it must not pass for
// a refused connection.
TEST_F(TrafficCounters, ClosingAListenerCountsNothing) {
    const totals before = read();
    u_short wPort = 0;
    const SOCKET listener = Listen(&wPort);
    ASSERT_EQ(closesocket(listener), 0);
    const totals after = read();
    EXPECT_EQ(after.qwAccepted, before.qwAccepted);
    EXPECT_EQ(after.qwRefused, before.qwRefused);
}

// Each direction has one overlapped and one blocking call: 3 bytes go in and 5 go out through the
// port, while the client uses plain send and recv. If the blocking calls counted too, both totals
// would rise by 8.
TEST_F(TrafficCounters, CompletedOverlappedBytesAreCountedBlockingOnesAreNot) {
    Connection conn;
    Port port;
    ASSERT_TRUE(Associate(conn.server, port.h));
    const totals before = read();
    ASSERT_EQ(send(conn.client, "abc", 3, 0), 3);
    char buf[16];
    OVERLAPPED ovRecv{}, ovSend{};
    ASSERT_TRUE(PostReceiveInto(conn.server, buf, sizeof buf, &ovRecv));
    Dequeued got = Dequeue(port.h);
    ASSERT_TRUE(got.bOk);
    ASSERT_EQ(got.dwBytes, 3u);
    WSABUF five{5, const_cast<char*>("hello")};
    DWORD dwSent = 0;
    const int nRet = WSASend(conn.server, &five, 1, &dwSent, 0, &ovSend, NULL);
    // A send that finishes at once still queues its packet, so both results lead to the same
    // Dequeue.
    ASSERT_TRUE(nRet == 0 || WSAGetLastError() == WSA_IO_PENDING);
    got = Dequeue(port.h);
    ASSERT_TRUE(got.bOk);
    ASSERT_EQ(got.dwBytes, 5u);
    ASSERT_EQ(recv(conn.client, buf, sizeof buf, 0), 5);
    const totals after = read();
    EXPECT_EQ(after.qwReceivedBytes, before.qwReceivedBytes + 3);
    EXPECT_EQ(after.qwSentBytes, before.qwSentBytes + 5);
}

}  // namespace

namespace {

// More threads count at once than there are lines of their own (later ones
// share a line): every byte is in the totals, none counted twice.
TEST(TrafficCountersNoFixture, ManyThreadsCountingAtOnceLoseNothing) {
    // Each thread adds 3 and 5 bytes 500000 times, so the totals must rise by exactly 288,000,000
    // received and 480,000,000 sent. The unequal sizes also show up a mix-up of the two
    // directions.
    constexpr int kThreads = 192;
    constexpr std::uint32_t kCounts = 500000;
    const totals before = read();
    std::atomic<int> nReady{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&nReady] {
            // All at once, so that threads sharing a line overlap.
            nReady.fetch_add(1);
            while (nReady.load() < kThreads) std::this_thread::yield();
            for (std::uint32_t n = 0; n < kCounts; ++n) {
                pal::net::traffic::count_received(3);
                pal::net::traffic::count_sent(5);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Read only after every join, when no count can still be under way.
    const totals after = read();
    EXPECT_EQ(after.qwReceivedBytes - before.qwReceivedBytes, 3ull * kThreads * kCounts);
    EXPECT_EQ(after.qwSentBytes - before.qwSentBytes, 5ull * kThreads * kCounts);
}

}  // namespace

// A waiter that leaves the port lets go of the sockets it watched; the
// waiters that stay must take them on, and their own waits must still end.
// With a concurrency value of 2 two waiters each watch part of the sockets
// (one shard each on POSIX), so the one that times out first hands its part
// to the one still waiting.
#include "loopback.h"

#include <atomic>
#include <chrono>

namespace {

constexpr ULONG_PTR kQuitKey = 1;
constexpr DWORD kStayerWaitMs = 1500;
constexpr DWORD kLeaverWaitMs = 200;

class Handover : public WinsockTest {};

TEST_F(Handover, WaiterThatStaysTimesOutOnTimeAndServesEverySocket) {
    Port port(2);
    Connection conns[2];
    OVERLAPPED ov[2];
    char buf[2][16];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conns[i].server), port.h,
                                         static_cast<ULONG_PTR>(10 + i), 0),
                  port.h);
        ASSERT_TRUE(PostReceiveInto(conns[i].server, buf[i], sizeof buf[i], &ov[i]));
    }

    std::atomic<bool> bTimedOut{false};
    std::atomic<int> nReceived{0};
    Thread stayer([&] {
        const Dequeued first = Dequeue(port.h, kStayerWaitMs);
        bTimedOut = !first.bOk && first.pOverlapped == NULL && first.dwError == WAIT_TIMEOUT;
        for (;;) {
            const Dequeued d = Dequeue(port.h, kSoonMs);
            if (!d.bOk || d.key == kQuitKey) return;
            if (d.dwBytes == 1) nReceived.fetch_add(1);
        }
    });
    Sleep(50);
    Thread leaver([&] {
        const Dequeued d = Dequeue(port.h, kLeaverWaitMs);
        EXPECT_FALSE(d.bOk);
        EXPECT_EQ(d.dwError, static_cast<DWORD>(WAIT_TIMEOUT));
    });
    ASSERT_TRUE(leaver.Join());

    const DWORD dwStart = GetTickCount();
    while (!bTimedOut.load() && GetTickCount() - dwStart < kSoonMs) Sleep(5);
    EXPECT_TRUE(bTimedOut.load()) << "the staying waiter's own wait did not end";
    for (int i = 0; i < 2; ++i) ASSERT_EQ(send(conns[i].client, "x", 1, 0), 1);
    while (nReceived.load() < 2 && GetTickCount() - dwStart < 2 * kSoonMs) Sleep(5);
    EXPECT_EQ(nReceived.load(), 2) << "a socket the leaving waiter watched went unserved";

    // Two: if the first wait never ended, it takes one.
    for (int i = 0; i < 2; ++i) PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL);
    ASSERT_TRUE(stayer.Join());
}

// A waiter that times out frees its shard and wakes a parked one for it; if
// that one's own wait ends at the same moment, it must pass the shard on to
// a waiter that stays, not leave the shard with no one to watch it. The
// second waiter's wait is made to end at a sweep of points around the first
// one's end.
TEST_F(Handover, FreedShardReachesAStayingWaiterWhenTheOneWokenForItTimesOut) {
    using steady = std::chrono::steady_clock;
    constexpr DWORD kOwnerWaitMs = 30, kParkAfterMs = 5;
    int nUnserved = 0;
    for (int nOffsetUs = -2000; nOffsetUs <= 2000; nOffsetUs += 50) {
        Port port(1);
        Connection conn;
        OVERLAPPED ov{};
        char buf[16];
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conn.server), port.h, 10, 0),
                  port.h);
        ASSERT_TRUE(PostReceiveInto(conn.server, buf, sizeof buf, &ov));
        std::atomic<int> nReceived{0};
        // The owner takes the shard, the stayer parks under the second one.
        const steady::time_point ownerStart = steady::now();
        Thread owner([&] { Dequeue(port.h, kOwnerWaitMs); });
        Sleep(2);
        Thread stayer([&] {
            for (;;) {
                const Dequeued d = Dequeue(port.h, INFINITE);
                if (!d.bOk || d.key == kQuitKey) return;
                nReceived.fetch_add(1);
            }
        });
        Thread second([&] {
            const steady::time_point start = ownerStart +
                                              std::chrono::milliseconds(kParkAfterMs) +
                                              std::chrono::microseconds(nOffsetUs);
            while (steady::now() < start) {
            }
            Dequeue(port.h, kOwnerWaitMs - kParkAfterMs);
        });
        ASSERT_TRUE(owner.Join());
        ASSERT_TRUE(second.Join());
        ASSERT_EQ(send(conn.client, "x", 1, 0), 1);
        const DWORD dwStart = GetTickCount();
        while (nReceived.load() == 0 && GetTickCount() - dwStart < kSoonMs / 2) Sleep(1);
        nUnserved += nReceived.load() == 0;
        PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL);
        ASSERT_TRUE(stayer.Join());
    }
    EXPECT_EQ(nUnserved, 0) << "rounds in which the socket went unserved";
}

}  // namespace

// A waiter that leaves the port lets go of the sockets it watched; the
// waiters that stay must take them on, and their own waits must still end.
// With a concurrency value of 2 two waiters each watch part of the sockets
// (one shard each on POSIX), so the one that times out first hands its part
// to the one still waiting.
#include "loopback.h"

#include <atomic>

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

}  // namespace

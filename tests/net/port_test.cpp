// The completion port's queue: posted packets, time-outs, many waiters,
// quit packets and bad handles.
#include "loopback.h"
#include "under_wine.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Marks a packet that tells a waiter to end; the ordinary packets below use other keys, such as 2.
constexpr ULONG_PTR kQuitKey = 1;

// Needs no Winsock start-up, as only the port is used. The first packet has a NULL OVERLAPPED and
// yet must dequeue as a success: the result, not the pointer, tells it from a time-out. The
// packets must also come back in the order posted.
TEST(Port, PostedPacketComesBackExactlyAsPosted) {
    Port port;
    OVERLAPPED ov{};
    ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 77, 0x1234, &ov));
    Dequeued quit = Dequeue(port.h);
    EXPECT_TRUE(quit.bOk);
    EXPECT_EQ(quit.key, kQuitKey);
    EXPECT_EQ(quit.dwBytes, 0u);
    EXPECT_EQ(quit.pOverlapped, static_cast<LPOVERLAPPED>(NULL));
    Dequeued other = Dequeue(port.h);
    EXPECT_TRUE(other.bOk);
    EXPECT_EQ(other.key, 0x1234u);
    EXPECT_EQ(other.dwBytes, 77u);
    EXPECT_EQ(other.pOverlapped, &ov);
}

TEST(Port, EmptyPortTimesOutWithNullOverlapped) {
    Port port;
    // A wait of 0 only polls; 50 really blocks.
    for (DWORD dwWait : {0u, 50u}) {
        const DWORD dwStart = GetTickCount();
        Dequeued d = Dequeue(port.h, dwWait);
        EXPECT_FALSE(d.bOk);
        EXPECT_EQ(d.pOverlapped, static_cast<LPOVERLAPPED>(NULL));
        EXPECT_EQ(d.dwError, static_cast<DWORD>(WAIT_TIMEOUT));
        // With a wait of 50, a measured 34 ms still passes, since 34 + 16 = 50, while 33 fails.
        // The unsigned subtraction stays right if the tick count wraps between the two reads.
        EXPECT_GE(GetTickCount() - dwStart + 16, dwWait);  // the tick may be coarse
    }
}

// Every packet reaches exactly one of many waiters, on ports of a few
// concurrency values (1 leaves most waiters parked, 0 means per processor).
class ManyWaiters : public ::testing::TestWithParam<DWORD> {};

// Each packet carries its index in the byte count, and the waiter that gets it raises the counter
// at that index. A lost packet leaves 0 there and one delivered twice leaves 2.
TEST_P(ManyWaiters, EveryPacketReachesExactlyOneWaiter) {
    constexpr int kThreads = 8;
    constexpr int kPackets = 20000;
    Port port(GetParam());
    // Sized once and never resized, because atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> seen(kPackets);
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int t = 0; t < kThreads; ++t) {
        waiters.push_back(std::make_unique<Thread>([&] {
            for (;;) {
                Dequeued d = Dequeue(port.h);
                // Tested before counting: a quit packet carries byte count 0 and would otherwise
                // be counted as packet 0.
                if (!d.bOk || d.key == kQuitKey) return;
                seen[d.dwBytes].fetch_add(1);
            }
        }));
    }
    for (DWORD i = 0; i < kPackets; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port.h, i, 2, NULL));
    // Posted after all the numbered packets, one per thread, since a waiter stops at the first
    // quit packet it takes.
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL));
    // The counters are final only once every waiter has ended.
    for (auto& pWaiter : waiters) ASSERT_TRUE(pWaiter->Join());
    int nWrong = 0;
    for (auto& nSeen : seen) nWrong += nSeen.load() != 1;
    EXPECT_EQ(nWrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Concurrency, ManyWaiters, ::testing::Values(0u, 1u, 2u));

// One waiter on a port of many units waits on all of them at once; a
// post made while it goes back to its wait must wake it, not lie in the
// queue until the wait ends.
TEST(Port, LoneWaiterOfManyUnitsWakesForEveryPost) {
    constexpr DWORD kRounds = 3000;
    constexpr DWORD kLateMs = kSoonMs / 2;
    Port port(64);
    std::atomic<DWORD> nTaken{0};
    Thread waiter([&] {
        for (;;) {
            Dequeued d = Dequeue(port.h, INFINITE);
            if (!d.bOk || d.key == kQuitKey) return;
            nTaken.fetch_add(1, std::memory_order_release);
        }
    });
    DWORD nLate = kRounds;
    for (DWORD i = 0; i < kRounds && nLate == kRounds; ++i) {
        // Posts land at every point of the waiter's way back into its wait.
        for (volatile DWORD k = 0; k < i % 64 * 50; k = k + 1) {
        }
        ASSERT_TRUE(PostQueuedCompletionStatus(port.h, i, 2, NULL));
        const DWORD dwStart = GetTickCount();
        while (nTaken.load(std::memory_order_acquire) == i && nLate == kRounds) {
            if (GetTickCount() - dwStart > kLateMs) nLate = i;
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL));
    ASSERT_TRUE(waiter.Join());
    EXPECT_EQ(nLate, kRounds) << "post " << nLate << " was still queued after " << kLateMs << " ms";
}

// Each quit packet ends one waiter: with two packets for three waiters,
// exactly one goes on waiting until a third comes.
TEST(Port, EachQuitPacketEndsExactlyOneWaiter) {
    Port port;
    std::atomic<int> nEnded{0};
    std::vector<std::unique_ptr<Thread>> waiters;
    for (int t = 0; t < 3; ++t) {
        waiters.push_back(std::make_unique<Thread>([&] {
            // The wait has no limit, so a waiter can end only through a packet and never by timing
            // out, which would spoil the count.
            Dequeued d = Dequeue(port.h, INFINITE);
            EXPECT_TRUE(d.bOk);
            EXPECT_EQ(d.key, kQuitKey);
            nEnded.fetch_add(1);
        }));
    }
    Sleep(100);  // let them all wait
    ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL));
    ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL));
    const DWORD dwStart = GetTickCount();
    while (nEnded.load() < 2 && GetTickCount() - dwStart < kSoonMs) Sleep(1);
    // The loop above stops as soon as two have ended; this pause gives a third, wrongly woken
    // waiter time to show up in the count.
    Sleep(200);
    EXPECT_EQ(nEnded.load(), 2);
    // Frees the last waiter, which would otherwise wait forever and make its Join fail.
    ASSERT_TRUE(PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL));
    for (auto& pWaiter : waiters) ASSERT_TRUE(pWaiter->Join());
    EXPECT_EQ(nEnded.load(), 3);
}

TEST(Port, ClosingThePortEndsItsWaiters) {
    SKIP_UNDER_WINE("closing the port does not wake the threads waiting on it");
    // A bare handle instead of a Port, because the test closes it itself and Port's destructor
    // would close it again.
    HANDLE hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    ASSERT_NE(hPort, static_cast<HANDLE>(NULL));
    Dequeued d{};
    Thread waiter([&] { d = Dequeue(hPort, INFINITE); });
    Sleep(100);
    ASSERT_TRUE(CloseHandle(hPort));
    ASSERT_TRUE(waiter.Join());
    EXPECT_FALSE(d.bOk);
    EXPECT_EQ(d.pOverlapped, static_cast<LPOVERLAPPED>(NULL));
    // This error tells a port closed during the wait from a time-out, which also gives FALSE and a
    // NULL OVERLAPPED.
    EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_ABANDONED_WAIT_0));
}

TEST(Port, HandlesThatAreNoPortFail) {
    HANDLE hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    // Closed after the event was made, and no handle is created afterwards, so its value is not
    // given to a new object while the loop uses it.
    HANDLE hClosed = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 0);
    CloseHandle(hClosed);
    for (HANDLE hNoPort : {static_cast<HANDLE>(NULL), hEvent, hClosed}) {
        // With a wait of 0, a handle taken for a port by mistake shows up as a time-out at once
        // instead of hanging the test.
        Dequeued d = Dequeue(hNoPort, 0);
        EXPECT_FALSE(d.bOk);
        EXPECT_EQ(d.pOverlapped, static_cast<LPOVERLAPPED>(NULL));
        EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // Clears the same error left by the dequeue, so the check below can only see what the post
        // itself set.
        SetLastError(0);
        EXPECT_FALSE(PostQueuedCompletionStatus(hNoPort, 0, 2, NULL));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    CloseHandle(hEvent);
}

}  // namespace

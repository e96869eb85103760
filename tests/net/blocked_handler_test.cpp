// A handler that blocks (in a wait, as on a contended lock) holds back no
// other socket: Windows lets another thread run when a running one waits.
// Both connections' data is there before the workers start, so the thread
// that blocks may already hold the other packet; that packet, and new data
// on the other connection, must still be handled while it waits.
#include "loopback.h"

#include <atomic>
#include <memory>
#include <vector>

namespace {

constexpr ULONG_PTR kQuitKey = 1;

struct Receiver {
    SOCKET s = INVALID_SOCKET;
    OVERLAPPED ov{};
    char buf[64];
    std::atomic<int> nHandled{0};

    bool Receive() { return PostReceiveInto(s, buf, sizeof buf, &ov); }
};

// Whether the count reaches nAtLeast within kSoonMs.
bool WaitForCount(const std::atomic<int>& n, int nAtLeast) {
    const DWORD dwStart = GetTickCount();
    while (n.load() < nAtLeast) {
        if (GetTickCount() - dwStart > kSoonMs) return false;
        Sleep(1);
    }
    return true;
}

class BlockedHandler : public WinsockTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(BlockedHandler, HoldsBackNoOtherSocket) {
    constexpr int kWorkers = 4;
    Port port(GetParam());
    Connection conns[2];
    Receiver receivers[2];
    for (int i = 0; i < 2; ++i) {
        receivers[i].s = conns[i].server;
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conns[i].server), port.h,
                                         reinterpret_cast<ULONG_PTR>(&receivers[i]), 0),
                  port.h);
        ASSERT_TRUE(receivers[i].Receive());
        ASSERT_EQ(send(conns[i].client, "x", 1, 0), 1);
    }
    HANDLE hRelease = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<int> nBlocked{0}, nFaults{0};
    std::atomic<Receiver*> pBlocked{nullptr};
    std::vector<std::unique_ptr<Thread>> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.push_back(std::make_unique<Thread>([&] {
            for (;;) {
                Dequeued d = Dequeue(port.h, INFINITE);
                if (d.bOk && d.key == kQuitKey) return;
                auto* pReceiver = reinterpret_cast<Receiver*>(d.key);
                if (!d.bOk || d.dwBytes == 0) nFaults.fetch_add(1);
                Receiver* pNone = nullptr;
                if (pBlocked.compare_exchange_strong(pNone, pReceiver)) {
                    nBlocked.fetch_add(1);
                    if (WaitForSingleObject(hRelease, kSoonMs) != WAIT_OBJECT_0) {
                        nFaults.fetch_add(1);
                    }
                    continue;
                }
                if (!pReceiver->Receive()) nFaults.fetch_add(1);
                pReceiver->nHandled.fetch_add(1);
            }
        }));
    }
    ASSERT_TRUE(WaitForCount(nBlocked, 1));
    Receiver& other = pBlocked.load() == &receivers[0] ? receivers[1] : receivers[0];
    const int nOther = &other == &receivers[0] ? 0 : 1;
    EXPECT_TRUE(WaitForCount(other.nHandled, 1)) << "the packet that came with the blocked one";
    ASSERT_EQ(send(conns[nOther].client, "y", 1, 0), 1);
    EXPECT_TRUE(WaitForCount(other.nHandled, 2)) << "new data on the other socket";
    SetEvent(hRelease);
    for (int t = 0; t < kWorkers; ++t) PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL);
    for (auto& pWorker : workers) ASSERT_TRUE(pWorker->Join());
    CloseHandle(hRelease);
    EXPECT_EQ(nFaults.load(), 0);
}

// More threads than the concurrency value, as the server has: with 1 the
// blocked thread polled the only shard.
INSTANTIATE_TEST_SUITE_P(Concurrency, BlockedHandler, ::testing::Values(1u, 2u));

}  // namespace

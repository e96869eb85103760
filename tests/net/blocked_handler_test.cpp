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
    std::atomic<bool> bPosted{false};  // a receive into ov and buf is under way

    bool Receive() {
        bPosted.store(true);
        if (PostReceiveInto(s, buf, sizeof buf, &ov)) return true;
        bPosted.store(false);
        return false;
    }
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

// Ends the receives still under way once no worker runs: the clients close, so
// each such receive completes with end of stream, and its packet is taken
// here; no request then refers to the receivers when the test's locals go.
void EndReceives(Connection (&conns)[2], Receiver (&receivers)[2], HANDLE hPort) {
    for (Connection& conn : conns) {
        closesocket(conn.client);
        conn.client = INVALID_SOCKET;
    }
    while (receivers[0].bPosted.load() || receivers[1].bPosted.load()) {
        const Dequeued d = Dequeue(hPort);
        if (d.pOverlapped == NULL) {
            ADD_FAILURE() << "a receive still under way did not complete when its peer closed";
            return;
        }
        reinterpret_cast<Receiver*>(d.key)->bPosted.store(false);
    }
}

class BlockedHandler : public WinsockTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(BlockedHandler, HoldsBackNoOtherSocket) {
    constexpr int kWorkers = 4;
    Port port(GetParam());
    // Declared first so that the sockets close while the receive buffers still exist.
    Receiver receivers[2];
    Connection conns[2];
    for (int i = 0; i < 2; ++i) {
        receivers[i].s = conns[i].server;
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conns[i].server), port.h,
                                         reinterpret_cast<ULONG_PTR>(&receivers[i]), 0),
                  port.h);
        ASSERT_TRUE(receivers[i].Receive());
        ASSERT_EQ(send(conns[i].client, "x", 1, 0), 1);
    }
    // From here on the workers use these locals: no fatal assertion until they have ended.
    HANDLE hRelease = CreateEventA(NULL, TRUE, FALSE, NULL);
    std::atomic<int> nBlocked{0}, nFaults{0};
    std::atomic<Receiver*> pBlocked{nullptr};
    std::vector<std::unique_ptr<Thread>> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.push_back(std::make_unique<Thread>([&] {
            for (;;) {
                const Dequeued d = Dequeue(port.h, INFINITE);
                // FALSE with no OVERLAPPED: nothing was dequeued, key and bytes mean nothing.
                if (!d.bOk && d.pOverlapped == NULL) {
                    nFaults.fetch_add(1);
                    return;
                }
                if (d.key == kQuitKey) return;
                auto* pReceiver = reinterpret_cast<Receiver*>(d.key);
                pReceiver->bPosted.store(false);
                if (!d.bOk || d.dwBytes == 0) nFaults.fetch_add(1);
                Receiver* pNone = nullptr;
                if (pBlocked.compare_exchange_strong(pNone, pReceiver)) {
                    nBlocked.fetch_add(1);
                    // Released once the main thread's checks are done: allow for all of them.
                    if (WaitForSingleObject(hRelease, 3 * kSoonMs) != WAIT_OBJECT_0) {
                        nFaults.fetch_add(1);
                    }
                    continue;
                }
                if (!pReceiver->Receive()) nFaults.fetch_add(1);
                pReceiver->nHandled.fetch_add(1);
            }
        }));
    }
    const bool bBlocked = WaitForCount(nBlocked, 1);
    EXPECT_TRUE(bBlocked) << "no worker took a packet";
    if (bBlocked) {
        Receiver& other = pBlocked.load() == &receivers[0] ? receivers[1] : receivers[0];
        const int nOther = &other == &receivers[0] ? 0 : 1;
        EXPECT_TRUE(WaitForCount(other.nHandled, 1)) << "the packet that came with the blocked one";
        EXPECT_EQ(send(conns[nOther].client, "y", 1, 0), 1);
        EXPECT_TRUE(WaitForCount(other.nHandled, 2)) << "new data on the other socket";
    }
    SetEvent(hRelease);
    for (int t = 0; t < kWorkers; ++t) PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL);
    bool bAllEnded = true;
    for (auto& pWorker : workers) bAllEnded = pWorker->Join() && bAllEnded;
    EXPECT_TRUE(bAllEnded) << "a worker did not end";
    workers.clear();  // a worker still running stops the test here, before its locals go
    EndReceives(conns, receivers, port.h);
    CloseHandle(hRelease);
    EXPECT_EQ(nFaults.load(), 0);
}

// More threads than the concurrency value, as the server has: with 1 the
// blocked thread polled the only shard.
INSTANTIATE_TEST_SUITE_P(Concurrency, BlockedHandler, ::testing::Values(1u, 2u));

}  // namespace

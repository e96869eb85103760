// The port's backends at their edges: a completion queue far smaller than
// what completes at once, closesocket with a receive still in the kernel or
// not yet given to it, and what the peer sees of it; the owners' receives
// held back or not, and the trials that choose between the two. POSIX layer
// only: they reach the layer's ring sizes, its hold trials and the
// descriptors behind SOCKET values.
#include "loopback.h"
#include "net/port/hold_trials.h"
#include "net/port/uring_backend.h"
#include "net/socket_table.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

class Backend : public WinsockTest {};

int DescriptorOf(SOCKET s) {
    return pal::net::table::find(static_cast<pal::net::socket_id>(s))->fd;
}

// The kernel keeps what the queue cannot hold and hands it over as the
// harvests make room; every receive completes once, with its own bytes.
TEST_F(Backend, CompletionsBeyondTheRingsRoomAreAllDelivered) {
    const char* pszBackend = std::getenv("IOCP_ECHO_PORT_BACKEND");
    if (pszBackend != nullptr && std::strcmp(pszBackend, "epoll") == 0) {
        GTEST_SKIP() << "epoll has no completion queue";
    }
    constexpr int kConnections = 64;
    const pal::net::ring_sizes before = pal::net::g_ringSizes;
    pal::net::g_ringSizes = {2, 4};
    Port port(1);
    pal::net::g_ringSizes = before;
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<OVERLAPPED> ovs(kConnections);
    std::vector<char> bufs(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<Connection>());
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conns[i]->server), port.h,
                                         static_cast<ULONG_PTR>(i + 2), 0),
                  port.h);
        ASSERT_TRUE(PostReceiveInto(conns[i]->server, &bufs[i], 1, &ovs[i]));
    }
    for (int i = 0; i < kConnections; ++i) {
        const char c = static_cast<char>('A' + i % 26);
        ASSERT_EQ(send(conns[i]->client, &c, 1, 0), 1);
    }
    std::set<ULONG_PTR> seen;
    for (int n = 0; n < kConnections; ++n) {
        Dequeued d = Dequeue(port.h);
        ASSERT_TRUE(d.bOk) << d.dwError << " after " << n;
        const int i = static_cast<int>(d.key) - 2;
        ASSERT_GE(i, 0);
        ASSERT_LT(i, kConnections);
        EXPECT_EQ(d.pOverlapped, &ovs[i]);
        EXPECT_EQ(d.dwBytes, 1u);
        EXPECT_EQ(bufs[i], static_cast<char>('A' + i % 26));
        EXPECT_TRUE(seen.insert(d.key).second) << "twice: " << i;
    }
    Dequeued none = Dequeue(port.h, 50);
    EXPECT_FALSE(none.bOk);
    EXPECT_EQ(none.pOverlapped, nullptr);
}

// The aborted receive's packet is queued before its descriptor number can
// serve another socket, and nothing is written into its buffer after it.
TEST_F(Backend, ClosedSocketsDescriptorIsFreedOnlyOnceItsRequestHasEnded) {
    Connection conn;
    Port port;
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conn.server), port.h, 7, 0), port.h);
    char buf[64];
    std::memset(buf, '.', sizeof buf);
    OVERLAPPED ov;
    ASSERT_TRUE(PostReceiveInto(conn.server, buf, sizeof buf, &ov));
    const int fdOld = DescriptorOf(conn.server);
    ASSERT_EQ(closesocket(conn.server), 0);
    conn.server = INVALID_SOCKET;
    const bool bStillOpen = fcntl(fdOld, F_GETFD) != -1;
    if (!bStillOpen) {
        // Freed at once: the packet must be queued already.
        Dequeued d = Dequeue(port.h, 0);
        EXPECT_EQ(d.pOverlapped, &ov);
        EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    } else {
        Dequeued d = Dequeue(port.h);
        EXPECT_FALSE(d.bOk);
        EXPECT_EQ(d.pOverlapped, &ov);
        EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(fcntl(fdOld, F_GETFD), -1) << "the descriptor outlived its last request";
    }
    const char late[] = "late";
    send(conn.client, late, sizeof late, 0);
    Dequeued none = Dequeue(port.h, 100);
    EXPECT_EQ(none.pOverlapped, nullptr);
    for (char c : buf) ASSERT_EQ(c, '.');
}

// How a socket associated with a port is closed: plainly or abortively,
// with a receive in the kernel or nothing, before or after the port's
// handle is closed.
struct CloseCase {
    const char* pszName;
    bool bAbortive;
    bool bReceivePending;
    bool bPortClosedFirst;
};

void PrintTo(const CloseCase& c, std::ostream* out) { *out << c.pszName; }

class ClosedSocket : public WinsockTest, public ::testing::WithParamInterface<CloseCase> {};

// Whatever in the kernel still refers to the socket (a receive in a ring,
// or anything the backend registers) must let it go when it is closed, or
// the peer would see neither the end of the stream nor the reset (Linux
// close() cancels no io_uring request). The peer sees the close at once,
// and the descriptor number is free again.
TEST_P(ClosedSocket, PeerSeesTheCloseAndTheDescriptorIsFreed) {
    const CloseCase& c = GetParam();
    Connection conn;
    Port port;
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conn.server), port.h, 7, 0), port.h);
    const int fdServer = DescriptorOf(conn.server);
    const int fdClient = DescriptorOf(conn.client);
    char buf[64];
    OVERLAPPED ov;
    if (c.bReceivePending) {
        ASSERT_TRUE(PostReceiveInto(conn.server, buf, sizeof buf, &ov));
    }
    if (c.bAbortive) SetAbortiveClose(conn.server);
    if (c.bPortClosedFirst) {
        ASSERT_TRUE(CloseHandle(port.h));
        port.h = NULL;
    }
    ASSERT_EQ(closesocket(conn.server), 0);
    conn.server = INVALID_SOCKET;
    // A receive in the kernel keeps the socket until its packet is taken.
    if (c.bReceivePending) {
        Dequeued d = Dequeue(port.h);
        EXPECT_EQ(d.pOverlapped, &ov);
        EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    pollfd peer{fdClient, POLLIN, 0};
    ASSERT_EQ(poll(&peer, 1, kSoonMs), 1) << "the peer saw nothing of the close";
    char cRead;
    const ssize_t nRead = ::read(fdClient, &cRead, 1);
    if (c.bAbortive) {
        EXPECT_EQ(nRead, -1);
        EXPECT_EQ(errno, ECONNRESET);
    } else {
        EXPECT_EQ(nRead, 0) << "no end of stream";
    }
    EXPECT_EQ(fcntl(fdServer, F_GETFD), -1) << "the descriptor is still open";
}

INSTANTIATE_TEST_SUITE_P(
    Backend, ClosedSocket,
    ::testing::Values(CloseCase{"Plain", false, false, false},
                      CloseCase{"Abortive", true, false, false},
                      CloseCase{"PlainWithAReceivePending", false, true, false},
                      CloseCase{"AbortiveWithAReceivePending", true, true, false},
                      CloseCase{"AbortiveAfterThePortsHandle", true, false, true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// A handler that asks for a receive and closes its socket before it returns:
// the receive ends aborted and frees the descriptor, though the shard's owner
// had not yet handed it to the kernel (it submits a handler's receives with
// a later batch). Three workers on one shard, so that an owner has a standby.
TEST_F(Backend, ReceiveAskedForAndClosedInOneHandlerEndsAborted) {
    constexpr int kWorkers = 3, kRounds = 8;
    constexpr ULONG_PTR kQuitKey = 1;
    struct Round {
        SOCKET s = INVALID_SOCKET;
        OVERLAPPED first{}, second{};
        char buf[8] = {};
        std::atomic<bool> bEnded{false};
        std::atomic<DWORD> dwError{0};
    };
    Port port(1);
    std::vector<Round> rounds(kRounds);
    std::vector<std::unique_ptr<Thread>> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.push_back(std::make_unique<Thread>([&] {
            for (;;) {
                const Dequeued d = Dequeue(port.h);
                if (d.key == kQuitKey) return;
                if (d.pOverlapped == nullptr) continue;
                Round& r = rounds[d.key - 2];
                if (d.pOverlapped == &r.first) {
                    PostReceiveInto(r.s, r.buf, sizeof r.buf, &r.second);
                    closesocket(r.s);
                } else {
                    r.dwError.store(d.bOk ? 0 : d.dwError);
                    r.bEnded.store(true);
                }
            }
        }));
    }
    // A failed round ends the rounds; the workers are still told to end.
    const auto runRound = [&](int i) {
        Connection conn;
        Round& r = rounds[i];
        r.s = conn.server;
        const int fd = DescriptorOf(conn.server);
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conn.server), port.h,
                                         static_cast<ULONG_PTR>(i + 2), 0),
                  port.h);
        ASSERT_TRUE(PostReceiveInto(conn.server, r.buf, sizeof r.buf, &r.first));
        ASSERT_EQ(send(conn.client, "x", 1, 0), 1);
        const DWORD dwStart = GetTickCount();
        while (!r.bEnded.load() && GetTickCount() - dwStart < kSoonMs) Sleep(1);
        ASSERT_TRUE(r.bEnded.load()) << "round " << i << ": the closed receive never ended";
        conn.server = INVALID_SOCKET;
        EXPECT_EQ(r.dwError.load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << "round " << i;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "round " << i << ": the descriptor is still open";
    };
    for (int i = 0; i < kRounds && !HasFailure(); ++i) runRound(i);
    for (int t = 0; t < kWorkers; ++t) PostQueuedCompletionStatus(port.h, 0, kQuitKey, nullptr);
    for (auto& worker : workers) EXPECT_TRUE(worker->Join());
}

// A receive outlives the thread that made it on epoll and on Windows; on
// io_uring the kernel ends what a thread entered into a ring when the thread
// ends, so the receive comes back aborted (a known difference).
TEST_F(Backend, ReceiveMadeByAThreadThatEndsStillCompletes) {
    Connection conn;
    Port port;
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conn.server), port.h, 9, 0), port.h);
    char buf[8] = {};
    OVERLAPPED ov;
    std::atomic<pid_t> tid{0};
    Thread poster([&] {
        tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
        ASSERT_TRUE(PostReceiveInto(conn.server, buf, sizeof buf, &ov));
    });
    ASSERT_TRUE(poster.Join());
    // Its handle is signalled before the kernel is done with it: wait until
    // the kernel has let the thread go.
    const std::string task = "/proc/self/task/" + std::to_string(tid.load());
    const DWORD dwStart = GetTickCount();
    while (access(task.c_str(), F_OK) == 0 && GetTickCount() - dwStart < kSoonMs) Sleep(1);
    ASSERT_EQ(send(conn.client, "late", 4, 0), 4);
    Dequeued d = Dequeue(port.h);
    EXPECT_EQ(d.pOverlapped, &ov);
    const char* pszBackend = std::getenv("IOCP_ECHO_PORT_BACKEND");
    if (pszBackend != nullptr && std::strcmp(pszBackend, "epoll") == 0) {
        EXPECT_TRUE(d.bOk) << d.dwError;
        EXPECT_EQ(d.dwBytes, 4u);
    } else {
        EXPECT_FALSE(d.bOk);
        EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
}

// The trials: the way in force after each epoch, H holding, - not, as
// epochs of the given costs end. A trial runs every kFirstTrialGap epochs,
// and is taken only when it cost less than the epochs either side of it by
// the margin.
struct TrialCase {
    const char* pszName;
    std::vector<double> costs;
    const char* pszWays;
};

class HoldTrials : public ::testing::TestWithParam<TrialCase> {};

TEST_P(HoldTrials, TakeTheWayThatCostLess) {
    pal::net::hold_trials trials;
    std::string ways;
    for (double dCost : GetParam().costs) {
        trials.epoch_ended(dCost);
        ways += trials.holding() ? 'H' : '-';
    }
    EXPECT_EQ(ways, GetParam().pszWays);
}

INSTANTIATE_TEST_SUITE_P(
    Trials, HoldTrials,
    ::testing::Values(
        // Taken; then holding is tried in turn, and loses.
        TrialCase{
            "CheaperTrialIsTaken", {10, 10, 10, 10, 9, 10, 10, 10, 10, 10, 10, 10}, "HHH-H----H--"},
        // Within the margin: kept as it was, and the next trial waits twice as long.
        TrialCase{"TrialWithinTheMarginIsNot",
                  {10, 10, 10, 10, 9.7, 10, 10, 10, 10, 10, 10, 10, 10, 10},
                  "HHH-HHHHHHHHH-"},
        // The trial was cheaper than the epoch before it only because the
        // load was falling.
        TrialCase{"FallingLoadDecidesNothing", {10, 10, 10, 10, 9, 8, 8}, "HHH-HHH"}),
    [](const auto& info) { return std::string(info.param.pszName); });

// Every trial that loses doubles the wait for the next, up to a cap.
TEST(HoldTrials, LosingTrialsComeLessOftenUpToACap) {
    pal::net::hold_trials trials;
    std::vector<int> trialEpochs;
    for (int i = 0; i < 200; ++i) {
        trials.epoch_ended(10);
        if (!trials.holding()) trialEpochs.push_back(i);
    }
    std::vector<int> gaps;
    for (std::size_t i = 1; i < trialEpochs.size(); ++i)
        gaps.push_back(trialEpochs[i] - trialEpochs[i - 1]);
    // A trial, the epoch after it, then the gap of the chosen way.
    const int kCap = pal::net::hold_trials::kMaxTrialGap + 2;
    ASSERT_GE(gaps.size(), 4u);
    EXPECT_EQ(std::vector<int>(gaps.begin(), gaps.begin() + 4),
              (std::vector<int>{10, 18, 34, kCap}));
    EXPECT_TRUE(std::all_of(gaps.begin() + 3, gaps.end(), [&](int n) { return n == kCap; }));
}

// The echo of the stress test on one shard, its owner's receives held back
// a batch or queued with the send.
class OwnersReceives : public WinsockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OwnersReceives, EchoEveryByteHeldOrNot) {
    const bool bBefore = pal::net::g_bStartHolding;
    pal::net::g_bStartHolding = GetParam();
    Port port(1);
    pal::net::g_bStartHolding = bBefore;
    EchoEveryByte(port.h, 8, 3, 150);
}

INSTANTIATE_TEST_SUITE_P(Ways, OwnersReceives, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Held" : "NotHeld"; });

}  // namespace

// ProcessingLoop on real worker threads, fed packets through the completion
// port, judged by what the peer, the log, the status window and the pools
// show. A synthetic packet of a client's request stands for a request that
// was posted: the test first takes the reference that RecvPost or SendPost
// takes (and, for a send, claims the send record as an echo does), so the
// handling that gives it back leaves the records as a real completion would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "units_fixture.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "peer.h"
#include "resource.h"
#include "status_window.h"
#include "wait.h"

namespace {

const DWORD HALF_CLOSED_WAIT_MS = HalfClosedList::ECHO_WAIT_MS;
const DWORD HALF_CLOSED_CHECK_MS = HalfClosedList::CHECK_MS;

class Dispatch : public ServerUnitsTest {
protected:
    void SetUp() override {
        ServerUnitsTest::SetUp();
        if (HasFatalFailure()) return;
        // One worker: packets are handled in the order they were posted.
        StartWorkers(1);
        m_hWnd = StatusWindow();
        ASSERT_NE(m_hWnd, nullptr);
    }

    void TearDown() override {
        PeerClose(m_nPeerFd);
        ServerUnitsTest::TearDown();
    }

    // A connected client as the accept loop leaves it, counted in among
    // nCounted connections.
    PerSocketContext* Connect(int nCounted) {
        for (int i = 0; i < nCounted; ++i) ServerStatistics().IncreaseConnection();
        return OpenClient(&m_nPeerFd);
    }

    // The packet of a request on one of the client's records.
    void Complete(PerSocketContext* p, PerIoContext* pIo, DWORD dwBytes) {
        if (pIo == p->sendIoCtx)
            SendStillOut(p);
        else
            InterlockedIncrement(&p->lRefCount);
        Post(reinterpret_cast<ULONG_PTR>(p), dwBytes, &pIo->overlapped);
    }
    void CompleteSend(PerSocketContext* p, DWORD dwBytes) {
        Post(reinterpret_cast<ULONG_PTR>(p), dwBytes, &p->sendIoCtx->overlapped);
    }

    // An echo send that is still out: its reference, and the send record
    // claimed by a block (its bytes are not sent).
    void SendStillOut(PerSocketContext* p) {
        InterlockedIncrement(&p->lRefCount);
        EXPECT_EQ(p->echo.BlockReceived(1), ECHO_SEND_BLOCK);
    }

    // A closed client's three records are the next ones the pools hand out.
    void ExpectReleased(PerSocketContext* p, PerIoContext* pRecv, PerIoContext* pSend) {
        EXPECT_EQ(p->socket, INVALID_SOCKET);
        ExpectNextRecords(p, pRecv, pSend);
    }

    // The status window's next refresh, with the fake clock a second on.
    ::testing::AssertionResult Refreshed(ShownValues expected) {
        SetFakeTick(REFRESH_TICK);
        return Shows(m_hWnd, expected);
    }

    HWND m_hWnd = NULL;
    int m_nPeerFd = -1;
};

// What the peer of a closed client sees.
enum class PeerSees { kEnd, kReset, kNothing };

// One way a client is closed: how its last packet comes, and what is logged.
struct CloseCase {
    const char* name;
    std::function<void(PerSocketContext* p, int& nPeerFd)> cause;
    std::string (*log)(PerSocketContext* p);  // the messages, in order
    PeerSees peer;
    // Where a port may take the failing request as pending and fail it in
    // its packet instead (io_uring), the messages then; null: no other way.
    std::string (*logWhenPending)(PerSocketContext* p) = nullptr;
};

std::string ZeroBytesLog(PerSocketContext* p) {
    return "Client(" + std::to_string(static_cast<int>(p->socket)) +
           ") Connection Closed.\ndwBytestransferred==0\n";
}

// Every way a client ends on a packet: each logs its texts, closes the client
// once, counts it off once and gives its records back. Only the end of stream
// with nothing left to echo closes gracefully.
TEST_F(Dispatch, EachEndClosesTheClientCountsItOffOnceAndFreesItsRecords) {
    const CloseCase cases[] = {
        {"end of stream with nothing out",
         [this](PerSocketContext* p, int&) { Complete(p, p->recvIoCtx, 0); }, ZeroBytesLog,
         PeerSees::kEnd},
        {"send of 0 bytes", [this](PerSocketContext* p, int&) { Complete(p, p->sendIoCtx, 0); },
         ZeroBytesLog, PeerSees::kReset},
        {"OVERLAPPED of neither record",
         [this](PerSocketContext* p, int&) {
             static OVERLAPPED stray;
             std::memset(&stray, 0, sizeof(stray));
             Post(reinterpret_cast<ULONG_PTR>(p), 5, &stray);
         },
         [](PerSocketContext*) -> std::string {
             return "Critical Error. Invalid Operation. Client Close!\nOtherCompleteEvent Error\n";
         },
         PeerSees::kReset},
        // Another worker closed the client (its other request failed) before
        // the end of stream was handled: the line still names its socket.
        {"end of stream after another packet closed the client",
         [this](PerSocketContext* p, int&) {
             InterlockedIncrement(&p->lRefCount);  // the receive that is still out
             if (CloseClient(p)) ServerStatistics().DecreaseConnection();
             Post(reinterpret_cast<ULONG_PTR>(p), 0, &p->recvIoCtx->overlapped);
         },
         ZeroBytesLog, PeerSees::kReset},
        {"receive failed: the peer reset it",
         [this](PerSocketContext* p, int& nPeerFd) {
             ASSERT_TRUE(RecvPost(p));
             PeerReset(nPeerFd);
             nPeerFd = -1;
         },
         [](PerSocketContext*) -> std::string {
             return "Client Connection Close, Socket will Close.\n";
         },
         PeerSees::kNothing},
        // The parked block's echo fails as it would have in its receive's
        // completion: the send's messages, then the receive's failure text;
        // or, taken as pending, in the send's own packet.
        {"parked block whose echo cannot be sent",
         [this](PerSocketContext* p, int& nPeerFd) {
             SendStillOut(p);
             Complete(p, p->recvIoCtx, 6);
             Settle();
             PeerReset(nPeerFd);  // the parked block's echo send fails at once
             nPeerFd = -1;
             CompleteSend(p, 17);
         },
         [](PerSocketContext*) -> std::string {
             return "Send Request Error(WSASend Function Failed): 10054\nClient will Close.\n"
                    "RecvCompleteEvent Error\n";
         },
         PeerSees::kNothing,
         [](PerSocketContext*) -> std::string {
             return "Getting Completion Packet Failed 64\nClient Connection Close, Socket will "
                    "Close.\n";
         }},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        PerSocketContext* p = Connect(1);
        ASSERT_NE(p, nullptr);
        PerIoContext* pRecv = p->recvIoCtx;
        PerIoContext* pSend = p->sendIoCtx;
        const std::string expected = c.log(p);
        const std::string pending = c.logWhenPending ? c.logWhenPending(p) : expected;
        size_t nMark = LogMark();
        c.cause(p, m_nPeerFd);
        std::string logged;
        const auto has = [&](const std::string& text) {
            return logged.find(text) != std::string::npos;
        };
        EXPECT_TRUE(Eventually([&] {
            logged = LogSince(nMark);
            return has(expected) || has(pending);
        })) << logged;
        Settle();
        ExpectReleased(p, pRecv, pSend);
        if (c.peer == PeerSees::kEnd) {
            EXPECT_TRUE(PeerSeesEnd(m_nPeerFd));
        } else if (c.peer == PeerSees::kReset) {
            EXPECT_TRUE(PeerSeesReset(m_nPeerFd));
        }
        PeerClose(m_nPeerFd);
        m_nPeerFd = -1;
    }
    ServerStatistics().IncreaseConnection();  // 0 would not show a count gone below it
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 1}, {IDC_AVG_SEND_BPS, 17}}));
}

// The end of stream comes while the last echo send is out: the client stays
// open until that send completes, then closes gracefully, counted off once.
TEST_F(Dispatch, EndOfStreamDuringASendClosesWhenTheSendCompletes) {
    PerSocketContext* p = Connect(2);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;
    SendStillOut(p);
    size_t nMark = LogMark();
    Complete(p, pRecv, 0);
    Settle();
    EXPECT_NE(LogSince(nMark).find("dwBytestransferred==0\n"), std::string::npos);
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));  // neither data nor the end

    CompleteSend(p, 17);
    EXPECT_TRUE(PeerSeesEnd(m_nPeerFd));
    Settle();
    ExpectReleased(p, pRecv, pSend);
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 1}, {IDC_AVG_SEND_BPS, 17}}));
}

// A block parked behind a send is echoed before the end of stream that
// follows it: the peer reads the block, then the end.
TEST_F(Dispatch, ParkedBlockIsEchoedBeforeTheEndOfStream) {
    PerSocketContext* p = Connect(1);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;
    SendStillOut(p);
    const std::string block = "parked";
    std::memcpy(pRecv->dataBuf, block.data(), block.size());
    Complete(p, pRecv, static_cast<DWORD>(block.size()));
    Settle();
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));

    PeerShutdownWrite(m_nPeerFd);  // the receive posted after the parked echo reads 0
    CompleteSend(p, 17);
    EXPECT_EQ(PeerRecv(m_nPeerFd, block.size()), block);
    EXPECT_TRUE(PeerSeesEnd(m_nPeerFd));
    Settle();
    ExpectReleased(p, pRecv, pSend);
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 0}}));
}

// A half-closed client whose last echo send does not complete (its peer does
// not read) is left alone while the bound runs, so a reader that pauses
// loses nothing; once it has waited the whole bound (looked at once per check
// period) it is closed abortively.
TEST_F(Dispatch, HalfClosedClientIsClosedOnlyOnceItsSendWaitedTheWholeBound) {
    PerSocketContext* p = Connect(1);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;
    SendStillOut(p);
    Complete(p, pRecv, 0);
    // The worker looks at half-closed clients after each packet, after it
    // has logged a packet without OVERLAPPED: a second Settle waits for that.
    Settle();
    for (DWORD dwPaused :
         {HALF_CLOSED_CHECK_MS, HALF_CLOSED_WAIT_MS / 2, HALF_CLOSED_WAIT_MS - 1}) {
        SetFakeTick(START_TICK + dwPaused);
        Settle();
        Settle();
        EXPECT_NE(p->socket, INVALID_SOCKET) << "closed after " << dwPaused << " ms";
    }
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));

    SetFakeTick(START_TICK + HALF_CLOSED_WAIT_MS - 1 + HALF_CLOSED_CHECK_MS);
    Settle();
    Settle();
    EXPECT_EQ(p->socket, INVALID_SOCKET);
    EXPECT_TRUE(PeerSeesReset(m_nPeerFd));
    // The close fails the send; its packet gives the records back.
    Post(reinterpret_cast<ULONG_PTR>(p), 0, &pSend->overlapped);
    Settle();
    ExpectReleased(p, pRecv, pSend);
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 0}}));
}

// The same client whose peer reads again before the bound: its last send
// completes and the peer reads the end of the stream, not a reset.
TEST_F(Dispatch, HalfClosedClientWhoseSendCompletesWithinTheBoundEndsGracefully) {
    PerSocketContext* p = Connect(1);
    ASSERT_NE(p, nullptr);
    SendStillOut(p);
    Complete(p, p->recvIoCtx, 0);
    Settle();
    SetFakeTick(START_TICK + HALF_CLOSED_WAIT_MS - 1);
    Settle();
    Settle();
    CompleteSend(p, 9);
    EXPECT_TRUE(PeerSeesEnd(m_nPeerFd));
    // Long after, the sweep finds nothing of it.
    SetFakeTick(START_TICK + 3 * HALF_CLOSED_WAIT_MS);
    Settle();
    Settle();
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 0}}));
}

// A worker that begins its look at the half-closed clients while another
// holds m_cs may get the lock only after a client has been listed: that
// client has not waited yet and stays open; only the stale one is closed.
TEST_F(Dispatch, LookAtHalfClosedClientsSparesOneListedWhileItWaitedForTheLock) {
    int nPeerStale = -1;
    int nPeerFresh = -1;
    PerSocketContext* pStale = OpenClient(&nPeerStale);
    PerSocketContext* pFresh = OpenClient(&nPeerFresh);
    ASSERT_NE(pStale, nullptr);
    ASSERT_NE(pFresh, nullptr);
    SendStillOut(pStale);
    Complete(pStale, pStale->recvIoCtx, 0);  // listed at START_TICK
    Settle();
    Settle();
    SendStillOut(pFresh);

    Records().EnterClientLock();
    SetFakeTick(START_TICK + HALF_CLOSED_WAIT_MS);
    Settle();  // the worker's look begins and waits for m_cs
    Sleep(200);
    SetFakeTick(START_TICK + HALF_CLOSED_WAIT_MS + 1);
    EndOfStream(pFresh);  // listed meanwhile, as another worker would
    Records().LeaveClientLock();
    Settle();
    Settle();
    EXPECT_EQ(pStale->socket, INVALID_SOCKET);
    EXPECT_NE(pFresh->socket, INVALID_SOCKET) << "closed the moment it was listed";
    EXPECT_TRUE(PeerSeesReset(nPeerStale));
    EXPECT_TRUE(PeerGetsNothing(nPeerFresh, 100));
    // The stale client's failed send ends it; the fresh one's send completes.
    Post(reinterpret_cast<ULONG_PTR>(pStale), 0, &pStale->sendIoCtx->overlapped);
    CompleteSend(pFresh, 9);
    EXPECT_TRUE(PeerSeesEnd(nPeerFresh));
    Settle();
    PeerClose(nPeerStale);
    PeerClose(nPeerFresh);
}

// While a worker closes a client on a packet of one record, another thread
// may be closing it too (its other request failed) or posting on its other
// record (an echo's next receive): the client is closed and counted off once
// and its records come back.
TEST_F(Dispatch, ClientClosedWhileAnotherThreadClosesOrPostsOnItEndsOnce) {
    const std::string closed = "dwBytestransferred==0\n";
    const std::string postFailed = "Client will Close.\n";
    const std::string pendingFailed = "Client Connection Close, Socket will Close.\n";
    for (bool bOtherPosts : {false, true}) {
        SCOPED_TRACE(bOtherPosts ? "posts" : "closes");
        for (int i = 0; i < 20; ++i) {
            PerSocketContext* p = Connect(1);
            ASSERT_NE(p, nullptr);
            PerIoContext* pRecv = p->recvIoCtx;
            PerIoContext* pSend = p->sendIoCtx;
            size_t nMark = LogMark();
            if (bOtherPosts) {
                // This thread handles the receive's packet: its reference
                // keeps the records while it posts the next receive.
                InterlockedIncrement(&p->lRefCount);
                Complete(p, pSend, 0);
                RecvPost(p);
                DropReference(p);
                // The receive failed at once or was pending when the close
                // made it fail.
                EXPECT_TRUE(Eventually([&] {
                    std::string log = LogSince(nMark);
                    return log.find(closed) != std::string::npos &&
                           (log.find(postFailed) != std::string::npos ||
                            log.find(pendingFailed) != std::string::npos);
                })) << LogSince(nMark);
            } else {
                Complete(p, pRecv, 0);
                if (CloseClient(p)) ServerStatistics().DecreaseConnection();
                EXPECT_NE(WaitForLog(nMark, closed).find(closed), std::string::npos);
            }
            Settle();
            ExpectReleased(p, pRecv, pSend);
            PeerClose(m_nPeerFd);
            m_nPeerFd = -1;
        }
    }
    ServerStatistics().IncreaseConnection();  // 0 would not show a count gone below it
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 1}}));
}

// The echo of one block: the peer gets exactly its bytes, as one send, and
// the next receive is out, so the peer's next block comes back too. Both
// buffers are left as if cleared whole, whatever the last blocks wrote.
TEST_F(Dispatch, ReceiveIsEchoedAsOneSendAndTheNextReceiveIsPosted) {
    PerSocketContext* p = Connect(0);
    ASSERT_NE(p, nullptr);
    const std::string block = "hello, echo";
    std::memset(p->recvIoCtx->dataBuf, 'r', MAX_BUFFER_SIZE);
    std::memcpy(p->recvIoCtx->dataBuf, block.data(), block.size());
    std::memset(p->sendIoCtx->dataBuf, 's', MAX_BUFFER_SIZE);
    size_t nMark = LogMark();

    Complete(p, p->recvIoCtx, static_cast<DWORD>(block.size()));
    EXPECT_EQ(PeerRecv(m_nPeerFd, block.size()), block);
    ASSERT_TRUE(PeerSend(m_nPeerFd, "xyz"));
    EXPECT_EQ(PeerRecv(m_nPeerFd, 3), "xyz");
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));
    // And the one after: the send record was free again.
    ASSERT_TRUE(PeerSend(m_nPeerFd, "ab"));
    EXPECT_EQ(PeerRecv(m_nPeerFd, 2), "ab");
    Settle();

    const PerIoContext* pSend = p->sendIoCtx;
    EXPECT_EQ(pSend->wsaBuf.len, 2u);
    EXPECT_EQ(pSend->wsaBuf.buf, pSend->dataBuf);
    EXPECT_EQ(std::string(pSend->dataBuf, 2), "ab");
    EXPECT_EQ(std::count(pSend->dataBuf + 2, pSend->dataBuf + MAX_BUFFER_SIZE, '\0'),
              MAX_BUFFER_SIZE - 2);  // cleared past the block
    // The receive buffer is clear again, including what the first block and
    // the fill left beyond the later ones.
    EXPECT_EQ(std::count(p->recvIoCtx->dataBuf, p->recvIoCtx->dataBuf + MAX_BUFFER_SIZE, '\0'),
              MAX_BUFFER_SIZE);
    EXPECT_EQ(p->recvIoCtx->wsaBuf.len, static_cast<ULONG>(MAX_BUFFER_SIZE));
    EXPECT_EQ(LogSince(nMark).find("Client"), std::string::npos) << LogSince(nMark);
    const UINT uBytes = static_cast<UINT>(block.size() + 5);
    EXPECT_TRUE(Refreshed({{IDC_AVG_SEND_BPS, uBytes}, {IDC_AVG_RECV_BPS, uBytes}}));
}

// A block that arrives while the last echo is still being sent waits in the
// receive record, and no receive is posted meanwhile; that send's completion
// counts its bytes and echoes the block, after which the echo goes on.
TEST_F(Dispatch, BlockReceivedDuringASendIsEchoedWhenTheSendCompletes) {
    PerSocketContext* p = Connect(0);
    ASSERT_NE(p, nullptr);
    SendStillOut(p);
    const std::string block = "parked";
    std::memcpy(p->recvIoCtx->dataBuf, block.data(), block.size());

    Complete(p, p->recvIoCtx, static_cast<DWORD>(block.size()));
    Settle();
    ASSERT_TRUE(PeerSend(m_nPeerFd, "more"));  // no receive is out to take it
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));

    CompleteSend(p, 17);  // the send taken into account above
    EXPECT_EQ(PeerRecv(m_nPeerFd, block.size() + 4), block + "more");
    const UINT uSent = static_cast<UINT>(17 + block.size() + 4);
    EXPECT_TRUE(Refreshed(
        {{IDC_AVG_SEND_BPS, uSent}, {IDC_AVG_RECV_BPS, static_cast<UINT>(block.size() + 4)}}));
}

// A packet of a key other than the quit key without an OVERLAPPED is logged
// with the worker's last error code (none yet) and the worker carries on.
TEST_F(Dispatch, PacketWithoutOverlappedIsLoggedAndSkipped) {
    const std::string line = "Getting Completion Packet Failed 0\n";
    size_t nMark = LogMark();
    Post(7, 0, NULL);
    Post(9, 12, NULL);
    EXPECT_EQ(WaitForLog(nMark, line + line), line + line);
}

TEST_F(ServerUnitsTest, EachQuitPacketEndsExactlyOneWorker) {
    StartWorkers(3);
    Post(QUIT_KEY, 0, NULL);
    Post(QUIT_KEY, 0, NULL);
    EXPECT_TRUE(Eventually([&] { return WorkersEnded() == 2; })) << WorkersEnded();
    // The third goes on handling packets.
    Settle();
    EXPECT_EQ(WorkersEnded(), 2);
    Post(QUIT_KEY, 0, NULL);
    EXPECT_TRUE(Eventually([&] { return WorkersEnded() == 3; })) << WorkersEnded();
}

}  // namespace

// ProcessingLoop on real worker threads, fed packets through the completion
// port. A synthetic packet of a client's request stands for a request that
// was posted: the test first takes the reference that RecvPost or SendPost
// takes (and, for a send, marks the echo send busy), so the handling that
// gives it back leaves the count as a real completion would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "controller_fixture.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "peer.h"
#include "resource.h"
#include "status_window.h"
#include "wait.h"

namespace {

// The worker writes these words with interlocked operations.
LONG Load(LONG& lWord) { return InterlockedCompareExchange(&lWord, 0, 0); }

class Dispatch : public NetworkControllerTest {
protected:
    void SetUp() override {
        NetworkControllerTest::SetUp();
        if (HasFatalFailure()) return;
        // One worker: packets are handled in the order they were posted.
        StartWorkers(1);
        m_hWnd = StatusWindow();
        ASSERT_NE(m_hWnd, nullptr);
    }

    void TearDown() override {
        PeerClose(m_nPeerFd);
        NetworkControllerTest::TearDown();
    }

    // A connected client as the accept loop leaves it, counted in among
    // nCounted connections.
    PerSocketContext* Connect(int nCounted) {
        for (int i = 0; i < nCounted; ++i) ServerStatistics().IncreaseConnection();
        return OpenClient(&m_nPeerFd);
    }

    // The packet of a request on one of the client's records.
    void Complete(PerSocketContext* p, PerIoContext* pIo, DWORD dwBytes) {
        InterlockedIncrement(&p->lRefCount);
        if (pIo == p->sendIoCtx) InterlockedExchange(&p->lEchoState, SEND_BUSY);
        Post(reinterpret_cast<ULONG_PTR>(p), dwBytes, &pIo->overlapped);
    }

    // An echo send that is still out: its reference, and the send busy.
    void SendStillOut(PerSocketContext* p) {
        InterlockedIncrement(&p->lRefCount);
        InterlockedExchange(&p->lEchoState, SEND_BUSY);
    }

    // A closed client's three records are the next ones the pools hand out.
    void ExpectReleased(PerSocketContext* p, PerIoContext* pRecv, PerIoContext* pSend) {
        EXPECT_EQ(p->socket, INVALID_SOCKET);
        PerSocketContext* pTaken = TakeSocketRecord();
        PerIoContext* pRecvTaken = TakeRecvRecord();
        PerIoContext* pSendTaken = TakeSendRecord();
        EXPECT_EQ(pTaken, p);
        EXPECT_EQ(pRecvTaken, pRecv);
        EXPECT_EQ(pSendTaken, pSend);
        GiveBack(pTaken, pRecvTaken, pSendTaken);
    }

    // The status window's next refresh, with the fake clock a second on.
    ::testing::AssertionResult Refreshed(ShownValues expected) {
        SetFakeTick(REFRESH_TICK);
        return Shows(m_hWnd, expected);
    }

    HWND m_hWnd = NULL;
    int m_nPeerFd = -1;
};

// A receive of 0 bytes is the peer's end of stream: with no echo send out the
// client is closed at once and gracefully. A send of 0 bytes is a failure and
// closes it abortively. Both log the same texts and count the client off once.
TEST_F(Dispatch, ZeroBytesCloseTheClientAndCountItOffOnce) {
    for (bool bSendRecord : {false, true}) {
        SCOPED_TRACE(bSendRecord ? "send" : "receive");
        PerSocketContext* p = Connect(bSendRecord ? 0 : 3);
        ASSERT_NE(p, nullptr);
        PerIoContext* pRecv = p->recvIoCtx;
        PerIoContext* pSend = p->sendIoCtx;
        const std::string expected = "Client(" + std::to_string(static_cast<int>(p->socket)) +
                                     ") Connection Closed.\ndwBytestransferred==0\n";
        size_t nMark = LogMark();
        Complete(p, bSendRecord ? pSend : pRecv, 0);
        EXPECT_EQ(WaitForLog(nMark, expected), expected);
        Settle();
        ExpectReleased(p, pRecv, pSend);
        if (bSendRecord)
            EXPECT_TRUE(PeerSeesReset(m_nPeerFd));
        else
            EXPECT_TRUE(PeerSeesEnd(m_nPeerFd));
        PeerClose(m_nPeerFd);
        m_nPeerFd = -1;
    }
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 1}}));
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
    EXPECT_NE(p->socket, INVALID_SOCKET);
    EXPECT_EQ(Load(p->lEchoState), SEND_BUSY | PEER_DONE);
    EXPECT_EQ(Load(p->lRefCount), 2);  // open, and the send
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));

    Post(reinterpret_cast<ULONG_PTR>(p), 17, &pSend->overlapped);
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
    ASSERT_EQ(Load(p->lEchoState), SEND_BUSY | RECV_PARKED);

    PeerShutdownWrite(m_nPeerFd);  // the receive posted after the parked echo reads 0
    Post(reinterpret_cast<ULONG_PTR>(p), 17, &pSend->overlapped);
    EXPECT_EQ(PeerRecv(m_nPeerFd, block.size()), block);
    EXPECT_TRUE(PeerSeesEnd(m_nPeerFd));
    Settle();
    ExpectReleased(p, pRecv, pSend);
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 0}}));
}

// A half-closed client whose last echo send never completes (its peer does
// not read) is closed abortively once it has waited its time (looked at once
// per check period), not before.
TEST_F(Dispatch, HalfClosedClientWhoseSendNeverCompletesIsClosedInTime) {
    const DWORD dwWait = HALF_CLOSED_WAIT_MS;
    PerSocketContext* p = Connect(1);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;
    SendStillOut(p);
    Complete(p, pRecv, 0);
    // The worker looks at half-closed clients after each packet, after it
    // has logged a packet without OVERLAPPED: a second Settle waits for that.
    Settle();
    SetFakeTick(START_TICK + dwWait - 1);
    Settle();
    Settle();
    EXPECT_NE(p->socket, INVALID_SOCKET) << "closed before its time";

    SetFakeTick(START_TICK + dwWait - 1 + HALF_CLOSED_CHECK_MS);
    Settle();
    Settle();
    EXPECT_EQ(p->socket, INVALID_SOCKET);
    EXPECT_TRUE(PeerSeesReset(m_nPeerFd));
    // The close fails the send; its packet gives the records back.
    Post(reinterpret_cast<ULONG_PTR>(p), 0, &pSend->overlapped);
    Settle();
    ExpectReleased(p, pRecv, pSend);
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

    EnterCriticalSection(ClientLock());
    SetFakeTick(START_TICK + HALF_CLOSED_WAIT_MS);
    Settle();    // the worker's look begins and waits for m_cs
    Sleep(200);
    SetFakeTick(START_TICK + HALF_CLOSED_WAIT_MS + 1);
    EndOfStream(pFresh);  // listed meanwhile, as another worker would
    LeaveCriticalSection(ClientLock());
    Settle();
    Settle();
    EXPECT_EQ(pStale->socket, INVALID_SOCKET);
    EXPECT_NE(pFresh->socket, INVALID_SOCKET) << "closed the moment it was listed";
    EXPECT_TRUE(PeerSeesReset(nPeerStale));
    EXPECT_TRUE(PeerGetsNothing(nPeerFresh, 100));
    // The stale client's failed send ends it; the fresh one's send completes.
    Post(reinterpret_cast<ULONG_PTR>(pStale), 0, &pStale->sendIoCtx->overlapped);
    Post(reinterpret_cast<ULONG_PTR>(pFresh), 9, &pFresh->sendIoCtx->overlapped);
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
                EXPECT_TRUE(WaitUntil([&] {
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
    // The next receive is out: the peer's next block comes back too.
    ASSERT_TRUE(PeerSend(m_nPeerFd, "xyz"));
    EXPECT_EQ(PeerRecv(m_nPeerFd, 3), "xyz");
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));

    // Open, one receive outstanding, no send.
    EXPECT_TRUE(WaitUntil([&] { return Load(p->lRefCount) == 2 && Load(p->lEchoState) == 0; }))
        << Load(p->lRefCount) << " " << Load(p->lEchoState);
    const PerIoContext* pSend = p->sendIoCtx;
    EXPECT_EQ(pSend->wsaBuf.len, 3u);
    EXPECT_EQ(pSend->wsaBuf.buf, pSend->dataBuf);
    EXPECT_EQ(std::string(pSend->dataBuf, 3), "xyz");
    EXPECT_EQ(std::count(pSend->dataBuf + 3, pSend->dataBuf + MAX_BUFFER_SIZE, '\0'),
              MAX_BUFFER_SIZE - 3);  // cleared past the block
    // The receive buffer is clear again, including what the first block and
    // the fill left beyond the second one.
    EXPECT_EQ(std::count(p->recvIoCtx->dataBuf, p->recvIoCtx->dataBuf + MAX_BUFFER_SIZE, '\0'),
              MAX_BUFFER_SIZE);
    EXPECT_EQ(p->recvIoCtx->wsaBuf.len, static_cast<ULONG>(MAX_BUFFER_SIZE));
    EXPECT_EQ(LogSince(nMark), "");
    const UINT uBytes = static_cast<UINT>(block.size() + 3);
    EXPECT_TRUE(Refreshed({{IDC_AVG_SEND_BPS, uBytes}, {IDC_AVG_RECV_BPS, uBytes}}));
}

// A block that arrives while the last echo is still being sent waits in the
// receive record; that send's completion counts its bytes and echoes it.
TEST_F(Dispatch, BlockReceivedDuringASendIsEchoedWhenTheSendCompletes) {
    PerSocketContext* p = Connect(0);
    ASSERT_NE(p, nullptr);
    SendStillOut(p);
    const std::string block = "parked";
    std::memcpy(p->recvIoCtx->dataBuf, block.data(), block.size());

    Complete(p, p->recvIoCtx, static_cast<DWORD>(block.size()));
    Settle();
    EXPECT_EQ(Load(p->lEchoState), SEND_BUSY | RECV_PARKED);
    EXPECT_EQ(p->dwParkedBytes, block.size());
    EXPECT_EQ(Load(p->lRefCount), 2);  // open, and the send; no receive was posted
    EXPECT_TRUE(PeerGetsNothing(m_nPeerFd, 100));

    // The packet of the send taken into account above.
    Post(reinterpret_cast<ULONG_PTR>(p), 17, &p->sendIoCtx->overlapped);
    EXPECT_EQ(PeerRecv(m_nPeerFd, block.size()), block);
    EXPECT_TRUE(WaitUntil([&] { return Load(p->lRefCount) == 2 && Load(p->lEchoState) == 0; }))
        << Load(p->lRefCount) << " " << Load(p->lEchoState);
    const UINT uSent = static_cast<UINT>(17 + block.size());
    EXPECT_TRUE(Refreshed(
        {{IDC_AVG_SEND_BPS, uSent}, {IDC_AVG_RECV_BPS, static_cast<UINT>(block.size())}}));
}

// The parked block's echo fails as it would have in its receive's completion:
// the send's messages, the receive's failure text, and the client closed. A
// port that takes the send as pending (io_uring) reports the reset in the
// send's own completion instead, which closes the client all the same.
TEST_F(Dispatch, ParkedBlockWhoseEchoCannotBeSentClosesTheClient) {
    PerSocketContext* p = Connect(2);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;
    SendStillOut(p);
    Complete(p, pRecv, 6);
    Settle();
    ASSERT_EQ(Load(p->lEchoState), SEND_BUSY | RECV_PARKED);

    PeerReset(m_nPeerFd);  // the parked block's echo send fails at once
    m_nPeerFd = -1;
    const std::string failure = "Client will Close.\nRecvCompleteEvent Error\n";
    size_t nMark = LogMark();
    Post(reinterpret_cast<ULONG_PTR>(p), 17, &pSend->overlapped);
    const std::string logged = WaitForLog(nMark, "Connection Closed.\n");
    const bool bFailedAtOnce =
        logged.find("Send Request Error(WSASend Function Failed): 10054\n" + failure) !=
        std::string::npos;
    const bool bFailedInItsCompletion =
        logged.find("Send Request Error") == std::string::npos &&
        logged.find("Client Connection Close, Socket will Close.\n") != std::string::npos;
    EXPECT_TRUE(bFailedAtOnce || bFailedInItsCompletion) << logged;
    Settle();
    ExpectReleased(p, pRecv, pSend);
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 1}, {IDC_AVG_SEND_BPS, 17}}));
}

TEST_F(Dispatch, ForeignOverlappedClosesTheClient) {
    PerSocketContext* p = Connect(2);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;
    OVERLAPPED stray;
    std::memset(&stray, 0, sizeof(stray));
    const std::string expected =
        "Critical Error. Invalid Operation. Client Close!\nOtherCompleteEvent Error\n";
    size_t nMark = LogMark();
    Post(reinterpret_cast<ULONG_PTR>(p), 5, &stray);
    EXPECT_EQ(WaitForLog(nMark, expected), expected);
    Settle();
    ExpectReleased(p, pRecv, pSend);
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 1}}));
}

// A real failure: the peer resets the connection under an outstanding receive.
TEST_F(Dispatch, FailedRequestClosesTheClient) {
    PerSocketContext* p = Connect(2);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;
    ASSERT_TRUE(RecvPost(p));
    const std::string expected = "Client Connection Close, Socket will Close.\n";
    size_t nMark = LogMark();
    PeerReset(m_nPeerFd);
    m_nPeerFd = -1;
    EXPECT_EQ(WaitForLog(nMark, expected), expected);
    Settle();
    ExpectReleased(p, pRecv, pSend);
    EXPECT_TRUE(Refreshed({{IDC_CONNECTION, 1}}));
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

TEST_F(NetworkControllerTest, EachQuitPacketEndsExactlyOneWorker) {
    StartWorkers(3);
    Post(QUIT_KEY, 0, NULL);
    Post(QUIT_KEY, 0, NULL);
    EXPECT_TRUE(WaitUntil([&] { return WorkersEnded() == 2; })) << WorkersEnded();
    // The third goes on handling packets.
    Settle();
    EXPECT_EQ(WorkersEnded(), 2);
    Post(QUIT_KEY, 0, NULL);
    EXPECT_TRUE(WaitUntil([&] { return WorkersEnded() == 3; })) << WorkersEnded();
}

}  // namespace

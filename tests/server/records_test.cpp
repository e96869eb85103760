// Client records, posting and closing, on a controller whose pools exist.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "units_fixture.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "peer.h"
#include "wait.h"

namespace {

const std::ptrdiff_t IO_BLOCK_SIZE = sizeof(PerIoContext) + sizeof(void*);

// A SOCKET value for records that never reach a socket call.
SOCKET FakeSocket(int i) { return static_cast<SOCKET>(100000 + i); }

void ExpectFreshRecord(const PerIoContext* pPerIoCtx) {
    ASSERT_NE(pPerIoCtx, nullptr);
    EXPECT_EQ(pPerIoCtx->wsaBuf.len, static_cast<ULONG>(MAX_BUFFER_SIZE));
    EXPECT_EQ(pPerIoCtx->wsaBuf.buf, pPerIoCtx->dataBuf);
}

TEST_F(ServerUnitsTest, AllocationSetsEveryFieldWhateverTheLastClientLeft) {
    PerSocketContext* pOld = AllocPerSocketContext(FakeSocket(1));
    ASSERT_NE(pOld, nullptr);
    // The last client echoed a 3-byte block and left its marks everywhere.
    pOld->sendIoCtx->wsaBuf.len = 3;
    pOld->sendIoCtx->wsaBuf.buf = pOld->recvIoCtx->dataBuf;
    pOld->recvIoCtx->wsaBuf.len = 7;
    pOld->recvIoCtx->wsaBuf.buf = nullptr;
    pOld->lRefCount = 5;
    pOld->echo.BlockReceived(3);
    pOld->echo.BlockReceived(4);  // parked behind the first
    pOld->echo.PeerFinished();
    PerIoContext* pOldRecv = pOld->recvIoCtx;
    PerIoContext* pOldSend = pOld->sendIoCtx;
    ReleasePerSocketContext(pOld);

    PerSocketContext* pNew = AllocPerSocketContext(FakeSocket(2));
    ASSERT_EQ(pNew, pOld);  // the pools hand out the records given back last
    EXPECT_EQ(pNew->socket, FakeSocket(2));
    EXPECT_EQ(pNew->acceptedSocket, FakeSocket(2));
    EXPECT_EQ(pNew->recvIoCtx, pOldRecv);
    EXPECT_EQ(pNew->sendIoCtx, pOldSend);
    ExpectFreshRecord(pNew->recvIoCtx);
    ExpectFreshRecord(pNew->sendIoCtx);
    // Open with nothing posted: one close gives the records back.
    PerIoContext* pNewRecv = pNew->recvIoCtx;
    PerIoContext* pNewSend = pNew->sendIoCtx;
    // Its echo starts afresh: the first block is sent, not parked.
    EXPECT_EQ(pNew->echo.BlockReceived(5), ECHO_SEND_BLOCK);
    pNew->socket = INVALID_SOCKET;  // a fake socket: nothing to close
    DropReference(pNew);
    ExpectNextRecords(pNew, pNewRecv, pNewSend);
}

TEST_F(ServerUnitsDeathTest, ReleasingNothingOrTwiceStops) {
    EXPECT_DEATH(ReleasePerSocketContext(nullptr), "pPerSocketCtx");
    EXPECT_DEATH(ReleaseRecvIoContext(nullptr), "pPerIoCtx");
    EXPECT_DEATH(ReleaseSendIoContext(nullptr), "pPerIoCtx");
    EXPECT_DEATH(
        {
            PerSocketContext* p = AllocPerSocketContext(FakeSocket(1));
            ReleasePerSocketContext(p);
            ReleasePerSocketContext(p);
        },
        "bRet");
}

TEST_F(ServerUnitsTest, ClosingNothingReportsFalseAndLeavesTheLockFree) {
    EXPECT_FALSE(CloseClient(nullptr));
    // The lock is recursive, so only another thread can tell it is free.
    std::atomic<bool> bEntered(false);
    std::thread other([&] {
        Records().EnterClientLock();
        Records().LeaveClientLock();
        bEntered = true;
    });
    bool bFree = Eventually([&] { return bEntered.load(); });
    EXPECT_TRUE(bFree);
    if (bFree)
        other.join();
    else
        other.detach();  // stuck for good: the test has failed
}

TEST_F(ServerUnitsTest, SecondCloseDoesNothing) {
    // Another client keeps records out, so a record given back twice would
    // be taken without complaint and show up twice below.
    PerSocketContext* pOther = AllocPerSocketContext(FakeSocket(1));
    ASSERT_NE(pOther, nullptr);
    int nPeerFd = -1;
    PerSocketContext* p = OpenClient(&nPeerFd, false);
    ASSERT_NE(p, nullptr);
    PerIoContext* pRecv = p->recvIoCtx;
    PerIoContext* pSend = p->sendIoCtx;

    EXPECT_TRUE(CloseClient(p));
    EXPECT_FALSE(CloseClient(p));
    EXPECT_EQ(p->socket, INVALID_SOCKET);
    EXPECT_TRUE(PeerSeesReset(nPeerFd));  // the close was abortive
    PeerClose(nPeerFd);

    // One record back to each pool: the next take returns it, the one after
    // a different record.
    PerSocketContext* pTaken[2];
    PerIoContext* pRecvTaken[2];
    PerIoContext* pSendTaken[2];
    for (int i = 0; i < 2; ++i) TakeRecords(&pTaken[i], &pRecvTaken[i], &pSendTaken[i]);
    EXPECT_EQ(pTaken[0], p);
    EXPECT_NE(pTaken[1], p);
    EXPECT_EQ(pRecvTaken[0], pRecv);
    EXPECT_NE(pRecvTaken[1], pRecv);
    EXPECT_EQ(pSendTaken[0], pSend);
    EXPECT_NE(pSendTaken[1], pSend);
    for (PerSocketContext* pGiven : pTaken) GiveBack(pGiven);
}

TEST_F(ServerUnitsTest, ThreeThousandClientsExhaustThePoolUntilOneCloses) {
    int nPeerFd = -1;
    std::vector<PerSocketContext*> clients = {OpenClient(&nPeerFd, false)};
    ASSERT_NE(clients[0], nullptr);
    for (int i = 1; i < 3000; ++i) {
        clients.push_back(AllocPerSocketContext(FakeSocket(i)));
        ASSERT_NE(clients.back(), nullptr) << i;
    }
    EXPECT_EQ(AllocPerSocketContext(FakeSocket(3000)), nullptr);

    // The refused allocation took nothing from the I/O pools: their next
    // records are the ones right after the last client's.
    PerIoContext* pRecv = Records().AllocRecvIoContext();
    PerIoContext* pSend = Records().AllocSendIoContext();
    EXPECT_EQ(reinterpret_cast<char*>(pRecv) - reinterpret_cast<char*>(clients.back()->recvIoCtx),
              IO_BLOCK_SIZE);
    EXPECT_EQ(reinterpret_cast<char*>(pSend) - reinterpret_cast<char*>(clients.back()->sendIoCtx),
              IO_BLOCK_SIZE);
    EXPECT_EQ(AllocPerSocketContext(FakeSocket(3000)), nullptr);
    ReleaseRecvIoContext(pRecv);
    ReleaseSendIoContext(pSend);

    ASSERT_TRUE(CloseClient(clients[0]));
    PeerClose(nPeerFd);
    EXPECT_EQ(AllocPerSocketContext(FakeSocket(3001)), clients[0]);
}

// The fault the reference count mends: a client closed while its receive is
// outstanding must keep its records until that receive's late, aborted
// completion has been handled, or they go to the next client and the late
// packet closes that one.
TEST_F(ServerUnitsTest, LateCompletionOfAClosedClientLeavesTheNextClientAlone) {
    int nPeerA = -1;
    int nPeerB = -1;
    PerSocketContext* pA = OpenClient(&nPeerA);
    ASSERT_NE(pA, nullptr);
    PerIoContext* pARecv = pA->recvIoCtx;
    PerIoContext* pASend = pA->sendIoCtx;
    ASSERT_TRUE(RecvPost(pA));
    ASSERT_TRUE(CloseClient(pA));

    PerSocketContext* pB = OpenClient(&nPeerB);
    ASSERT_NE(pB, nullptr);
    ASSERT_TRUE(RecvPost(pB));
    EXPECT_NE(pB, pA);
    EXPECT_NE(pB->recvIoCtx, pARecv);
    EXPECT_NE(pB->sendIoCtx, pASend);
    const PerSocketContext snapshotB = *pB;

    // The aborted receive, as a worker would dequeue and handle it.
    PerSocketContext* pKey = nullptr;
    PerIoContext* pIo = nullptr;
    DWORD dwBytes = 0;
    DWORD ErrCode = 0;
    ASSERT_FALSE(Dequeue(&pKey, &pIo, &dwBytes, &ErrCode));
    ASSERT_EQ(pKey, pA);
    ASSERT_EQ(pIo, pARecv);
    EXPECT_EQ(ErrCode, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    size_t nMark = LogMark();
    HandleFailedRequest(pKey, pIo);
    EXPECT_EQ(LogSince(nMark), "Client Connection Close, Socket will Close.\n");

    EXPECT_EQ(std::memcmp(&snapshotB, pB, sizeof(snapshotB)), 0);
    EXPECT_TRUE(PeerGetsNothing(nPeerB, 100));  // B was not closed
    // Now, and only now, A's records are free, each once.
    PerSocketContext* pC = AllocPerSocketContext(FakeSocket(1));
    PerSocketContext* pD = AllocPerSocketContext(FakeSocket(2));
    ASSERT_NE(pC, nullptr);
    ASSERT_NE(pD, nullptr);
    EXPECT_EQ(pC, pA);
    EXPECT_EQ(pC->recvIoCtx, pARecv);
    EXPECT_EQ(pC->sendIoCtx, pASend);
    for (PerSocketContext* p : {pC, pD}) {
        EXPECT_NE(p, pB);
        EXPECT_NE(p->recvIoCtx, pB->recvIoCtx);
        EXPECT_NE(p->sendIoCtx, pB->sendIoCtx);
    }
    EXPECT_NE(pD, pA);
    EXPECT_NE(pD->recvIoCtx, pARecv);
    EXPECT_NE(pD->sendIoCtx, pASend);
    PeerClose(nPeerA);
    PeerClose(nPeerB);
}

struct PostFailureCase {
    bool bSend;
    DWORD dwTick;
    const char* pszLog;
};

// A request that fails at once logs the tick (signed) and the code, brings no
// packet, and gives back the reference it took.
TEST_F(ServerUnitsTest, PostOnAClosedSocketFailsWithItsTwoLines) {
    const PostFailureCase cases[] = {
        {true, 500,
         "[500] Send Request Error(WSASend Function Failed): 10038\nClient will Close.\n"},
        {false, 0xFFFFFFFEu,
         "[-2] Recv Request Error(WSARecv Function Failed): 10038\nClient will Close.\n"},
    };
    for (const PostFailureCase& c : cases) {
        SCOPED_TRACE(c.pszLog);
        int nPeerFd = -1;
        PerSocketContext* p = OpenClient(&nPeerFd);
        ASSERT_NE(p, nullptr);
        closesocket(p->socket);  // the record keeps the stale value
        SetFakeTick(c.dwTick);
        size_t nMark = LogMark();
        EXPECT_FALSE(c.bSend ? SendPost(p) : RecvPost(p));
        EXPECT_EQ(LogSince(nMark), c.pszLog);
        // Only the open socket's reference is left: dropping it (the socket
        // is closed already) frees the records.
        PerIoContext* pRecv = p->recvIoCtx;
        PerIoContext* pSend = p->sendIoCtx;
        p->socket = INVALID_SOCKET;
        DropReference(p);
        ExpectNextRecords(p, pRecv, pSend);
        SetFakeTick(START_TICK);
        PeerClose(nPeerFd);
    }
}

}  // namespace

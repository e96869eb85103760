/*
 * Gives each test a server with its memory pools and completion port made, running on a fake tick
 * and with no workers yet. A test opens loopback clients whose records come from the server's own
 * pools, then either moves packets through the port by hand with Post and Dequeue or lets
 * StartWorkers put threads on it. Settle sends a marker through the same queue to learn that the
 * workers have got that far. TearDown stops the workers and waits for the number StartWorkers
 * stored before it destroys the server they use.
 */
#include "controller_fixture.h"

#include <cstring>

#include "fake_clock.h"
#include "log_capture.h"
#include "peer.h"
#include "status_window.h"
#include "wait.h"

namespace {

// A key that no client uses: its packet carries no OVERLAPPED.
const ULONG_PTR MARKER_KEY = 7;

}  // namespace

// The zeroed address asks for port 0, so the system picks a free one and getsockname tells which.
// The caller owns the socket returned. On failure the result is INVALID_SOCKET and *pnPort is left
// alone.
SOCKET ListenOnEphemeralPort(u_short* pnPort) {
    SOCKET listener = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (listener == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLength = sizeof(addr);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    *pnPort = ntohs(addr.sin_port);
    return listener;
}

void NetworkControllerTest::SetUp() {
    // Set before the server is built, so that ticks read during its construction are fake ones
    // too.
    SetFakeTick(START_TICK);
    WSADATA wsd;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);  // the destructor's WSACleanup ends it
    m_pServer = &m_server.emplace();
    ASSERT_TRUE(m_pServer->CreateMemoryPools());
    DWORD ErrCode = 0;
    ASSERT_TRUE(m_pServer->m_iocpHandler.Create(0, &ErrCode)) << ErrCode;
}

void NetworkControllerTest::TearDown() {
    // googletest runs TearDown even when SetUp failed, and a failed WSAStartup leaves no server to
    // take down.
    if (m_pServer == nullptr) return;
    m_pServer->m_iocpHandler.StopThreadPool();
    EXPECT_TRUE(WaitUntil([&] { return WorkersEnded() >= m_nWorkers; }));
    UseRealTick();  // the destructor's own bounded wait needs time to pass
    m_server.reset();
    m_pServer = nullptr;
}

// Returns the server's record for a new connection, or null on failure. The peer's descriptor goes
// to *pnPeerFd and is the caller's to close.
PerSocketContext* NetworkControllerTest::OpenClient(int* pnPeerFd, bool bAssociate) {
    u_short nPort = 0;
    SOCKET listener = ListenOnEphemeralPort(&nPort);
    EXPECT_NE(listener, INVALID_SOCKET);
    if (listener == INVALID_SOCKET) return nullptr;
    *pnPeerFd = PeerConnect(nPort);
    // One thread can do both ends because the system completes the connection in the listener's
    // backlog before accept is called. Without a peer accept would block, so it is skipped.
    SOCKET clientsocket = *pnPeerFd >= 0 ? accept(listener, NULL, NULL) : INVALID_SOCKET;
    closesocket(listener);
    EXPECT_NE(clientsocket, INVALID_SOCKET);
    if (clientsocket == INVALID_SOCKET) return nullptr;
    PerSocketContext* pPerSocketCtx = m_pServer->AllocPerSocketContext(clientsocket);
    EXPECT_NE(pPerSocketCtx, nullptr);
    // The record's address is the completion key, which is how Dequeue can hand the key back as a
    // PerSocketContext.
    if (pPerSocketCtx != nullptr && bAssociate) {
        DWORD ErrCode = 0;
        EXPECT_TRUE(m_pServer->m_iocpHandler.Associate(
            clientsocket, reinterpret_cast<ULONG_PTR>(pPerSocketCtx), &ErrCode))
            << ErrCode;
    }
    return pPerSocketCtx;
}

void NetworkControllerTest::GiveBack(PerSocketContext* p, PerIoContext* pRecv,
                                     PerIoContext* pSend) {
    EXPECT_TRUE(m_pServer->m_pSocketCtxPool->Free(p));
    EXPECT_TRUE(m_pServer->m_pRecvCtxPool->Free(pRecv));
    EXPECT_TRUE(m_pServer->m_pSendCtxPool->Free(pSend));
}

// Checks that the pools would hand out exactly these records next. Whatever was taken is given
// back, even after a mismatch, so the pools keep their number of free records.
void NetworkControllerTest::ExpectNextRecords(PerSocketContext* p, PerIoContext* pRecv,
                                              PerIoContext* pSend) {
    PerSocketContext* pTaken = TakeSocketRecord();
    PerIoContext* pRecvTaken = TakeRecvRecord();
    PerIoContext* pSendTaken = TakeSendRecord();
    EXPECT_EQ(pTaken, p);
    EXPECT_EQ(pRecvTaken, pRecv);
    EXPECT_EQ(pSendTaken, pSend);
    GiveBack(pTaken, pRecvTaken, pSendTaken);
}

// The OVERLAPPED pointer is taken as a PerIoContext without any adjustment, so the OVERLAPPED must
// stay at the very start of that struct.
BOOL NetworkControllerTest::Dequeue(PerSocketContext** ppCtx, PerIoContext** ppIo, DWORD* pdwBytes,
                                    DWORD* pErr) {
    return m_pServer->m_iocpHandler.GetCompletionStatus(
        reinterpret_cast<ULONG_PTR*>(ppCtx), pdwBytes, reinterpret_cast<LPOVERLAPPED*>(ppIo), pErr,
        WAIT_BOUND_MS);
}

void NetworkControllerTest::Post(ULONG_PTR key, DWORD dwBytes, OVERLAPPED* pOverlapped) {
    DWORD ErrCode = 0;
    ASSERT_TRUE(m_pServer->m_iocpHandler.PostCompletionStatus(key, dwBytes, pOverlapped, &ErrCode))
        << ErrCode;
}

void NetworkControllerTest::StartWorkers(int nWorkers) {
    ASSERT_TRUE(m_pServer->m_iocpHandler.CreateThreadPool(m_pServer, nWorkers));
    // Stored only once the pool was created, so TearDown does not wait for workers that never
    // started.
    m_nWorkers = nWorkers;
}

// Packets leave the port in the order posted, so a single worker that logs the marker has finished
// all that was queued before it. With several workers another may still be busy with an earlier
// packet.
void NetworkControllerTest::Settle() {
    // The code logged is whatever the worker's last failed dequeue left, so
    // only the text before it is matched.
    const std::string marker = "Getting Completion Packet Failed ";
    // Taken before the post, so the worker's line cannot slip in ahead of the mark and an older
    // marker line is not matched.
    size_t nMark = LogMark();
    Post(MARKER_KEY, 0, NULL);
    ASSERT_NE(WaitForLog(nMark, marker).find(marker), std::string::npos);
}

HWND NetworkControllerTest::StatusWindow() { return StatusWindowOf(m_pServer->m_statistics); }

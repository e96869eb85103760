/*
 * Gives a test a controller with memory pools and a completion port, but no worker threads until
 * StartWorkers is called. OpenClient ties a real loopback connection to a client record and, if
 * asked, to the port; completions are then taken by the test through Dequeue or by the workers.
 * TakeRecords and ExpectNextRecords look at what the pools hand out next to tell whether records
 * were given back. TearDown ends the workers before it destroys the units they run on.
 */
#include "units_fixture.h"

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

SOCKET ListenOnEphemeralPort(u_short* pnPort) {
    SOCKET listener = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (listener == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLength = sizeof(addr);
    // The port is still 0 here, so bind picks a free one and getsockname reads it back into addr.
    // The caller's port is written only after all three calls succeed.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    *pnPort = ntohs(addr.sin_port);
    return listener;
}

void ServerUnitsTest::SetUp() {
    SetFakeTick(START_TICK);
    WSADATA wsd;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);
    m_units.emplace();
    ASSERT_TRUE(Records().CreateMemoryPools());
    DWORD ErrCode = 0;
    ASSERT_TRUE(m_units->iocpHandler.Create(0, &ErrCode)) << ErrCode;
}

void ServerUnitsTest::TearDown() {
    // m_units is empty if WSAStartup failed in SetUp: there is nothing to stop and no WSACleanup
    // is owed.
    if (!m_units) return;
    m_units->iocpHandler.StopThreadPool();
    // Workers use the objects inside m_units, so their end is awaited before the reset below.
    EXPECT_TRUE(Eventually([&] { return WorkersEnded() >= m_nWorkers; }));
    UseRealTick();
    m_units.reset();
    WSACleanup();
}

PerSocketContext* ServerUnitsTest::OpenClient(int* pnPeerFd, bool bAssociate) {
    u_short nPort = 0;
    SOCKET listener = ListenOnEphemeralPort(&nPort);
    EXPECT_NE(listener, INVALID_SOCKET);
    if (listener == INVALID_SOCKET) return nullptr;
    *pnPeerFd = PeerConnect(nPort);
    // One thread can play both ends: the system completes the handshake into the listen backlog,
    // so PeerConnect returns before accept is called. Closing the listener afterwards leaves the
    // accepted connection open.
    SOCKET clientsocket = *pnPeerFd >= 0 ? accept(listener, NULL, NULL) : INVALID_SOCKET;
    closesocket(listener);
    EXPECT_NE(clientsocket, INVALID_SOCKET);
    if (clientsocket == INVALID_SOCKET) return nullptr;
    PerSocketContext* pPerSocketCtx = AllocPerSocketContext(clientsocket);
    EXPECT_NE(pPerSocketCtx, nullptr);
    if (pPerSocketCtx != nullptr && bAssociate) {
        DWORD ErrCode = 0;
        // The record's address becomes the completion key, which is how Dequeue gets the client
        // back from a packet.
        EXPECT_TRUE(m_units->iocpHandler.Associate(
            clientsocket, reinterpret_cast<ULONG_PTR>(pPerSocketCtx), &ErrCode))
            << ErrCode;
    }
    return pPerSocketCtx;
}

void ServerUnitsTest::TakeRecords(PerSocketContext** pp, PerIoContext** ppRecv,
                                  PerIoContext** ppSend) {
    *pp = AllocPerSocketContext(INVALID_SOCKET);
    *ppRecv = *pp != nullptr ? (*pp)->recvIoCtx : nullptr;
    *ppSend = *pp != nullptr ? (*pp)->sendIoCtx : nullptr;
}

void ServerUnitsTest::ExpectNextRecords(PerSocketContext* p, PerIoContext* pRecv,
                                        PerIoContext* pSend) {
    PerSocketContext* pTaken = nullptr;
    PerIoContext* pRecvTaken = nullptr;
    PerIoContext* pSendTaken = nullptr;
    // The pools hand out the block given back last first, so records freed just before this call
    // must be the ones taken now. They are given back afterwards, leaving the pools as they were.
    TakeRecords(&pTaken, &pRecvTaken, &pSendTaken);
    EXPECT_EQ(pTaken, p);
    EXPECT_EQ(pRecvTaken, pRecv);
    EXPECT_EQ(pSendTaken, pSend);
    if (pTaken != nullptr) GiveBack(pTaken);
}

BOOL ServerUnitsTest::Dequeue(PerSocketContext** ppCtx, PerIoContext** ppIo, DWORD* pdwBytes,
                              DWORD* pErr) {
    // The OVERLAPPED address is read as a PerIoContext address, which holds only while the
    // OVERLAPPED lies at the very start of that struct.
    return m_units->iocpHandler.GetCompletionStatus(reinterpret_cast<ULONG_PTR*>(ppCtx), pdwBytes,
                                                    reinterpret_cast<LPOVERLAPPED*>(ppIo), pErr,
                                                    WaitBoundMs());
}

void ServerUnitsTest::Post(ULONG_PTR key, DWORD dwBytes, OVERLAPPED* pOverlapped) {
    DWORD ErrCode = 0;
    ASSERT_TRUE(m_units->iocpHandler.PostCompletionStatus(key, dwBytes, pOverlapped, &ErrCode))
        << ErrCode;
}

void ServerUnitsTest::StartWorkers(int nWorkers) {
    ASSERT_TRUE(m_units->iocpHandler.CreateThreadPool(&*m_units, nWorkers));
    // TearDown waits for this many workers to end.
    m_nWorkers = nWorkers;
}

void ServerUnitsTest::Settle() {
    // The code logged is whatever the worker's last failed dequeue left, so
    // only the text before it is matched.
    const std::string marker = "Getting Completion Packet Failed ";
    // The mark is taken before the post; otherwise a quick worker could log its line ahead of the
    // mark and the wait would miss it. Workers must be running, since one of them has to dequeue
    // the packet.
    size_t nMark = LogMark();
    Post(MARKER_KEY, 0, NULL);
    ASSERT_NE(WaitForLog(nMark, marker).find(marker), std::string::npos);
}

HWND ServerUnitsTest::StatusWindow() { return StatusWindowOf(m_units->statistics); }

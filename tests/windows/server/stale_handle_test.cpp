// A receive posted by one worker on a client that another worker closes
// meanwhile: the poster has loaded the socket handle and not yet posted when
// the close runs, and the next accepted socket may be handed the same value,
// as under Wine or Windows. On the POSIX layer a stale value fails by its
// generation, so there the test passes with either order.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "clientrecords.h"
#include "held_recv.h"
#include "iocphandler.h"

namespace {

const DWORD WAIT_BOUND_MS = 10000;

SOCKET PeerSocket() { return WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED); }

// A loopback connection: the accepted end and the peer's.
struct Connection {
    SOCKET accepted = INVALID_SOCKET;
    SOCKET peer = INVALID_SOCKET;
};

// The peer's socket is made first, so the accepted end is the only socket
// made after it: the one that may be handed a value closed meanwhile.
Connection Connect(SOCKET listener, SOCKET peer) {
    sockaddr_in addr;
    int nLength = sizeof(addr);
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &nLength);
    Connection c;
    c.peer = peer;
    if (connect(c.peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        c.accepted = accept(listener, NULL, NULL);
    return c;
}

SOCKET Listen() {
    SOCKET listener = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 4) != 0) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

class StaleHandle : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA wsd;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);
        ASSERT_TRUE(m_records.CreateMemoryPools());
        DWORD ErrCode = 0;
        ASSERT_TRUE(m_port.Create(0, &ErrCode)) << ErrCode;
        m_listener = Listen();
        ASSERT_NE(m_listener, INVALID_SOCKET);
    }
    void TearDown() override {
        closesocket(m_listener);
        WSACleanup();
    }

    // A client as the accept loop sets it up, before its first receive.
    PerSocketContext* OpenClient(Connection* pConnection) {
        *pConnection = Connect(m_listener, PeerSocket());
        EXPECT_NE(pConnection->accepted, INVALID_SOCKET);
        PerSocketContext* p = m_records.AllocPerSocketContext(pConnection->accepted);
        DWORD ErrCode = 0;
        EXPECT_TRUE(
            m_port.Associate(pConnection->accepted, reinterpret_cast<ULONG_PTR>(p), &ErrCode))
            << ErrCode;
        return p;
    }

    ClientRecords m_records;
    IocpHandler m_port;
    SOCKET m_listener = INVALID_SOCKET;
};

// Client A's receive is held after its load of A's handle; A is closed and B
// accepted; then the receive goes on. It must end as A's request, never be
// posted on B's socket with A's record (which would close B as "Critical
// Error" and keep A's records out for good).
TEST_F(StaleHandle, ReceiveHeldAcrossTheCloseNeverReachesTheNextClientsSocket) {
    HeldRecv hold;
    Connection a;
    PerSocketContext* pA = OpenClient(&a);
    ASSERT_NE(pA, nullptr);
    SOCKET peerB = PeerSocket();
    hold.Arm();
    bool bPosted = false;
    std::thread poster([&] { bPosted = m_records.RecvPost(pA); });
    ASSERT_TRUE(hold.WaitHeld(WAIT_BOUND_MS));
    EXPECT_TRUE(m_records.CloseClient(pA, false));
    // Wine hands out the lowest free handle value, and accept takes one
    // handle of its own before the new socket's: with A's peer closed too,
    // that one takes the peer's value and B's socket A's, if A's is free.
    closesocket(a.peer);
    Connection b = Connect(m_listener, peerB);
    ASSERT_NE(b.accepted, INVALID_SOCKET);
    std::printf("client A's socket %llu, client B's %llu: %s\n",
                static_cast<unsigned long long>(a.accepted),
                static_cast<unsigned long long>(b.accepted),
                a.accepted == b.accepted ? "the value was reused" : "a new value");
    PerSocketContext* pB = m_records.AllocPerSocketContext(b.accepted);
    ASSERT_NE(pB, nullptr);
    DWORD ErrCode = 0;
    ASSERT_TRUE(m_port.Associate(b.accepted, reinterpret_cast<ULONG_PTR>(pB), &ErrCode)) << ErrCode;
    ASSERT_TRUE(m_records.RecvPost(pB));
    hold.Release();
    poster.join();

    // B gets one byte, then is closed: every request left on its socket ends.
    ASSERT_EQ(send(b.peer, "x", 1, 0), 1);
    int nEnded = bPosted ? 0 : 1;  // A's receive, failed at once or by its packet
    bool bBReceived = false;
    bool bBClosed = false;
    for (;;) {
        PerSocketContext* pKey = nullptr;
        PerIoContext* pIo = nullptr;
        DWORD dwBytes = 0;
        DWORD dwErr = 0;
        BOOL bOk = m_port.GetCompletionStatus(reinterpret_cast<ULONG_PTR*>(&pKey), &dwBytes,
                                              reinterpret_cast<LPOVERLAPPED*>(&pIo), &dwErr,
                                              bBClosed ? 1000 : WAIT_BOUND_MS);
        if (pIo == nullptr) break;  // nothing more came
        if (pKey == pB) {
            EXPECT_TRUE(pIo == pB->recvIoCtx) << "a packet of B's socket carries A's record";
            if (pIo == pB->recvIoCtx && bOk && dwBytes == 1) bBReceived = true;
        } else {
            EXPECT_EQ(pKey, pA);
            EXPECT_EQ(pIo, pA->recvIoCtx);
            ++nEnded;
        }
        if (bBReceived && !bBClosed) {
            bBClosed = m_records.CloseClient(pB, false);
            EXPECT_TRUE(bBClosed);
        }
    }
    EXPECT_TRUE(bBReceived) << "B's own receive did not get B's byte";
    EXPECT_EQ(nEnded, 1) << "A's receive did not end as A's";
    closesocket(b.peer);
}

}  // namespace

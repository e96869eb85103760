// Overlapped receives and sends through a completion port: the dequeue
// outcomes of each way a request can end.
#include "loopback.h"
#include "under_wine.h"

#include <cstring>
#include <vector>

namespace {

constexpr ULONG_PTR kKey = 0x5eed;

// One connection whose server side is associated with a port under kKey.
class Overlapped : public WinsockTest {
protected:
    void SetUp() override {
        WinsockTest::SetUp();
        pConn = new Connection;
        pPort = new Port;
        ASSERT_EQ(
            CreateIoCompletionPort(reinterpret_cast<HANDLE>(pConn->server), pPort->h, kKey, 0),
            pPort->h);
    }
    void TearDown() override {
        delete pConn;
        delete pPort;
        WinsockTest::TearDown();
    }

    // Posts a receive into recvBuf; the result of WSARecv.
    int PostReceive(DWORD* pdwBytes = nullptr) {
        DWORD dwBytes = 0, dwFlags = 0;
        WSABUF buf{sizeof recvBuf, recvBuf};
        std::memset(&recvOv, 0, sizeof recvOv);
        return WSARecv(pConn->server, &buf, 1, pdwBytes ? pdwBytes : &dwBytes, &dwFlags, &recvOv,
                       NULL);
    }
    int PostSend(const char* pData, ULONG nLength, DWORD* pdwBytes = nullptr) {
        DWORD dwBytes = 0;
        WSABUF buf{nLength, const_cast<char*>(pData)};
        std::memset(&sendOv, 0, sizeof sendOv);
        return WSASend(pConn->server, &buf, 1, pdwBytes ? pdwBytes : &dwBytes, 0, &sendOv, NULL);
    }
    void ExpectPending(int nResult) {
        EXPECT_EQ(nResult, SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    // A request that finished at once (result 0, dwAtOnce bytes) or is
    // pending yields one successful packet of dwBytes.
    void ExpectOnePacket(int nResult, DWORD dwAtOnce, LPOVERLAPPED pOverlapped, DWORD dwBytes) {
        if (nResult == 0) {
            EXPECT_EQ(dwAtOnce, dwBytes);
        } else {
            ExpectPending(nResult);
        }
        Dequeued d = Dequeue(pPort->h);
        ASSERT_TRUE(d.bOk) << d.dwError;
        EXPECT_EQ(d.dwBytes, dwBytes);
        EXPECT_EQ(d.pOverlapped, pOverlapped);
    }
    void ExpectNothingMore() {
        Dequeued d = Dequeue(pPort->h, 100);
        EXPECT_FALSE(d.bOk);
        EXPECT_EQ(d.pOverlapped, static_cast<LPOVERLAPPED>(NULL));
        EXPECT_EQ(d.dwError, static_cast<DWORD>(WAIT_TIMEOUT));
    }

    Connection* pConn = nullptr;
    Port* pPort = nullptr;
    OVERLAPPED recvOv{}, sendOv{};
    char recvBuf[4096];
};

TEST_F(Overlapped, ReceiveOnAnIdleSocketCompletesWhenDataArrives) {
    ExpectPending(PostReceive());
    ExpectNothingMore();
    ASSERT_EQ(send(pConn->client, "hello", 5, 0), 5);
    Dequeued d = Dequeue(pPort->h);
    ASSERT_TRUE(d.bOk) << d.dwError;
    EXPECT_EQ(d.key, kKey);
    EXPECT_EQ(d.dwBytes, 5u);
    EXPECT_EQ(d.pOverlapped, &recvOv);
    EXPECT_EQ(std::memcmp(recvBuf, "hello", 5), 0);
}

// Whether a request finishes at once or later, it yields exactly one packet
// (with the data already there, both finish at once on the layer).
TEST_F(Overlapped, RequestsFinishingAtOnceStillYieldOnePacketEach) {
    ASSERT_EQ(send(pConn->client, "abc", 3, 0), 3);
    Sleep(50);
    DWORD dwReceived = 0;
    const int nReceiveResult = PostReceive(&dwReceived);
    ExpectOnePacket(nReceiveResult, dwReceived, &recvOv, 3);
    EXPECT_EQ(std::memcmp(recvBuf, "abc", 3), 0);
    DWORD dwSent = 0;
    const int nSendResult = PostSend("xyz", 3, &dwSent);
    ExpectOnePacket(nSendResult, dwSent, &sendOv, 3);
    ExpectNothingMore();
    char echo[3];
    ASSERT_EQ(recv(pConn->client, echo, 3, 0), 3);
    EXPECT_EQ(std::memcmp(echo, "xyz", 3), 0);
}

TEST_F(Overlapped, PeerCloseCompletesAReceiveWithZeroBytes) {
    ExpectPending(PostReceive());
    ASSERT_EQ(shutdown(pConn->client, SD_SEND), 0);
    Dequeued d = Dequeue(pPort->h);
    EXPECT_TRUE(d.bOk) << d.dwError;
    EXPECT_EQ(d.dwBytes, 0u);
    EXPECT_EQ(d.key, kKey);
    EXPECT_EQ(d.pOverlapped, &recvOv);
}

TEST_F(Overlapped, PeerResetFailsAPendingReceiveWithNetnameDeleted) {
    ExpectPending(PostReceive());
    SetAbortiveClose(pConn->client);
    ASSERT_EQ(closesocket(pConn->client), 0);
    pConn->client = INVALID_SOCKET;
    Dequeued d = Dequeue(pPort->h);
    EXPECT_FALSE(d.bOk);
    EXPECT_EQ(d.pOverlapped, &recvOv);
    EXPECT_EQ(d.key, kKey);
    EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_NETNAME_DELETED));
}

// The peer reads nothing, so the large send stays pending beside the receive.
TEST_F(Overlapped, ClosesocketAbortsEveryOutstandingRequest) {
    TODO_WINE("closesocket leaves the socket's outstanding requests pending");
    SetIntOption(pConn->client, SOL_SOCKET, SO_RCVBUF, 4096);
    SetIntOption(pConn->server, SOL_SOCKET, SO_SNDBUF, 4096);
    std::vector<char> big(8 << 20, 'x');
    ExpectPending(PostReceive());
    ExpectPending(PostSend(big.data(), static_cast<ULONG>(big.size())));
    ASSERT_EQ(closesocket(pConn->server), 0);
    const SOCKET closed = pConn->server;
    pConn->server = INVALID_SOCKET;
    std::vector<LPOVERLAPPED> aborted;
    for (int i = 0; i < 2; ++i) {
        Dequeued d = Dequeue(pPort->h);
        EXPECT_FALSE(d.bOk);
        EXPECT_EQ(d.dwError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        aborted.push_back(d.pOverlapped);
    }
    EXPECT_TRUE((aborted == std::vector<LPOVERLAPPED>{&recvOv, &sendOv}) ||
                (aborted == std::vector<LPOVERLAPPED>{&sendOv, &recvOv}));
    // A request on the closed socket fails at once and leaves no packet.
    DWORD dwBytes = 0, dwFlags = 0;
    WSABUF buf{sizeof recvBuf, recvBuf};
    EXPECT_EQ(WSARecv(closed, &buf, 1, &dwBytes, &dwFlags, &recvOv, NULL), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    ExpectNothingMore();
}

// Loopback takes a large send in pieces (the small send buffer makes them
// many); the request completes once, when the slow reader has taken every
// byte, and the bytes arrive in order.
TEST_F(Overlapped, LargeSendToASlowReaderCompletesOnceWithEveryByte) {
    SetIntOption(pConn->server, SOL_SOCKET, SO_SNDBUF, 4096);
    constexpr size_t kSize = 4 << 20;
    std::vector<char> data(kSize);
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
    size_t nFirstWrong = kSize;
    size_t nReceived = 0;
    Thread reader([&] {
        std::vector<char> chunk(1000);
        while (nReceived < kSize) {
            int n = recv(pConn->client, chunk.data(), static_cast<int>(chunk.size()), 0);
            if (n <= 0) return;
            for (int i = 0; i < n && nFirstWrong == kSize; ++i) {
                if (chunk[i] != data[nReceived + i]) nFirstWrong = nReceived + i;
            }
            nReceived += static_cast<size_t>(n);
            if (nReceived % (256 << 10) < static_cast<size_t>(n)) Sleep(5);
        }
    });
    int nResult = PostSend(data.data(), static_cast<ULONG>(kSize));
    if (nResult != 0) ExpectPending(nResult);
    Dequeued d = Dequeue(pPort->h, 60000);
    ASSERT_TRUE(d.bOk) << d.dwError;
    EXPECT_EQ(d.dwBytes, kSize);
    EXPECT_EQ(d.pOverlapped, &sendOv);
    ASSERT_TRUE(reader.Join(60000));
    EXPECT_EQ(nReceived, kSize);
    EXPECT_EQ(nFirstWrong, kSize);
    ExpectNothingMore();
}

// A request made on a thread that never waits on the port (like the accept
// loop's first receive) reaches a waiting thread.
TEST_F(Overlapped, PacketOfARequestFromAnotherThreadReachesTheWaiter) {
    Dequeued d{};
    Thread waiter([&] { d = Dequeue(pPort->h); });
    Sleep(50);
    Thread poster([&] {
        int nResult = PostSend("ping", 4);
        if (nResult != 0) ExpectPending(nResult);
    });
    ASSERT_TRUE(poster.Join());
    ASSERT_TRUE(waiter.Join());
    EXPECT_TRUE(d.bOk) << d.dwError;
    EXPECT_EQ(d.pOverlapped, &sendOv);
    EXPECT_EQ(d.dwBytes, 4u);
}

// A thread that dequeued from the port and then made a request that finished
// at once ends without waiting again: its packet still reaches the port.
TEST_F(Overlapped, PacketOfAnEndedWorkersRequestIsNotLost) {
    ASSERT_TRUE(PostQueuedCompletionStatus(pPort->h, 0, 2, NULL));
    Thread worker([&] {
        EXPECT_TRUE(Dequeue(pPort->h).bOk);
        PostSend("pong", 4);
    });
    ASSERT_TRUE(worker.Join());
    Dequeued d = Dequeue(pPort->h);
    EXPECT_TRUE(d.bOk) << d.dwError;
    EXPECT_EQ(d.pOverlapped, &sendOv);
}

TEST_F(Overlapped, AssociatingTwiceOrAStaleSocketFails) {
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(pConn->server), pPort->h, kKey, 0),
              static_cast<HANDLE>(NULL));
    SOCKET stale = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    closesocket(stale);
    SetLastError(0);
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(stale), pPort->h, kKey, 0),
              static_cast<HANDLE>(NULL));
    EXPECT_NE(GetLastError(), 0u);
}

}  // namespace

// Echo through one port served by a pool, many connections at once: every
// byte must come back in order, whichever worker handles which packet.
#include "loopback.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr ULONG_PTR kQuitKey = 1;

// One server-side connection: a receive record and a send record, with the
// next receive posted only when the echo send has completed.
struct Echoer {
    SOCKET s;
    OVERLAPPED recvOv{}, sendOv{};
    char buf[4096];
    DWORD dwPending = 0;

    bool Receive() { return PostReceiveInto(s, buf, sizeof buf, &recvOv); }
    bool Send(DWORD dwLength) {
        DWORD dwBytes = 0;
        WSABUF b{dwLength, buf};
        std::memset(&sendOv, 0, sizeof sendOv);
        return WSASend(s, &b, 1, &dwBytes, 0, &sendOv, NULL) == 0 ||
               WSAGetLastError() == WSA_IO_PENDING;
    }
};

void ServeUntilQuit(HANDLE hPort, std::atomic<int>& nFaults) {
    for (;;) {
        Dequeued d = Dequeue(hPort, INFINITE);
        if (d.bOk && d.key == kQuitKey) return;
        auto* pEchoer = reinterpret_cast<Echoer*>(d.key);
        if (!d.bOk || d.dwBytes == 0) {
            nFaults.fetch_add(1);
            continue;
        }
        bool bPosted =
            d.pOverlapped == &pEchoer->recvOv ? pEchoer->Send(d.dwBytes) : pEchoer->Receive();
        if (!bPosted) nFaults.fetch_add(1);
    }
}

class Echo : public WinsockTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(Echo, ManyConnectionsThroughOnePoolEchoEveryByte) {
    constexpr int kConnections = 16, kWorkers = 6, kRounds = 200;
    Port port(GetParam());
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::unique_ptr<Echoer>> echoers;
    for (int i = 0; i < kConnections; ++i) {
        conns.push_back(std::make_unique<Connection>());
        echoers.push_back(std::make_unique<Echoer>());
        echoers.back()->s = conns.back()->server;
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conns.back()->server), port.h,
                                         reinterpret_cast<ULONG_PTR>(echoers.back().get()), 0),
                  port.h);
        ASSERT_TRUE(echoers.back()->Receive());
    }
    std::atomic<int> nFaults{0};
    std::vector<std::unique_ptr<Thread>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(std::make_unique<Thread>([&] { ServeUntilQuit(port.h, nFaults); }));
    }
    std::atomic<int> nWrong{0};
    std::vector<std::unique_ptr<Thread>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Thread>([&, i] {
            char out[4096], in[4096];
            for (int r = 0; r < kRounds; ++r) {
                const int nLength = 1 + (r * 977 + i * 131) % 4096;
                for (int k = 0; k < nLength; ++k) out[k] = static_cast<char>(r + k + i);
                if (send(conns[i]->client, out, nLength, 0) != nLength)
                    return nWrong.fetch_add(1), void();
                for (int nGot = 0; nGot < nLength;) {
                    int n = recv(conns[i]->client, in + nGot, nLength - nGot, 0);
                    if (n <= 0) return nWrong.fetch_add(1), void();
                    nGot += n;
                }
                if (std::memcmp(in, out, nLength) != 0) nWrong.fetch_add(1);
            }
        }));
    }
    for (auto& pClient : clients) ASSERT_TRUE(pClient->Join(60000));
    for (int i = 0; i < kWorkers; ++i) PostQueuedCompletionStatus(port.h, 0, kQuitKey, NULL);
    for (auto& pWorker : workers) ASSERT_TRUE(pWorker->Join());
    EXPECT_EQ(nWrong.load(), 0);
    EXPECT_EQ(nFaults.load(), 0);
    // Each echoer's last receive is still out and its records belong to the
    // system until that receive's packet is dequeued: close the sockets and
    // take the aborted receives before the records go.
    for (auto& pConn : conns) {
        closesocket(pConn->server);
        pConn->server = INVALID_SOCKET;
    }
    for (int i = 0; i < kConnections; ++i) {
        Dequeued d = Dequeue(port.h, 10000);
        EXPECT_FALSE(d.bOk);
        EXPECT_NE(d.pOverlapped, static_cast<LPOVERLAPPED>(NULL));
    }
}

INSTANTIATE_TEST_SUITE_P(Concurrency, Echo, ::testing::Values(0u, 1u));

}  // namespace

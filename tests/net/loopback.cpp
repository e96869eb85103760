/*
 * Sets up TCP connections on loopback, wraps port dequeues and threads, and runs an echo load
 * through a completion port. In EchoEveryByte the completion key carries the address of a
 * connection's Echoer, so whichever worker takes a packet finds the state it belongs to, and the
 * packet's OVERLAPPED tells it whether to send or receive next. Blocking client threads check the
 * bytes that come back. Winsock must be started before a socket is made, and buffers and
 * OVERLAPPED records must outlive their requests, which sets the order of the shutdown.
 */
#include "loopback.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

void WinsockTest::SetUp() {
    WSADATA wsd;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);
}

void WinsockTest::TearDown() { EXPECT_EQ(WSACleanup(), 0); }

sockaddr_in Loopback(u_short wPort) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(wPort);
    return address;
}

SOCKET Listen(u_short* pwPort) {
    SOCKET s = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    // Port 0 lets the system choose a free port; getsockname below reads back which one.
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(s, SOMAXCONN), 0);
    int nLength = sizeof address;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &nLength), 0);
    *pwPort = ntohs(address.sin_port);
    return s;
}

SOCKET Connect(u_short wPort) {
    SOCKET s = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in address = Loopback(wPort);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << WSAGetLastError();
    return s;
}

bool PostReceiveInto(SOCKET s, char* buf, ULONG nLength, OVERLAPPED* pOverlapped) {
    DWORD dwBytes = 0, dwFlags = 0;
    WSABUF b{nLength, buf};
    // The record may hold the result of an earlier request, so it must not be passed in while one
    // is still under way. The WSABUF can be a local because WSARecv captures it before returning;
    // buf cannot.
    std::memset(pOverlapped, 0, sizeof *pOverlapped);
    return WSARecv(s, &b, 1, &dwBytes, &dwFlags, pOverlapped, NULL) == 0 ||
           WSAGetLastError() == WSA_IO_PENDING;
}

Connection::Connection() {
    u_short wPort = 0;
    SOCKET listener = Listen(&wPort);
    // One thread can open both ends: the listener's backlog lets connect finish before accept is
    // called.
    client = Connect(wPort);
    server = accept(listener, NULL, NULL);
    EXPECT_NE(server, INVALID_SOCKET) << WSAGetLastError();
    closesocket(listener);
}

Connection::~Connection() {
    // INVALID_SOCKET marks an end already closed by its user; without that mark a reused socket
    // number could be closed here.
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
}

Port::Port(DWORD dwConcurrency)
    : h(CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, dwConcurrency)) {
    EXPECT_NE(h, static_cast<HANDLE>(NULL)) << GetLastError();
}

Port::~Port() {
    if (h != NULL) CloseHandle(h);
}

Dequeued Dequeue(HANDLE hPort, DWORD dwMilliseconds) {
    // Starts from marker values, so an output the call leaves unwritten is noticed: after a
    // timeout, pOverlapped is NULL only if the call set it.
    Dequeued d{FALSE, 0xdead, 0xbad, reinterpret_cast<LPOVERLAPPED>(1), 0};
    d.bOk = GetQueuedCompletionStatus(hPort, &d.dwBytes, &d.key, &d.pOverlapped, dwMilliseconds);
    if (!d.bOk) d.dwError = GetLastError();
    return d;
}

namespace {
DWORD WINAPI RunBody(LPVOID pvBody) {
    (*static_cast<std::function<void()>*>(pvBody))();
    return 0;
}
}  // namespace

// The new thread may run at once and reads m_fnBody through its address, so that member must be
// initialized, and hence declared, before m_hThread.
Thread::Thread(std::function<void()> fnBody)
    : m_fnBody(std::move(fnBody)), m_hThread(CreateThread(NULL, 0, RunBody, &m_fnBody, 0, NULL)) {
    EXPECT_NE(m_hThread, static_cast<HANDLE>(NULL));
}

Thread::~Thread() {
    // A thread still running here would outlive its body: stop the test hard.
    if (m_hThread != NULL && !Join(kSoonMs)) std::abort();
}

// A timeout keeps the handle, so Join can be tried again; after a success further calls return
// true at once.
bool Thread::Join(DWORD dwMilliseconds) {
    if (m_hThread == NULL) return true;
    if (WaitForSingleObject(m_hThread, dwMilliseconds) != WAIT_OBJECT_0) return false;
    CloseHandle(m_hThread);
    m_hThread = NULL;
    return true;
}

// A failed assertion returns only from this helper; the caller carries on.
void SetIntOption(SOCKET s, int nLevel, int nName, int nValue) {
    ASSERT_EQ(setsockopt(s, nLevel, nName, reinterpret_cast<const char*>(&nValue), sizeof nValue),
              0)
        << WSAGetLastError();
}

void SetAbortiveClose(SOCKET s) {
    // Linger on with zero seconds makes closesocket drop unsent data instead of closing in the
    // normal way.
    linger l{1, 0};
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
}

namespace {

constexpr ULONG_PTR kQuitKey = 1;  // the workers' end

// One server-side connection: a receive record and a send record, with the
// next receive posted only when the echo send has completed.
struct Echoer {
    SOCKET s;
    // Two records let a packet's address tell which request ended. Receive and send alternate, so
    // they can share buf, and no two workers handle the same Echoer at once.
    OVERLAPPED recvOv{}, sendOv{};
    char buf[4096];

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
        // Must come first: the quit key is no Echoer address, and its packet has zero bytes, which
        // would count as a fault below.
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

}  // namespace

void EchoEveryByte(HANDLE hPort, int nConnections, int nWorkers, int nRounds) {
    std::vector<std::unique_ptr<Connection>> conns;
    // Held by pointer so that the addresses used as keys stay valid when the vector grows.
    std::vector<std::unique_ptr<Echoer>> echoers;
    for (int i = 0; i < nConnections; ++i) {
        conns.push_back(std::make_unique<Connection>());
        echoers.push_back(std::make_unique<Echoer>());
        echoers.back()->s = conns.back()->server;
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conns.back()->server), hPort,
                                         reinterpret_cast<ULONG_PTR>(echoers.back().get()), 0),
                  hPort);
        ASSERT_TRUE(echoers.back()->Receive());
    }
    std::atomic<int> nFaults{0};
    std::vector<std::unique_ptr<Thread>> workers;
    for (int i = 0; i < nWorkers; ++i) {
        workers.push_back(std::make_unique<Thread>([&] { ServeUntilQuit(hPort, nFaults); }));
    }
    std::atomic<int> nWrong{0};
    std::vector<std::unique_ptr<Thread>> clients;
    for (int i = 0; i < nConnections; ++i) {
        clients.push_back(std::make_unique<Thread>([&, i] {
            char out[4096], in[4096];
            for (int r = 0; r < nRounds; ++r) {
                // Lengths vary by round and connection within 1 to 4096, the size of the buffers:
                // connection 0 sends 1 byte in round 0, 978 in round 1 and 790 in round 5.
                const int nLength = 1 + (r * 977 + i * 131) % 4096;
                // Neighbouring bytes differ by one, so a lost or shifted byte fails the
                // comparison.
                for (int k = 0; k < nLength; ++k) out[k] = static_cast<char>(r + k + i);
                if (send(conns[i]->client, out, nLength, 0) != nLength)
                    return nWrong.fetch_add(1), void();
                // TCP keeps no block boundaries, so an echo may arrive in pieces; an error or
                // early close ends this client with one count in nWrong.
                for (int nGot = 0; nGot < nLength;) {
                    int n = recv(conns[i]->client, in + nGot, nLength - nGot, 0);
                    if (n <= 0) return nWrong.fetch_add(1), void();
                    nGot += n;
                }
                if (std::memcmp(in, out, nLength) != 0) nWrong.fetch_add(1);
            }
        }));
    }
    // Clients finish first because they need the workers' echoes. Each worker then takes one quit
    // packet and ends, hence one per worker.
    for (auto& pClient : clients) ASSERT_TRUE(pClient->Join(60000));
    for (int i = 0; i < nWorkers; ++i) PostQueuedCompletionStatus(hPort, 0, kQuitKey, NULL);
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
    for (int i = 0; i < nConnections; ++i) {
        Dequeued d = Dequeue(hPort, 10000);
        EXPECT_FALSE(d.bOk);
        // A non-NULL record tells an aborted receive from a timeout, which also returns FALSE.
        EXPECT_NE(d.pOverlapped, static_cast<LPOVERLAPPED>(NULL));
    }
}

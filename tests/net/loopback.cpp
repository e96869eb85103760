#include "loopback.h"

#include <cstdlib>
#include <cstring>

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
    // The checks here are EXPECT, not ASSERT, because a fatal assertion can only return from a
    // void function.
    EXPECT_NE(s, INVALID_SOCKET) << WSAGetLastError();
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(s, SOMAXCONN), 0);
    // Binding to port 0 let the system choose; reading the name back is how the caller learns
    // which port it got.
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

// On success the caller must keep buf and the OVERLAPPED alive until the packet is dequeued.
bool PostReceiveInto(SOCKET s, char* buf, ULONG nLength, OVERLAPPED* pOverlapped) {
    DWORD dwBytes = 0, dwFlags = 0;
    WSABUF b{nLength, buf};
    std::memset(pOverlapped, 0, sizeof *pOverlapped);
    return WSARecv(s, &b, 1, &dwBytes, &dwFlags, pOverlapped, NULL) == 0 ||
           WSAGetLastError() == WSA_IO_PENDING;
}

Connection::Connection() {
    u_short wPort = 0;
    SOCKET listener = Listen(&wPort);
    // The connect finishes against the listen backlog, so one thread can connect first and accept
    // afterwards without blocking itself.
    client = Connect(wPort);
    server = accept(listener, NULL, NULL);
    EXPECT_NE(server, INVALID_SOCKET) << WSAGetLastError();
    closesocket(listener);
}

// A test that closes an end itself sets it to INVALID_SOCKET, so that it is not closed a second
// time here.
Connection::~Connection() {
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
    // The outputs start with values no test expects. A NULL pOverlapped after a time-out therefore
    // shows that the call wrote it.
    Dequeued d{FALSE, 0xdead, 0xbad, reinterpret_cast<LPOVERLAPPED>(1), 0};
    d.bOk = GetQueuedCompletionStatus(hPort, &d.dwBytes, &d.key, &d.pOverlapped, dwMilliseconds);
    // Read at once, before another call on this thread can replace the error.
    if (!d.bOk) d.dwError = GetLastError();
    return d;
}

namespace {
DWORD WINAPI RunBody(LPVOID pvBody) {
    (*static_cast<std::function<void()>*>(pvBody))();
    return 0;
}
}  // namespace

// The body is declared before the handle in the class, so it is fully built when the new thread
// gets its address. The class cannot be copied, so that address holds.
Thread::Thread(std::function<void()> fnBody)
    : m_fnBody(std::move(fnBody)), m_hThread(CreateThread(NULL, 0, RunBody, &m_fnBody, 0, NULL)) {
    EXPECT_NE(m_hThread, static_cast<HANDLE>(NULL));
}

Thread::~Thread() {
    // A thread still running here would outlive its body: stop the test hard.
    if (m_hThread != NULL && !Join(kSoonMs)) std::abort();
}

// After a time-out the handle is kept and Join may be tried again. After success it is cleared, so
// another Join, or the destructor, returns true at once.
bool Thread::Join(DWORD dwMilliseconds) {
    if (m_hThread == NULL) return true;
    if (WaitForSingleObject(m_hThread, dwMilliseconds) != WAIT_OBJECT_0) return false;
    CloseHandle(m_hThread);
    m_hThread = NULL;
    return true;
}

void SetIntOption(SOCKET s, int nLevel, int nName, int nValue) {
    ASSERT_EQ(setsockopt(s, nLevel, nName, reinterpret_cast<const char*>(&nValue), sizeof nValue),
              0)
        << WSAGetLastError();
}

void SetAbortiveClose(SOCKET s) {
    // Linger on with a time of 0 makes closesocket drop the connection with a reset instead of the
    // normal FIN.
    linger l{1, 0};
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l), 0);
}

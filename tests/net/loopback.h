// Helpers for the Winsock and completion-port tests: sockets on 127.0.0.1
// with ephemeral ports, a port handle, a dequeue result, a thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <gtest/gtest.h>

// Upper bound for anything that should happen "soon": generous for a loaded
// two-core machine, short enough that a hang fails.
constexpr DWORD kSoonMs = 10000;

// Winsock is started for every test and cleaned up after it.
class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A listening socket on 127.0.0.1 and an ephemeral port.
SOCKET Listen(u_short* pwPort);
sockaddr_in Loopback(u_short wPort);
// A socket connected to 127.0.0.1 at wPort.
SOCKET Connect(u_short wPort);
// Posts one overlapped receive into buf with a cleared OVERLAPPED; true when
// it completed at once or is under way (its packet comes either way).
bool PostReceiveInto(SOCKET s, char* buf, ULONG nLength, OVERLAPPED* pOverlapped);

// Both ends of one connection; closes what is still open.
struct Connection {
    SOCKET client = INVALID_SOCKET;
    SOCKET server = INVALID_SOCKET;
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// A completion port handle, closed at the end.
struct Port {
    HANDLE h;
    explicit Port(DWORD dwConcurrency = 0);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
};

struct Dequeued {
    BOOL bOk;
    DWORD dwBytes;
    ULONG_PTR key;
    LPOVERLAPPED pOverlapped;
    DWORD dwError;  // GetLastError after a FALSE result
};
Dequeued Dequeue(HANDLE hPort, DWORD dwMilliseconds = kSoonMs);

// Runs a function on a thread of the layer; Join waits for it.
class Thread {
public:
    explicit Thread(std::function<void()> fnBody);
    ~Thread();
    bool Join(DWORD dwMilliseconds = kSoonMs);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    std::function<void()> m_fnBody;
    HANDLE m_hThread;
};

// Echo through hPort, served by nWorkers threads, on nConnections
// connections: each client sends nRounds blocks of 1 to 4096 bytes, one at
// a time, and every byte must come back in order, whichever worker handles
// which packet. The server side posts its next receive from the handler of
// its echo send's completion. At the end the server sides are closed and
// their last receives come back aborted.
void EchoEveryByte(HANDLE hPort, int nConnections, int nWorkers, int nRounds);

// Sets an int socket option, checking it worked.
void SetIntOption(SOCKET s, int nLevel, int nName, int nValue);
// Sends a reset on close.
void SetAbortiveClose(SOCKET s);

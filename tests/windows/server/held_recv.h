// Holds the program's next WSARecv, once armed, after its caller has loaded
// the socket handle and before the request reaches the socket, until the
// test releases it: held_recv_winsock.cpp on Windows (and Wine), through the
// program's import of WSARecv; held_recv_pal.cpp on the POSIX layer, through
// its fault module's hold point.
#pragma once

#include <windows.h>

class HeldRecv {
public:
    HeldRecv();
    ~HeldRecv();  // releases a held call
    HeldRecv(const HeldRecv&) = delete;
    HeldRecv& operator=(const HeldRecv&) = delete;

    void Arm();
    // True once the held call waits, within dwMilliseconds.
    bool WaitHeld(DWORD dwMilliseconds);
    void Release();
};

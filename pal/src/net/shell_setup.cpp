// POSIX side. WSAStartup and WSACleanup (counted, as on Windows), the last
// error, and the address helpers.
#include "shell_setup.h"

#include "kernel/fault.h"
#include "shell.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace pal::net {
namespace {

std::atomic<int> g_nStartups{0};

}  // namespace

bool winsock_ready() {
    if (g_nStartups.load(std::memory_order_relaxed) > 0) return true;
    SetLastError(WSANOTINITIALISED);
    return false;
}

}  // namespace pal::net

// Only version 2.2 is implemented; WSAStartup reports its error as its result
// and, as the server reads it, through the last error too.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    int nErr = 0;
    if (lpWSAData == nullptr) {
        nErr = WSAEFAULT;
    } else if (wVersionRequested != MAKEWORD(2, 2)) {
        nErr = WSAVERNOTSUPPORTED;
    } else {
        nErr = static_cast<int>(pal::fault::injected("WSAStartup"));
    }
    if (nErr != 0) {
        SetLastError(static_cast<DWORD>(nErr));
        return nErr;
    }
    *lpWSAData = WSADATA{};
    lpWSAData->wVersion = lpWSAData->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0 on POSIX sockets");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    pal::net::g_nStartups.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int WSACleanup() {
    int nStartups = pal::net::g_nStartups.load(std::memory_order_relaxed);
    do {
        if (nStartups == 0) return pal::net::fail(WSANOTINITIALISED);
    } while (!pal::net::g_nStartups.compare_exchange_weak(nStartups, nStartups - 1));
    return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

// The text lives in a buffer of the calling thread until its next call.
char* inet_ntoa(struct in_addr in) {
    static thread_local char szText[16];
    const auto& b = in.S_un.S_un_b;
    std::snprintf(szText, sizeof szText, "%u.%u.%u.%u", b.s_b1, b.s_b2, b.s_b3, b.s_b4);
    return szText;
}

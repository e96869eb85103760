// Windows and Wine: the program's import slot of WSARecv, which every call in
// the program goes through, points at a routine that waits, once armed, before
// it calls the real one.
#include <winsock2.h>
#include <windows.h>

#include "held_recv.h"

extern "C" decltype(&WSARecv) __imp_WSARecv;

namespace {

// How long a held call waits at most for its release.
const DWORD LONGEST_HOLD_MS = 10000;

decltype(&WSARecv) g_pRealRecv;
HANDLE g_hHeld;
HANDLE g_hRelease;
LONG g_lArmed;

decltype(&WSARecv) SwapImport(decltype(&WSARecv) pNew) {
    DWORD dwOld = 0;
    VirtualProtect(&__imp_WSARecv, sizeof(__imp_WSARecv), PAGE_READWRITE, &dwOld);
    decltype(&WSARecv) pOld = __imp_WSARecv;
    __imp_WSARecv = pNew;
    VirtualProtect(&__imp_WSARecv, sizeof(__imp_WSARecv), dwOld, &dwOld);
    return pOld;
}

int WSAAPI HoldingRecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount,
                       LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (InterlockedExchange(&g_lArmed, 0) != 0) {
        SetEvent(g_hHeld);
        WaitForSingleObject(g_hRelease, LONGEST_HOLD_MS);
    }
    return g_pRealRecv(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, lpOverlapped,
                       lpCompletionRoutine);
}

}  // namespace

HeldRecv::HeldRecv() {
    g_hHeld = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_hRelease = CreateEventA(NULL, TRUE, FALSE, NULL);
    g_pRealRecv = SwapImport(&HoldingRecv);
}

HeldRecv::~HeldRecv() {
    Release();
    SwapImport(g_pRealRecv);
    CloseHandle(g_hHeld);
    CloseHandle(g_hRelease);
}

void HeldRecv::Arm() { InterlockedExchange(&g_lArmed, 1); }

bool HeldRecv::WaitHeld(DWORD dwMilliseconds) {
    return WaitForSingleObject(g_hHeld, dwMilliseconds) == WAIT_OBJECT_0;
}

void HeldRecv::Release() { SetEvent(g_hRelease); }

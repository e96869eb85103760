// POSIX side. WSARecv and WSASend: one buffer, an OVERLAPPED, no completion
// routine, on a socket associated with a completion port. Anything else is
// not implemented and fails.
#include "kernel/fault.h"
#include "net.h"
#include "shell.h"
#include "shell_setup.h"

namespace pal::net {
namespace {

int request_form_error(LPWSABUF lpBuffers, DWORD dwBufferCount, LPWSAOVERLAPPED lpOverlapped,
                       LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (lpBuffers == nullptr || lpBuffers->buf == nullptr) return WSAEFAULT;
    if (dwBufferCount != 1 || lpBuffers->len == 0 || lpOverlapped == nullptr) return WSAEINVAL;
    return lpCompletionRoutine != nullptr ? WSAEOPNOTSUPP : 0;
}

// True when Winsock is started and the request is of the implemented form;
// else false with the last error set.
bool check_request(LPWSABUF lpBuffers, DWORD dwBufferCount, LPWSAOVERLAPPED lpOverlapped,
                   LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (!winsock_ready()) return false;
    const int nErr =
        request_form_error(lpBuffers, dwBufferCount, lpOverlapped, lpCompletionRoutine);
    if (nErr != 0) fail(nErr);
    return nErr == 0;
}

// 0 when the request finished at once (its packet still comes through the
// port), else SOCKET_ERROR: WSA_IO_PENDING while it runs, or why it failed.
int finish(int nErrno, std::uint32_t nDone, LPDWORD lpNumberOfBytes) {
    if (nErrno != 0) return outcome(nErrno);
    if (lpNumberOfBytes != nullptr) *lpNumberOfBytes = nDone;
    return 0;
}

}  // namespace
}  // namespace pal::net

using namespace pal::net;

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (!check_request(lpBuffers, dwBufferCount, lpOverlapped, lpCompletionRoutine)) {
        return SOCKET_ERROR;
    }
    if (lpFlags == nullptr) return fail(WSAEFAULT);
    if (*lpFlags != 0) return fail(WSAEOPNOTSUPP);
    if (DWORD dwFault = pal::fault::injected_or_held("WSARecv")) {
        return fail(static_cast<int>(dwFault));
    }
    std::uint32_t nDone = 0;
    const int nErrno = post_receive(s, lpOverlapped, lpBuffers->buf, lpBuffers->len, nDone);
    return finish(nErrno, nDone, lpNumberOfBytesRecvd);
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    if (!check_request(lpBuffers, dwBufferCount, lpOverlapped, lpCompletionRoutine)) {
        return SOCKET_ERROR;
    }
    if (dwFlags != 0) return fail(WSAEOPNOTSUPP);
    if (DWORD dwFault = pal::fault::injected("WSASend")) return fail(static_cast<int>(dwFault));
    std::uint32_t nDone = 0;
    const int nErrno = post_send(s, lpOverlapped, lpBuffers->buf, lpBuffers->len, nDone);
    return finish(nErrno, nDone, lpNumberOfBytesSent);
}

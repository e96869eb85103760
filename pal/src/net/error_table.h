// POSIX side. The one table between errno values and Windows codes. Besides
// system errors, the inner code uses three errno values for outcomes of its
// own: EINPROGRESS for a request left pending (WSA_IO_PENDING), ECANCELED for
// a request ended by closesocket (ERROR_OPERATION_ABORTED) and EINTR for a
// blocking call ended by closesocket (WSAEINTR).
#pragma once

#include <windows.h>

namespace pal::net {

// What a failed Winsock call reports through WSAGetLastError.
int winsock_error(int nErrno);
// What a failed request's packet, or a failed kernel32 call, reports through
// GetLastError.
DWORD system_error(int nErrno);

}  // namespace pal::net

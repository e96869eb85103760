// POSIX side. An inner result as a Winsock result and last error.
#include "shell.h"

#include "error_table.h"

namespace pal::net {

int fail(int nWinsockError) {
    SetLastError(static_cast<DWORD>(nWinsockError));
    return SOCKET_ERROR;
}

int outcome(int nErrno) { return nErrno == 0 ? 0 : fail(winsock_error(nErrno)); }

}  // namespace pal::net

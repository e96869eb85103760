// POSIX side. errno values against Winsock codes (for calls that fail at once)
// and system codes (for requests that fail later, through the port).
#include "error_table.h"

#include <winsock2.h>

#include <cerrno>

namespace pal::net {
namespace {

constexpr DWORD kUnexpectedNetError = 59;  // ERROR_UNEXP_NET_ERR
constexpr DWORD kSemaphoreTimeout = 121;   // ERROR_SEM_TIMEOUT, what a timed-out request reports

struct error_row {
    int nErrno;
    int nWinsock;
    DWORD dwSystem;
};

// A peer's reset shows up as ECONNRESET or, on a send, EPIPE; Windows calls
// both a reset at once and the network name deleted in a packet. The rows are
// looked through in order: a pending request, the common case, comes first.
constexpr error_row kRows[] = {
    {EINPROGRESS, WSA_IO_PENDING, ERROR_IO_PENDING},
    {EINTR, WSAEINTR, ERROR_OPERATION_ABORTED},
    {EBADF, WSAENOTSOCK, ERROR_INVALID_HANDLE},
    {ENOTSOCK, WSAENOTSOCK, ERROR_INVALID_HANDLE},
    {EACCES, WSAEACCES, ERROR_ACCESS_DENIED},
    {EFAULT, WSAEFAULT, ERROR_INVALID_PARAMETER},
    {EINVAL, WSAEINVAL, ERROR_INVALID_PARAMETER},
    {EMFILE, WSAEMFILE, kUnexpectedNetError},
    {ENFILE, WSAEMFILE, kUnexpectedNetError},
    {EAGAIN, WSAEWOULDBLOCK, kUnexpectedNetError},
    {EALREADY, WSAEALREADY, ERROR_INVALID_PARAMETER},
    {EMSGSIZE, WSAEMSGSIZE, kUnexpectedNetError},
    {ENOPROTOOPT, WSAENOPROTOOPT, ERROR_NOT_SUPPORTED},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT, ERROR_NOT_SUPPORTED},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, WSAEOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT, ERROR_NOT_SUPPORTED},
    {EADDRINUSE, WSAEADDRINUSE, kUnexpectedNetError},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL, kUnexpectedNetError},
    {ENETDOWN, WSAENETDOWN, kUnexpectedNetError},
    {ENETUNREACH, WSAENETUNREACH, kUnexpectedNetError},
    {ECONNABORTED, WSAECONNRESET, ERROR_CONNECTION_ABORTED},
    {ECONNRESET, WSAECONNRESET, ERROR_NETNAME_DELETED},
    {EPIPE, WSAECONNRESET, ERROR_NETNAME_DELETED},
    {ENOBUFS, WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
    {ENOMEM, WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY},
    {EISCONN, WSAEISCONN, ERROR_INVALID_PARAMETER},
    {ENOTCONN, WSAENOTCONN, ERROR_NETNAME_DELETED},
    {ESHUTDOWN, WSAESHUTDOWN, ERROR_NETNAME_DELETED},
    {ETIMEDOUT, WSAETIMEDOUT, kSemaphoreTimeout},
    {ECONNREFUSED, WSAECONNREFUSED, kUnexpectedNetError},
    {ECANCELED, WSA_OPERATION_ABORTED, ERROR_OPERATION_ABORTED},
};

// Unlisted errno values are reported as a fault of the network, never as success.
constexpr error_row kUnlisted = {0, WSAENETDOWN, kUnexpectedNetError};

const error_row& row_of(int nErrno) {
    for (const error_row& row : kRows) {
        if (row.nErrno == nErrno) return row;
    }
    return kUnlisted;
}

}  // namespace

int winsock_error(int nErrno) { return row_of(nErrno).nWinsock; }
DWORD system_error(int nErrno) { return row_of(nErrno).dwSystem; }

}  // namespace pal::net

// POSIX side. What the Winsock stand-ins share: the turning of an inner
// result into a Winsock result and last error.
#pragma once

#include <winsock2.h>

namespace pal::net {

// SOCKET_ERROR with nWinsockError as the last error.
int fail(int nWinsockError);
// 0 for an inner result of 0, else SOCKET_ERROR with its Winsock code.
int outcome(int nErrno);

}  // namespace pal::net

// POSIX side. Whether WSAStartup has been called (and not undone): every
// Winsock stand-in but the set-up calls asks first.
#pragma once

namespace pal::net {

// False, with WSANOTINITIALISED as the last error, before WSAStartup.
bool winsock_ready();

}  // namespace pal::net

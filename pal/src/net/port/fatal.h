// POSIX side. A wait of the port that fails for any reason but a signal is a
// fault of the layer (a descriptor it lost, a ring it broke): it stops the
// program with the call and the error, rather than spin or hang.
#pragma once

namespace pal::net {

[[noreturn]] void fatal_wait_error(const char* pszCall, int nErr);

}  // namespace pal::net

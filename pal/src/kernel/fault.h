// POSIX side. Failures injected into the layer's calls, for the tests of the
// server's failure paths where the kernel cannot be made to fail on demand.
// IOCP_ECHO_FAULTS holds a comma-separated list of NAME:FIRST[-LAST]:CODE:
// calls FIRST to LAST (counted from 1) of the stand-in NAME fail with CODE as
// the call's own failure would, e.g. "WSARecv:2:10055,_beginthreadex:3:8".
// Unset, every check is one relaxed load.
#pragma once

#include <windows.h>

namespace pal::fault {

// The code this call of pszName must fail with, or 0 to go on.
DWORD injected(const char* pszName);

}  // namespace pal::fault

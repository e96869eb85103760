// POSIX side. The per-thread last error of GetLastError and WSAGetLastError.
#include <windows.h>

#include "process_setup.h"

// Every area of the layer sets last errors, so this pulls the process set-up
// into any program that uses the layer.
PAL_LINK_PROCESS_SETUP();

namespace {
thread_local DWORD t_dwLastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_dwLastError; }
void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

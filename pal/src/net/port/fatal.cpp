// POSIX side. The end of a program whose port can no longer wait.
#include "fatal.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pal::net {

void fatal_wait_error(const char* pszCall, int nErr) {
    char szText[160];
    std::snprintf(szText, sizeof szText, "Completion Port Wait Failed: %s: %s\n", pszCall,
                  std::strerror(nErr));
    OutputDebugStringA(szText);
    std::fputs(szText, stderr);
    std::abort();
}

}  // namespace pal::net

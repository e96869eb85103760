// POSIX side. The failure path of PAL_CHECK.
#include "check.h"

#include <cstdio>
#include <cstdlib>

namespace pal {

void check_failed(const char* pszCondition, const char* pszFile, int nLine) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", pszCondition, pszFile, nLine);
    std::abort();
}

}  // namespace pal

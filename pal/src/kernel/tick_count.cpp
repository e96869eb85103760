// POSIX side. GetTickCount, alone in this object file: tests link their own
// GetTickCount in its place to drive a fake clock, so nothing else may live here
// and no other layer code calls it.
#include <time.h>
#include <windows.h>

// CLOCK_BOOTTIME counts from system start and, like Windows' tick count, goes
// on through suspend. The 64-bit milliseconds are cut to 32 bits: the count
// wraps after 49.7 days.
DWORD GetTickCount() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const std::uint64_t qwMs = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                               static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(qwMs);
}

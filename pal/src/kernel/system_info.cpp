// POSIX side. GetSystemInfo: the processors are those this process may run on
// (its affinity mask, as nproc counts them), not all that are online.
#include <sched.h>
#include <unistd.h>
#include <windows.h>

#include "check.h"

namespace pal {
namespace {

void describe_processors(LPSYSTEM_INFO pInfo) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        // Only with more CPUs than a cpu_set_t holds: count the online ones.
        const DWORD dwOnline = static_cast<DWORD>(sysconf(_SC_NPROCESSORS_ONLN));
        pInfo->dwNumberOfProcessors = dwOnline;
        pInfo->dwActiveProcessorMask =
            dwOnline >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << dwOnline) - 1;
        return;
    }
    pInfo->dwNumberOfProcessors = static_cast<DWORD>(CPU_COUNT(&allowed));
    for (int nCpu = 0; nCpu < 64; ++nCpu) {
        if (CPU_ISSET(nCpu, &allowed)) pInfo->dwActiveProcessorMask |= DWORD_PTR{1} << nCpu;
    }
}

}  // namespace
}  // namespace pal

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
    PAL_CHECK(lpSystemInfo);
    *lpSystemInfo = SYSTEM_INFO{};
#if defined(__x86_64__)
    lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    lpSystemInfo->dwProcessorType = PROCESSOR_AMD_X8664;
#elif defined(__aarch64__)
    lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    lpSystemInfo->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    const DWORD dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    lpSystemInfo->dwPageSize = dwPageSize;
    lpSystemInfo->dwAllocationGranularity = dwPageSize;  // mmap places regions on any page
    lpSystemInfo->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    lpSystemInfo->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7fffffffffff);
    pal::describe_processors(lpSystemInfo);
}

// POSIX side. VirtualAlloc for the one shape the server uses: a new region,
// reserved and committed at once, readable and writable. Anonymous mmap gives
// zero-filled pages; Linux backs them on first touch. A region of 2 MiB or
// more asks for transparent huge pages: the pools' records are spread over
// tens of MiB, and with 4 KiB pages nearly every record an echo touches costs
// a TLB miss.
#include <sys/mman.h>
#include <windows.h>

#include <cerrno>

namespace {

constexpr SIZE_T kHugePage = SIZE_T{2} << 20;

}  // namespace

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
    if (lpAddress != nullptr || dwSize == 0 || flAllocationType != (MEM_RESERVE | MEM_COMMIT) ||
        flProtect != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* pRegion =
        mmap(nullptr, dwSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pRegion == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwSize >= kHugePage) madvise(pRegion, dwSize, MADV_HUGEPAGE);
    return pRegion;
}

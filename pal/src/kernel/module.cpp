// POSIX side. GetModuleHandleA for the program itself: like Windows' image
// base, the address where the executable's image starts.
#include <windows.h>

extern "C" char __executable_start;  // defined by the linker's default script

HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(&__executable_start);
}

// For the contract tests: marks an expectation where Wine itself, not the
// code under test, differs from Windows. Under Wine the test is skipped with
// the reason; on Windows and on the POSIX layer it runs unchanged.
//   TEST(Dialog, MissingControlFails) {
//       SKIP_UNDER_WINE("SetDlgItemInt returns TRUE for any control id");
//       ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool RunningUnderWine() {
#ifdef _WIN32
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != NULL && GetProcAddress(hNtdll, "wine_get_version") != NULL;
#else
    return false;
#endif
}

#define SKIP_UNDER_WINE(reason) \
    if (RunningUnderWine()) GTEST_SKIP() << "Wine differs from Windows: " << (reason)

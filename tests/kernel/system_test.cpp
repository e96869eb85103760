// Memory, time, system information and the program's module handle.
#include <gtest/gtest.h>
#include <windows.h>

namespace {

// Checks what these calls give in ordinary use, and the error code left by the ones that must
// fail. The tests share no state; SystemInfo returns the filled structure by value so that a test
// can use a field within an expression.
SYSTEM_INFO SystemInfo() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info;
}

TEST(VirtualAlloc, GivesZeroedWritablePageAlignedMemory) {
    const SIZE_T dwSize = 6000 * 4128;  // the size of the server's largest pool
    auto* pbRegion = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, dwSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pbRegion, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(pbRegion) % SystemInfo().dwPageSize, 0u);
    // Mismatches are counted and checked once, so a bad region gives one failure and not up to
    // 24,768,000.
    SIZE_T dwNonZero = 0;
    for (SIZE_T i = 0; i < dwSize; ++i) dwNonZero += pbRegion[i] != 0;
    EXPECT_EQ(dwNonZero, 0u);
    for (SIZE_T i = 0; i < dwSize; ++i) pbRegion[i] = static_cast<unsigned char>(i * 7);
    SIZE_T dwWrong = 0;
    for (SIZE_T i = 0; i < dwSize; ++i) dwWrong += pbRegion[i] != static_cast<unsigned char>(i * 7);
    EXPECT_EQ(dwWrong, 0u);
}

TEST(VirtualAlloc, SizeZeroFailsWithInvalidParameter) {
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(GetTickCount, AdvancesWithSleep) {
    const DWORD dwStart = GetTickCount();
    Sleep(100);
    // Unsigned subtraction keeps the elapsed time right even if the count wraps during the sleep.
    EXPECT_GE(GetTickCount() - dwStart, 80u);  // Windows' tick granularity is ~16 ms
}

TEST(GetSystemInfo, ReportsProcessorsAndPages) {
    const SYSTEM_INFO info = SystemInfo();
    EXPECT_GT(info.dwNumberOfProcessors, 0u);
    EXPECT_NE(info.dwActiveProcessorMask, 0u);
    ASSERT_GT(info.dwPageSize, 0u);
    // True only of a power of two: 4096 & 4095 is 0, while 4097 & 4096 is not.
    EXPECT_EQ(info.dwPageSize & (info.dwPageSize - 1), 0u);
    // A multiple is enough, so equal sizes pass as well as 65536 over 4096.
    EXPECT_EQ(info.dwAllocationGranularity % info.dwPageSize, 0u);
    EXPECT_LT(info.lpMinimumApplicationAddress, info.lpMaximumApplicationAddress);
}

TEST(GetModuleHandleA, NullNamesTheProgramAndOtherNamesFail) {
    HMODULE hProgram = GetModuleHandleA(nullptr);
    EXPECT_NE(hProgram, nullptr);
    EXPECT_EQ(GetModuleHandleA(nullptr), hProgram);
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("no-such-module.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace

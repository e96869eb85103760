// POSIX only. Where the layer deliberately differs from Windows: what it does
// not implement fails loudly, misuse of a critical section stops the program,
// and the tick count follows the system's boot clock.
#include <gtest/gtest.h>
#include <process.h>
#include <windows.h>

#include <fstream>

#include "bounds.h"

namespace {

// Calls the layer with arguments or in states it must refuse. Where a call should fail, the test
// clears the last error first and then checks the code, so a leftover value cannot pass for the
// expected one. Where misuse should stop the program, a death test runs it in a child process and
// matches the assertion text. The two ReturnAtOnce functions are only valid start addresses, since
// each creation given them must fail.
DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }
unsigned __stdcall ReturnAtOnceCrt(void*) { return 0; }

constexpr DWORD kCreateSuspended = 0x4;

TEST(LayerLimits, ThreadCreationFlagsAndSecurityAttributesFail) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    // Each case sets one refused argument and leaves the other at its accepted value, so a failure
    // shows which one was let through.
    struct start_case {
        LPSECURITY_ATTRIBUTES pAttributes;
        DWORD dwFlags;
    } cases[] = {{nullptr, kCreateSuspended}, {&attributes, 0}};
    for (const start_case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateThread(c.pAttributes, 0, ReturnAtOnce, nullptr, c.dwFlags, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Cleared again because the CreateThread call above has just left the same code behind.
        SetLastError(0);
        EXPECT_EQ(_beginthreadex(c.pAttributes, 0, ReturnAtOnceCrt, nullptr, c.dwFlags, nullptr),
                  0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(LayerLimits, NamedEventsAndEventSecurityAttributesFail) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    SetLastError(0);
    EXPECT_EQ(CreateEventA(&attributes, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST(LayerLimits, VirtualAllocTakesOnlyANewReadWriteCommittedRegion) {
    int nLocal = 0;
    // Each case differs in one argument from the accepted call (null address, reserve with commit,
    // read-write): commit alone, reserve alone, another protection, and an address chosen by the
    // caller.
    struct alloc_case {
        LPVOID pAddress;
        DWORD dwType;
        DWORD dwProtect;
    } cases[] = {
        {nullptr, MEM_COMMIT, PAGE_READWRITE},
        {nullptr, MEM_RESERVE, PAGE_READWRITE},
        {nullptr, MEM_RESERVE | MEM_COMMIT, 0x02 /* PAGE_READONLY */},
        {&nLocal, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE},
    };
    for (const alloc_case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(VirtualAlloc(c.pAddress, 4096, c.dwType, c.dwProtect), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(LayerLimits, VirtualAllocBeyondTheAddressSpaceIsOutOfMemory) {
    SetLastError(0);
    // The type and protection are the accepted ones, so only the size, 2^62 bytes, can make this
    // fail, and the code must be the out-of-memory one.
    EXPECT_EQ(VirtualAlloc(nullptr, SIZE_T{1} << 62, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(LayerLimits, AllocationGranularityIsThePageSize) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwAllocationGranularity, info.dwPageSize);
}

TEST(LayerLimits, SpinCountFlagBitsFail) {
    CRITICAL_SECTION cs;
    SetLastError(0);
    // A plain count of 4000 with the top bit set as well. The section is never initialised, so
    // there is nothing to delete.
    EXPECT_FALSE(InitializeCriticalSectionAndSpinCount(&cs, 0x80000000u | 4000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// CLOCK_BOOTTIME, which /proc/uptime shows, compared in 32 bits so a wrap of
// the tick count does not matter.
TEST(LayerLimits, TickCountIsTheTimeSinceBoot) {
    double dUptime = 0;
    std::ifstream("/proc/uptime") >> dUptime;
    // A file that cannot be read leaves 0 here and stops the test before the comparison.
    ASSERT_GT(dUptime, 0);
    // Goes through a 64-bit integer because converting a double too large for 32 bits straight to
    // DWORD is undefined; the second cast keeps the low 32 bits, as the tick count does.
    const DWORD dwExpected = static_cast<DWORD>(static_cast<unsigned long long>(dUptime * 1000));
    // The unsigned difference read as signed gives a small distance either way: tick 3 against an
    // expected 0xFFFFFFFE gives 5, not minus four billion.
    const auto nDiff = static_cast<std::int32_t>(GetTickCount() - dwExpected);
    EXPECT_GE(nDiff, -2000);
    EXPECT_LE(nDiff, 2000);
}

DWORD WINAPI LeaveIt(LPVOID pvSection) {
    LeaveCriticalSection(static_cast<LPCRITICAL_SECTION>(pvSection));
    return 0;
}

class CriticalSectionMisuse : public ::testing::Test {
protected:
    // The threadsafe style starts the test program afresh for each death test and reruns the test
    // up to the dying statement, so the lines before EXPECT_DEATH take effect in the child too.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // Zeroed, so that entering before initialisation meets a known null DebugInfo and not stray
    // stack or heap bytes.
    CRITICAL_SECTION m_cs{};
};

TEST_F(CriticalSectionMisuse, EnterBeforeInitialiseStops) {
    EXPECT_DEATH(EnterCriticalSection(&m_cs), "Assertion failed: .*DebugInfo");
}

TEST_F(CriticalSectionMisuse, EnterAfterDeleteStops) {
    InitializeCriticalSection(&m_cs);
    DeleteCriticalSection(&m_cs);
    EXPECT_DEATH(EnterCriticalSection(&m_cs), "Assertion failed: .*DebugInfo");
}

TEST_F(CriticalSectionMisuse, LeaveWithoutEnterStops) {
    InitializeCriticalSection(&m_cs);
    EXPECT_DEATH(LeaveCriticalSection(&m_cs), "Assertion failed: owner");
}

TEST_F(CriticalSectionMisuse, LeaveByAnotherThreadStops) {
    InitializeCriticalSection(&m_cs);
    // The section is entered inside the statement, so only the child holds it. The wait keeps the
    // child's main thread there until LeaveIt hits the assertion; if it never does, the statement
    // returns and the death test fails.
    EXPECT_DEATH(
        {
            EnterCriticalSection(&m_cs);
            HANDLE hThread = CreateThread(nullptr, 0, LeaveIt, &m_cs, 0, nullptr);
            WaitForSingleObject(hThread, kGenerousWaitMs);
        },
        "Assertion failed: owner");
}

TEST_F(CriticalSectionMisuse, DeleteWhileHeldStops) {
    InitializeCriticalSection(&m_cs);
    EnterCriticalSection(&m_cs);
    EXPECT_DEATH(DeleteCriticalSection(&m_cs), "Assertion failed: .*LockWord");
    // The delete was tried only in the child, so this process still holds the section.
    LeaveCriticalSection(&m_cs);
}

TEST(OutputDebugStringA, NullStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(OutputDebugStringA(nullptr), "Assertion failed: lpOutputString");
}

}  // namespace

// Critical sections: mutual exclusion under many threads, with and without
// spinning, and recursion by the owner, also in a thread that CreateThread
// did not start.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>
#include <vector>

#include "bounds.h"

namespace {

struct shared_counter {
    CRITICAL_SECTION cs;
    LONG volatile nInside = 0;  // threads inside the section at once
    LONG nOverlaps = 0;         // times a thread found another one inside
    long long llCount = 0;      // a plain increment: lost updates show a fault
    int nIterations = 0;
};

DWORD WINAPI CountUnderLock(LPVOID pvCounter) {
    auto* pCounter = static_cast<shared_counter*>(pvCounter);
    for (int i = 0; i < pCounter->nIterations; ++i) {
        EnterCriticalSection(&pCounter->cs);
        if (i % 7 == 0) EnterCriticalSection(&pCounter->cs);  // recursion under contention
        if (InterlockedIncrement(&pCounter->nInside) != 1) ++pCounter->nOverlaps;
        ++pCounter->llCount;
        InterlockedDecrement(&pCounter->nInside);
        if (i % 7 == 0) LeaveCriticalSection(&pCounter->cs);
        LeaveCriticalSection(&pCounter->cs);
    }
    return 0;
}

class CriticalSectionSpin : public ::testing::TestWithParam<DWORD> {};

TEST_P(CriticalSectionSpin, ExcludesEveryOtherThread) {
    constexpr int kThreads = 8;
    shared_counter counter;
    counter.nIterations = 20000;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&counter.cs, GetParam()));
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(CreateThread(nullptr, 0, CountUnderLock, &counter, 0, nullptr));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (HANDLE hThread : threads) {
        ASSERT_EQ(WaitForSingleObject(hThread, 6 * kGenerousWaitMs), WAIT_OBJECT_0);
        CloseHandle(hThread);
    }
    EXPECT_EQ(counter.nOverlaps, 0);
    EXPECT_EQ(counter.llCount, static_cast<long long>(kThreads) * counter.nIterations);
    DeleteCriticalSection(&counter.cs);
}

INSTANTIATE_TEST_SUITE_P(SpinCounts, CriticalSectionSpin, ::testing::Values(0u, 4000u));

struct handoff {
    CRITICAL_SECTION cs;
    LONG volatile nEntered = 0;
};

DWORD WINAPI EnterOnce(LPVOID pvHandoff) {
    auto* pHandoff = static_cast<handoff*>(pvHandoff);
    EnterCriticalSection(&pHandoff->cs);
    InterlockedIncrement(&pHandoff->nEntered);
    LeaveCriticalSection(&pHandoff->cs);
    return 0;
}

TEST(CriticalSectionRecursion, OtherThreadsWaitUntilTheLastLeave) {
    handoff h;
    InitializeCriticalSection(&h.cs);
    for (int i = 0; i < 3; ++i) EnterCriticalSection(&h.cs);
    HANDLE hThread = CreateThread(nullptr, 0, EnterOnce, &h, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    LeaveCriticalSection(&h.cs);
    LeaveCriticalSection(&h.cs);
    EXPECT_EQ(WaitForSingleObject(hThread, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(h.nEntered, 0);
    LeaveCriticalSection(&h.cs);
    EXPECT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(h.nEntered, 1);
    CloseHandle(hThread);
    EnterCriticalSection(&h.cs);  // free again for the first thread
    LeaveCriticalSection(&h.cs);
    DeleteCriticalSection(&h.cs);
}

// The thread's first call is the enter, and it enters again before it leaves.
TEST(CriticalSectionRecursion, AThreadNotStartedByCreateThreadEntersAgain) {
    auto* pHandoff = new handoff;  // with hLeft, left to the thread if it hangs
    InitializeCriticalSection(&pHandoff->cs);
    HANDLE hLeft = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hLeft, nullptr);
    std::thread other([pHandoff, hLeft] {
        EnterCriticalSection(&pHandoff->cs);
        EnterCriticalSection(&pHandoff->cs);
        LeaveCriticalSection(&pHandoff->cs);
        LeaveCriticalSection(&pHandoff->cs);
        SetEvent(hLeft);
    });
    if (WaitForSingleObject(hLeft, kGenerousWaitMs) != WAIT_OBJECT_0) {
        other.detach();
        FAIL() << "the second enter did not return";
    }
    other.join();
    HANDLE hThread = CreateThread(nullptr, 0, EnterOnce, pHandoff, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(pHandoff->nEntered, 1);
    CloseHandle(hThread);
    CloseHandle(hLeft);
    DeleteCriticalSection(&pHandoff->cs);
    delete pHandoff;
}

}  // namespace

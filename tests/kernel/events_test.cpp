// Events and the calls on any handle: auto and manual reset, time-outs,
// waking waiters in other threads, bad handles.
#include <gtest/gtest.h>
#include <windows.h>

#include <iterator>

#include "bounds.h"

namespace {

// One row of the parameter table; the name becomes the test's suffix and its printed form.
struct reset_case {
    const char* pszName;
    BOOL bManualReset;
    BOOL bInitialState;
};

// GoogleTest finds this overload through the argument's namespace and prints the name in place of
// raw bytes.
void PrintTo(const reset_case& c, std::ostream* pOut) { *pOut << c.pszName; }

class EventReset : public ::testing::TestWithParam<reset_case> {};

// A manual-reset event stays signalled for every wait; an auto-reset one lets
// exactly one wait through per SetEvent.
TEST_P(EventReset, LetsWaitsThroughAsItsResetRuleSays) {
    const reset_case& c = GetParam();
    HANDLE hEvent = CreateEventA(nullptr, c.bManualReset, c.bInitialState, nullptr);
    ASSERT_NE(hEvent, nullptr);
    // An event created unset must first refuse a wait. Setting it then brings all four cases to
    // the same signalled state for the checks below.
    if (!c.bInitialState) {
        EXPECT_EQ(WaitForSingleObject(hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(SetEvent(hEvent));
    }
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    // The first wait has used up an auto-reset event, so a second one times out; a manual-reset
    // event lets it through again.
    const DWORD dwSecond = c.bManualReset ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), dwSecond);
    // The same answer is expected from a wait that may really block, not just from a poll with
    // time-out 0.
    EXPECT_EQ(WaitForSingleObject(hEvent, 20), dwSecond);
    EXPECT_TRUE(CloseHandle(hEvent));
}

INSTANTIATE_TEST_SUITE_P(Cases, EventReset,
                         ::testing::Values(reset_case{"AutoUnset", FALSE, FALSE},
                                           reset_case{"AutoSet", FALSE, TRUE},
                                           reset_case{"ManualUnset", TRUE, FALSE},
                                           reset_case{"ManualSet", TRUE, TRUE}),
                         [](const auto& info) { return info.param.pszName; });

TEST(EventWait, TimesOutWith258AfterAboutTheTimeGiven) {
    EXPECT_EQ(WAIT_TIMEOUT, 258);
    HANDLE hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(hEvent, 100), 258u);
    // The unsigned subtraction stays right even if the tick count wraps to 0 between the two
    // readings.
    EXPECT_GE(GetTickCount() - dwStart, 80u);  // Windows' tick granularity is ~16 ms
    CloseHandle(hEvent);
}

// One instance is shared by all threads of a test and lives on its stack, so the test has to see
// them end before it returns.
struct waiter {
    HANDLE hEvent;
    LONG volatile* pnPassed;
};

DWORD WINAPI WaitThenCount(LPVOID pvWaiter) {
    auto* pWaiter = static_cast<waiter*>(pvWaiter);
    // Only a successful wait counts, so a wait that fails shows up as a number too low.
    if (WaitForSingleObject(pWaiter->hEvent, INFINITE) == WAIT_OBJECT_0) {
        InterlockedIncrement(pWaiter->pnPassed);
    }
    return 0;
}

// Starts nThreads waiters on hEvent; returns their handles in phThreads.
void StartWaiters(waiter* pWaiter, int nThreads, HANDLE* phThreads) {
    for (int i = 0; i < nThreads; ++i) {
        phThreads[i] = CreateThread(nullptr, 0, WaitThenCount, pWaiter, 0, nullptr);
        ASSERT_NE(phThreads[i], nullptr);
    }
}

// Closes each handle after its wait, so the caller must not use the array again.
void ExpectAllEnd(const HANDLE* phThreads, size_t nThreads) {
    for (size_t i = 0; i < nThreads; ++i) {
        EXPECT_EQ(WaitForSingleObject(phThreads[i], kGenerousWaitMs), WAIT_OBJECT_0);
        CloseHandle(phThreads[i]);
    }
}

TEST(EventWake, AutoResetReleasesOneBlockedWaiterPerSet) {
    LONG volatile nPassed = 0;
    waiter w{CreateEventA(nullptr, FALSE, FALSE, nullptr), &nPassed};
    HANDLE hThreads[2];
    StartWaiters(&w, 2, hThreads);
    Sleep(50);  // let both block; the count holds even if they have not
    SetEvent(w.hEvent);
    DWORD dwEnded = 0;
    // Polls for the first count instead of sleeping for a fixed time: it goes on as soon as one
    // waiter has passed and gives up after kGenerousWaitMs.
    for (DWORD dwWaited = 0; dwEnded == 0 && dwWaited < kGenerousWaitMs; dwWaited += 10) {
        Sleep(10);
        dwEnded = InterlockedExchangeAdd(&nPassed, 0);  // an atomic read
    }
    EXPECT_EQ(dwEnded, 1u);
    Sleep(100);  // a second waiter released by mistake would count by now
    EXPECT_EQ(InterlockedExchangeAdd(&nPassed, 0), 1);
    // The second set frees the waiter still blocked; without it that thread would wait without end
    // on an event about to be closed.
    SetEvent(w.hEvent);
    ExpectAllEnd(hThreads, std::size(hThreads));
    // A plain read is enough now, since both threads have been waited for.
    EXPECT_EQ(nPassed, 2);
    CloseHandle(w.hEvent);
}

TEST(EventWake, ManualResetReleasesEveryBlockedWaiter) {
    LONG volatile nPassed = 0;
    waiter w{CreateEventA(nullptr, TRUE, FALSE, nullptr), &nPassed};
    HANDLE hThreads[4];
    StartWaiters(&w, 4, hThreads);
    // Gives the threads time to block, so that one set has to wake several at once. A thread that
    // comes late still passes, because the event stays set.
    Sleep(50);
    SetEvent(w.hEvent);
    ExpectAllEnd(hThreads, std::size(hThreads));
    EXPECT_EQ(nPassed, 4);
    CloseHandle(w.hEvent);
}

TEST(Handles, ClosedHandleFailsEveryCallWithInvalidHandle) {
    // Signalled and manual-reset, so a wait would succeed if the handle were still accepted. No
    // other handle is created before the checks, as the system could give it the same value.
    HANDLE hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_TRUE(CloseHandle(hEvent));
    // Clearing the error before each call makes sure the code read afterwards comes from that call
    // and not from the one before.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(hEvent));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(hEvent));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }

TEST(Handles, SetEventOnAThreadHandleFails) {
    // The thread may end before SetEvent runs; that does not matter, because its open handle still
    // refers to the thread object.
    HANDLE hThread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(hThread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The refused call must leave the handle usable: the wait still sees the thread end.
    EXPECT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
    CloseHandle(hThread);
}

// A named WINAPI routine: 32-bit Windows calls thread routines __stdcall,
// which no lambda converts to.
DWORD WINAPI SetAnotherLastError(LPVOID) {
    // Any value other than the creator's 1234 would do; with shared storage the creator would read
    // this one.
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

TEST(LastError, IsKeptPerThread) {
    SetLastError(1234);
    HANDLE hThread = CreateThread(nullptr, 0, SetAnotherLastError, nullptr, 0, nullptr);
    // Waiting for the thread's end ensures its write has happened before the check. The wait lies
    // between the set and the read, so the test also needs a successful wait to leave the last
    // error alone.
    ASSERT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(GetLastError(), 1234u);
    CloseHandle(hThread);
}

}  // namespace

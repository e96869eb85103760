// Threads: start at once, ids, the handle signalled at the end, CloseHandle
// leaving the thread running.
#include <gtest/gtest.h>
#include <process.h>
#include <windows.h>

#include <set>

#include "bounds.h"

namespace {

// Starts threads by both routes and checks their ids and handles through a start_record shared
// with each thread. The thread waits for hGo if there is one, stores its id, then sets hDone if
// there is one. The id is a plain field, so a test reads it only after waiting for the thread or
// for hDone. Records live on the test's stack and must outlast the thread using them. The
// ThreadStart tests take the starting function as their parameter, so each runs once per route.
struct start_record {
    HANDLE hGo = nullptr;  // the thread waits for it when set
    DWORD dwSeenId = 0;    // GetCurrentThreadId inside the thread
    HANDLE hDone = nullptr;
};

DWORD WINAPI RecordThread(LPVOID pvRecord) {
    auto* pRecord = static_cast<start_record*>(pvRecord);
    if (pRecord->hGo != nullptr) WaitForSingleObject(pRecord->hGo, INFINITE);
    pRecord->dwSeenId = GetCurrentThreadId();
    // Set after the id is stored, so whoever waits for hDone finds it filled in.
    if (pRecord->hDone != nullptr) SetEvent(pRecord->hDone);
    return 0;
}

unsigned __stdcall RecordThreadCrt(void* pvRecord) { return RecordThread(pvRecord); }

using starter = HANDLE (*)(start_record*, DWORD*);

HANDLE StartWithCreateThread(start_record* pRecord, DWORD* pdwId) {
    return CreateThread(nullptr, 0, RecordThread, pRecord, 0, pdwId);
}

HANDLE StartWithBeginThreadEx(start_record* pRecord, DWORD* pdwId) {
    unsigned uId = 0;
    // _beginthreadex returns an integer, 0 on failure, which the cast turns into a null handle;
    // the tests can then check both routes alike.
    auto hThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RecordThreadCrt, pRecord, 0, &uId));
    *pdwId = uId;
    return hThread;
}

class ThreadStart : public ::testing::TestWithParam<starter> {};

TEST_P(ThreadStart, RunsAtOnceWithTheIdItReports) {
    start_record record;
    DWORD dwId = 0;
    HANDLE hThread = GetParam()(&record, &dwId);
    ASSERT_NE(hThread, nullptr);
    ASSERT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
    EXPECT_NE(dwId, 0u);
    EXPECT_EQ(record.dwSeenId, dwId);
    EXPECT_NE(dwId, GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(hThread));
}

TEST_P(ThreadStart, HandleIsSignalledOnlyOnceTheThreadHasEnded) {
    start_record record;
    record.hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD dwId = 0;
    HANDLE hThread = GetParam()(&record, &dwId);
    ASSERT_NE(hThread, nullptr);
    // The thread is held at hGo, so a handle signalled any earlier than the thread's end would
    // show up here.
    EXPECT_EQ(WaitForSingleObject(hThread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(record.hGo);
    EXPECT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hThread, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_EQ(record.dwSeenId, dwId);
    CloseHandle(hThread);
    CloseHandle(record.hGo);
}

TEST_P(ThreadStart, ClosingTheHandleLeavesTheThreadRunning) {
    start_record record;
    record.hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    record.hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD dwId = 0;
    HANDLE hThread = GetParam()(&record, &dwId);
    ASSERT_NE(hThread, nullptr);
    // Closed while the thread is still held at hGo, so it cannot have finished yet. From here
    // hDone is the only sign that it ran on.
    EXPECT_TRUE(CloseHandle(hThread));
    SetEvent(record.hGo);
    EXPECT_EQ(WaitForSingleObject(record.hDone, kGenerousWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(record.dwSeenId, dwId);
    CloseHandle(record.hDone);
    CloseHandle(record.hGo);
}

INSTANTIATE_TEST_SUITE_P(Starters, ThreadStart,
                         ::testing::Values(StartWithCreateThread, StartWithBeginThreadEx),
                         [](const auto& info) {
                             // Index 0 is the first entry in Values, so these names depend on the
                             // order there.
                             return info.index == 0 ? "CreateThread" : "beginthreadex";
                         });

TEST(ThreadIds, AreDistinctAndNonZeroAcrossLiveThreads) {
    constexpr int kThreads = 8;
    HANDLE hGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    start_record records[kThreads];
    HANDLE hThreads[kThreads];
    std::set<DWORD> ids{GetCurrentThreadId()};
    for (int i = 0; i < kThreads; ++i) {
        // One shared event keeps all the threads alive until every id is collected, because the id
        // of an ended thread may be given out again. It is manual-reset, so a single SetEvent
        // releases all eight.
        records[i].hGo = hGo;
        DWORD dwId = 0;
        hThreads[i] = CreateThread(nullptr, 0, RecordThread, &records[i], 0, &dwId);
        ASSERT_NE(hThreads[i], nullptr);
        ids.insert(dwId);
    }
    SetEvent(hGo);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(WaitForSingleObject(hThreads[i], kGenerousWaitMs), WAIT_OBJECT_0);
        EXPECT_TRUE(ids.count(records[i].dwSeenId));
        CloseHandle(hThreads[i]);
    }
    // Eight threads and this one make 9; a set drops duplicates, so a repeated id would leave
    // fewer.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads + 1));
    EXPECT_EQ(ids.count(0), 0u);
    CloseHandle(hGo);
}

TEST(ThreadIds, StayTheSameWithinAThread) {
    EXPECT_NE(GetCurrentThreadId(), 0u);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

}  // namespace

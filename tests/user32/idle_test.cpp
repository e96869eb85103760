// A blocked GetMessageA sleeps; and what the layer refuses on purpose.
#include <gtest/gtest.h>
#include <time.h>
#include <windows.h>

#include <thread>

#include "recorder.h"

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(IdleQueue, WaitingForATimerUsesNoCpu) {
    HWND hDlg = CreateStatusDialog();
    ASSERT_NE(hDlg, nullptr);
    ASSERT_NE(SetTimer(hDlg, 1, 400, NULL), 0u);
    const double dStart = ThreadCpuSeconds();
    MSG msg{};
    ASSERT_TRUE(GetMessageA(&msg, NULL, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    // A spinning wait would burn most of the 400 ms.
    EXPECT_LT(ThreadCpuSeconds() - dStart, 0.1);
    DestroyWindow(hDlg);
}

}  // namespace

namespace {

void CALLBACK UnusedTimerProc(HWND, UINT, UINT_PTR, DWORD) {}

// Layer deviations: timers and dispatch belong to the owner thread, and a
// timer routine is not implemented; each fails instead of half working.
TEST(LayerLimits, TimersAndDispatchOnlyOnTheOwnerThreadAndNoTimerRoutine) {
    HWND hDlg = CreateStatusDialog();
    ASSERT_NE(hDlg, nullptr);
    SetLastError(0);
    EXPECT_EQ(SetTimer(hDlg, 1, 100, UnusedTimerProc), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    ASSERT_NE(SetTimer(hDlg, 1, 100, NULL), 0u);
    DWORD dwSetTimer = 0, dwKillTimer = 0, dwDispatch = 0;
    std::thread([&] {
        const MSG msg{hDlg, WM_APP, 0, 0, 0, {0, 0}};
        if (!SetTimer(hDlg, 2, 100, NULL)) dwSetTimer = GetLastError();
        if (!KillTimer(hDlg, 1)) dwKillTimer = GetLastError();
        if (!DispatchMessageA(&msg)) dwDispatch = GetLastError();
    }).join();
    EXPECT_EQ(dwSetTimer, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(dwKillTimer, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(dwDispatch, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(KillTimer(hDlg, 1));
    DestroyWindow(hDlg);
}

}  // namespace

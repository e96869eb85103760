// A blocked GetMessageA sleeps: waiting for a distant timer costs no CPU.
#include <gtest/gtest.h>
#include <time.h>
#include <windows.h>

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

// The thread's message queue as the status window uses it: posted messages in
// order, WM_QUIT last, filters, timers, and the dialog's share of the loop.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The offset differs from the WM_APP messages the tests post themselves, 1 to 5, so the marker
// cannot be mistaken for one of them.
constexpr UINT WM_MARKER = WM_APP + 7;

class MessageLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearRecordedMessages();
        m_hDlg = CreateStatusDialog();
        ASSERT_NE(m_hDlg, nullptr);
    }
    void TearDown() override {
        {
            // The flag is set under the lock so that the watchdog cannot miss it between testing
            // the flag and going to sleep.
            std::lock_guard<std::mutex> guard(m_lock);
            m_bDone = true;
        }
        m_cvDone.notify_all();
        // The join must come before DestroyWindow, as the watchdog may still post to the window,
        // and before the members it uses go away. A std::thread destroyed while joinable would end
        // the process.
        if (m_watchdog.joinable()) m_watchdog.join();
        if (IsWindow(m_hDlg)) DestroyWindow(m_hDlg);
    }
    // From another thread, after a pause (cut short when the test ends): a
    // marker that ends a wait which would otherwise block for ever on a fault.
    void PostMarkerAfter(milliseconds delay) {
        // Use this once per test: assigning to a thread that is still joinable calls
        // std::terminate.
        m_watchdog = std::thread([this, delay] {
            std::unique_lock<std::mutex> guard(m_lock);
            // wait_for returns the flag's value, so the marker is posted only when the delay ran
            // out with the test still going. A spurious wakeup just continues the wait.
            if (!m_cvDone.wait_for(guard, delay, [this] { return m_bDone; }))
                PostMessageA(m_hDlg, WM_MARKER, 0, 0);
        });
    }
    UINT Next() {
        MSG msg{};
        // GetMessageA returns 0 for WM_QUIT and -1 for an error; both fail here.
        EXPECT_GT(GetMessageA(&msg, NULL, 0, 0), 0);
        return msg.message;
    }

    HWND m_hDlg = nullptr;
    std::thread m_watchdog;
    std::mutex m_lock;
    std::condition_variable m_cvDone;
    bool m_bDone = false;
};

TEST_F(MessageLoopTest, PostedMessagesComeInOrderAndQuitComesLast) {
    ASSERT_TRUE(PostMessageA(m_hDlg, WM_APP + 1, 11, 12));
    // This does not queue a message in its place. WM_QUIT is reported only when no posted message
    // is left, so the one posted after it still comes first.
    PostQuitMessage(7);
    ASSERT_TRUE(PostMessageA(m_hDlg, WM_APP + 2, 21, 22));

    MSG msg{};
    ASSERT_TRUE(GetMessageA(&msg, NULL, 0, 0));
    EXPECT_EQ(msg.hwnd, m_hDlg);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 1));
    EXPECT_EQ(msg.wParam, 11u);
    EXPECT_EQ(msg.lParam, 12);
    ASSERT_TRUE(GetMessageA(&msg, NULL, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 2));
    // WM_QUIT is the one message for which the result is 0, and wParam carries the exit code 7.
    EXPECT_EQ(GetMessageA(&msg, NULL, 0, 0), FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 7u);
}

TEST_F(MessageLoopTest, RangeFilterTakesOnlyItsMessages) {
    PostMessageA(m_hDlg, WM_APP + 1, 0, 0);
    PostMessageA(m_hDlg, WM_APP + 5, 0, 0);
    MSG msg{};
    // Equal limits select a single message. It overtakes the older one, which stays queued for the
    // next call, where 0, 0 means no range and only the window filters.
    ASSERT_TRUE(GetMessageA(&msg, NULL, WM_APP + 5, WM_APP + 5));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 5));
    ASSERT_TRUE(GetMessageA(&msg, m_hDlg, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 1));
}

TEST_F(MessageLoopTest, PostFromAnotherThreadWakesABlockedGetMessage) {
    PostMarkerAfter(milliseconds(100));
    EXPECT_EQ(Next(), WM_MARKER);
}

TEST_F(MessageLoopTest, TimerRepeatsAtAboutItsPeriod) {
    ASSERT_NE(SetTimer(m_hDlg, 9, 50, NULL), 0u);
    // The clock starts just after the timer, so three periods of 50 ms take about 150 ms, and the
    // check below allows 30 ms less.
    const auto start = steady_clock::now();
    PostMarkerAfter(milliseconds(20000));  // ends the wait if no timer ever comes
    for (int i = 0; i < 3; ++i) {
        MSG msg{};
        ASSERT_TRUE(GetMessageA(&msg, NULL, 0, 0));
        ASSERT_EQ(msg.message, static_cast<UINT>(WM_TIMER)) << "timer " << i << " never came";
        EXPECT_EQ(msg.hwnd, m_hDlg);
        EXPECT_EQ(msg.wParam, 9u);
    }
    // Three periods have passed, less a generous slack for coarse clocks.
    EXPECT_GE(steady_clock::now() - start, milliseconds(120));
    KillTimer(m_hDlg, 9);
    PostMessageA(m_hDlg, WM_MARKER, 0, 0);
    EXPECT_EQ(Next(), WM_MARKER);
}

TEST_F(MessageLoopTest, KilledTimerAndDestroyedWindowBringNoMoreTimerMessages) {
    HWND hOther = CreateStatusDialog();
    ASSERT_NE(hOther, nullptr);
    ASSERT_NE(SetTimer(m_hDlg, 1, 20, NULL), 0u);
    ASSERT_NE(SetTimer(hOther, 2, 20, NULL), 0u);
    EXPECT_TRUE(KillTimer(m_hDlg, 1));
    // The timer is already gone, so a second kill must report failure.
    EXPECT_FALSE(KillTimer(m_hDlg, 1));
    // This timer is not killed explicitly; destroying its window has to end it.
    ASSERT_TRUE(DestroyWindow(hOther));
    PostMarkerAfter(milliseconds(300));  // fifteen periods
    // A surviving timer would fire long before the marker is posted and be returned in its place.
    EXPECT_EQ(Next(), WM_MARKER);
}

TEST_F(MessageLoopTest, DialogTakesItsMessagesAndDispatchReachesItsProcedure) {
    HWND hOther = CreateStatusDialog();
    ASSERT_NE(hOther, nullptr);
    PostMessageA(hOther, WM_APP + 3, 0, 0);
    MSG msg{};
    ASSERT_TRUE(GetMessageA(&msg, NULL, 0, 0));
    EXPECT_FALSE(IsDialogMessageA(m_hDlg, &msg));  // another window's message
    EXPECT_FALSE(TranslateMessage(&msg));
    // Creating the dialogs recorded messages too; without this the counts below would be wrong.
    ClearRecordedMessages();
    DispatchMessageA(&msg);
    ASSERT_EQ(RecordedMessages().size(), 1u);
    EXPECT_EQ(RecordedMessages()[0].hWnd, hOther);

    PostMessageA(m_hDlg, WM_APP + 4, 5, 6);
    ASSERT_TRUE(GetMessageA(&msg, NULL, 0, 0));
    // IsDialogMessageA delivers the message to the procedure itself, so a second record appears
    // without DispatchMessageA.
    EXPECT_TRUE(IsDialogMessageA(m_hDlg, &msg));
    ASSERT_EQ(RecordedMessages().size(), 2u);
    EXPECT_EQ(RecordedMessages()[1].uMsg, static_cast<UINT>(WM_APP + 4));
    EXPECT_EQ(RecordedMessages()[1].wParam, 5u);
    DestroyWindow(hOther);
}

// The status window's own loop: timer id 0, the procedure ends the window on
// its third WM_TIMER, and GetMessageA then returns 0.
INT_PTR CALLBACK ThreeTimersDlgProc(HWND hWnd, UINT uMsg, WPARAM, LPARAM lParam) {
    // The pointer is set in WM_INITDIALOG. Messages that arrive earlier, such as WM_SETFONT, take
    // the default branch and do not touch it.
    static int* s_pnTimers;
    switch (uMsg) {
        case WM_INITDIALOG:
            s_pnTimers = reinterpret_cast<int*>(lParam);
            SetTimer(hWnd, 0, 30, NULL);
            return TRUE;
        case WM_TIMER:
            // Destroying the window also ends its timer, so the count stays at 3. PostQuitMessage
            // is needed as well, since destroying a window does not end the loop.
            if (++*s_pnTimers == 3) {
                DestroyWindow(hWnd);
                PostQuitMessage(0);
            }
            return TRUE;
        default:
            return FALSE;
    }
}

TEST(StatusWindowLoop, RunsOnItsThreadUntilTheProcedureQuits) {
    int nTimers = 0;
    int nExit = -1;
    // A window's messages go to the queue of the thread that created it, so creation and loop
    // share this thread. A failed ASSERT leaves only the lambda; nExit then stays -1 and fails the
    // last check.
    std::thread ui([&] {
        HWND hWnd = CreateDialogParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(101), NULL,
                                       ThreeTimersDlgProc, reinterpret_cast<LPARAM>(&nTimers));
        ASSERT_NE(hWnd, nullptr);
        ShowWindow(hWnd, SW_SHOW);
        MSG msg;
        while (GetMessageA(&msg, NULL, 0, 0)) {
            // A message that IsDialogMessageA has handled must not be dispatched a second time.
            // Once the window is gone, what remains goes the ordinary way.
            if (!IsWindow(hWnd) || !IsDialogMessageA(hWnd, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        }
        nExit = static_cast<int>(msg.wParam);
        EXPECT_FALSE(IsWindow(hWnd));
    });
    ui.join();
    EXPECT_EQ(nTimers, 3);
    EXPECT_EQ(nExit, 0);
}

}  // namespace

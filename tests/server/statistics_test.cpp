// Statistics through its status window, with the tick count under test control.
//
// Only the window's own 1000 ms timer calls UpdateDisplay here; the tests never
// call it themselves, so no second caller can interleave its writes with the
// timer's. The fake clock stands still between steps; a timer message then
// either does nothing (less than a second since ResetTick) or shows the same
// numbers each time, so a test sets the clock and waits, bounded, for the
// fields it expects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "resource.h"
#include "statistics.h"
#include "status_window.h"

namespace {

// Longer than two timer periods: a timer message has surely come in it.
const int TWO_TIMER_PERIODS_MS = 2500;

class StatisticsDisplay : public ::testing::Test {
protected:
    void SetUp() override { Open(); }

    // A new object and window. There is one status window per process, so the
    // old one goes first. Start tick and clock are both 0: no timer message
    // shows anything before the test's own ResetTick.
    void Open() {
        m_pStatistics.reset();
        SetFakeTick(0);
        m_pStatistics.reset(new Statistics);
        m_hWnd = StatusWindowOf(*m_pStatistics);
        ASSERT_NE(m_hWnd, nullptr);
    }

    void ResetAt(DWORD dwTick) {
        SetFakeTick(dwTick);
        m_pStatistics->ResetTick();
    }

    std::unique_ptr<Statistics> m_pStatistics;
    HWND m_hWnd = NULL;
};

struct RateCase {
    DWORD dwStartTick;
    DWORD dwElapsedMs;
    DWORD dwSent;
    DWORD dwRead;
    UINT uShownSent;  // both the average and, on the first interval, the current rate
    UINT uShownRead;
};

// Whole seconds, rounded down, in unsigned 32-bit arithmetic across a wrap.
TEST_F(StatisticsDisplay, RatesAreBytesOverWholeSecondsRoundedDown) {
    const RateCase cases[] = {
        {5000, 2000, 501, 1000, 250, 500},
        {5000, 1000000, 999, 7000, 0, 7},
        {0xFFFFFC18u, 2999, 3000, 6000, 1500, 3000},  // starts 1 s before the wrap
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.dwElapsedMs);
        Open();
        ResetAt(c.dwStartTick);
        m_pStatistics->AddSendBytes(c.dwSent);
        m_pStatistics->AddRecvBytes(c.dwRead);
        SetFakeTick(c.dwStartTick + c.dwElapsedMs);
        EXPECT_TRUE(Shows(m_hWnd, {{IDC_AVG_SEND_BPS, c.uShownSent},
                                   {IDC_AVG_RECV_BPS, c.uShownRead},
                                   {IDC_CUR_SEND_BPS, c.uShownSent},
                                   {IDC_CUR_RECV_BPS, c.uShownRead}}));
    }
}

TEST_F(StatisticsDisplay, NothingChangesInTheFirstSecondAfterResetTick) {
    ResetAt(10000);
    m_pStatistics->AddSendBytes(700);
    m_pStatistics->AddRecvBytes(800);
    m_pStatistics->IncreaseConnection();
    SetFakeTick(10999);
    EXPECT_TRUE(KeepsShowing(m_hWnd,
                             {{IDC_AVG_SEND_BPS, 0},
                              {IDC_AVG_RECV_BPS, 0},
                              {IDC_CUR_SEND_BPS, 0},
                              {IDC_CUR_RECV_BPS, 0},
                              {IDC_CONNECTION, 0}},
                             TWO_TIMER_PERIODS_MS));
    // The timer was running all along: one millisecond later it shows everything.
    SetFakeTick(11000);
    EXPECT_TRUE(Shows(m_hWnd, {{IDC_AVG_SEND_BPS, 700},
                               {IDC_AVG_RECV_BPS, 800},
                               {IDC_CUR_SEND_BPS, 700},
                               {IDC_CUR_RECV_BPS, 800},
                               {IDC_CONNECTION, 1}}));
}

// An interval shorter than a second refreshes the averages only and goes on
// counting; the next refresh divides the longer interval's bytes by its whole
// seconds: 900 bytes over 1.9 s show 900.
TEST_F(StatisticsDisplay, SubSecondIntervalCarriesOverToTheNext) {
    ResetAt(10000);
    m_pStatistics->AddSendBytes(100);
    SetFakeTick(11100);  // interval 1: 1.1 s, 100 bytes
    ASSERT_TRUE(Shows(m_hWnd, {{IDC_AVG_SEND_BPS, 100}, {IDC_CUR_SEND_BPS, 100}}));

    m_pStatistics->AddSendBytes(900);
    SetFakeTick(12000);  // 0.9 s into interval 2: averages only
    ASSERT_TRUE(Shows(m_hWnd, {{IDC_AVG_SEND_BPS, 1000 / 2}}));
    EXPECT_EQ(ShownText(m_hWnd, IDC_CUR_SEND_BPS), "100");

    SetFakeTick(13000);  // interval 2 ends after 1.9 s
    EXPECT_TRUE(Shows(m_hWnd, {{IDC_AVG_SEND_BPS, 1000 / 3}, {IDC_CUR_SEND_BPS, 900}}));
}

TEST_F(StatisticsDisplay, ConnectionCountIsShownUnsigned) {
    ResetAt(10000);
    m_pStatistics->DecreaseConnection();
    SetFakeTick(11000);
    EXPECT_TRUE(Shows(m_hWnd, {{IDC_CONNECTION, 4294967295u}}));
}

// The byte adders run on many worker threads at once; the lock must keep
// every addition.
TEST_F(StatisticsDisplay, BytesAddedFromManyThreadsAreAllCounted) {
    const int nThreads = 8;
    const int nAdds = 20000;
    ResetAt(10000);
    std::vector<std::thread> threads;
    for (int t = 1; t <= nThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < nAdds; ++i) {
                m_pStatistics->AddRecvBytes(t);
                m_pStatistics->AddSendBytes(2 * t);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const UINT uRead = nAdds * (nThreads * (nThreads + 1) / 2);
    SetFakeTick(11000);
    EXPECT_TRUE(Shows(m_hWnd, {{IDC_AVG_SEND_BPS, 2 * uRead},
                               {IDC_AVG_RECV_BPS, uRead},
                               {IDC_CUR_SEND_BPS, 2 * uRead},
                               {IDC_CUR_RECV_BPS, uRead}}));
}

// The accept loop resets the ticks on its own thread while the timer reads
// them; with nothing else passing between the two threads (this one only
// sleeps), only the counters' lock orders the reset before the reads.
TEST_F(StatisticsDisplay, ResetTickOnAnotherThreadIsOrderedWithTheTimer) {
    SetFakeTick(10000);
    std::thread([this] { m_pStatistics->ResetTick(); }).join();
    Sleep(TWO_TIMER_PERIODS_MS);
    SetFakeTick(11000);
    EXPECT_TRUE(Shows(m_hWnd, {{IDC_AVG_SEND_BPS, 0}}));
}

// A stuck UI thread cannot take the request to close: the
// destructor must not free the lock and the object under it, so the process
// ends the way the server's own stuck threads end it. (In a child process:
// its messages go to standard error, where the check can read them.)
TEST(StatisticsEnd, AStuckUiThreadEndsTheProcessInsteadOfBeingFreedUnder) {
    EXPECT_EXIT(
        {
            setenv("IOCP_ECHO_DEBUG_OUTPUT", "-", 1);
            auto* pStatistics = new Statistics;
            if (StatusWindowOf(*pStatistics) == NULL) std::exit(2);
            BlockTheUiThreadInUpdateDisplay();
            if (!WaitForABlockedTickReader()) std::exit(3);
            delete pStatistics;
            std::exit(4);  // the destructor returned: the UI thread can reach freed memory
        },
        ::testing::ExitedWithCode(0), "Status Window Thread Still Running, Exit Anyway\n");
}

}  // namespace

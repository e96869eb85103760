#include "statistics.h"

#include <cassert>
#include <cstdlib>

#include "resource.h"
#include "trace.h"

namespace {

const UINT_PTR TIMER_ID = 0;
const UINT TIMER_PERIOD_MS = 1000;
// Asks the UI thread to destroy the window it owns, which ends its loop.
const UINT WM_STATISTICS_CLOSE = WM_APP + 1;
const DWORD UI_THREAD_WAIT_MS = 5000;

// There is one status window per process; its procedure reaches the object here.
Statistics* g_pStatistics = NULL;

}  // namespace

Statistics::Statistics()
    : m_hWnd(NULL),
      m_hThread(NULL),
      m_dwTotalRecvBytes(0),
      m_dwTotalSendBytes(0),
      m_dwCurRecvBytes(0),
      m_dwCurSendBytes(0),
      m_dwStartTick(0),
      m_dwCurStartTick(0),
      m_lConnectionCount(0) {
    InitializeCriticalSection(&m_cs);
    m_hWindowReady = CreateEventA(NULL, TRUE, FALSE, NULL);
    m_hThread = CreateThread(NULL, 0, StatisticsThread, this, 0, NULL);
}

// Only the UI thread may destroy its window: ask it to, then wait for the
// thread, so nothing reaches this object once it is gone. A UI thread that
// does not end in time may still reach it through its timer: freeing the
// object under it would be worse than leaving at once.
Statistics::~Statistics() {
    if (m_hThread != NULL) {
        if (!EndUiThread()) {
            TraceLog("Status Window Thread Still Running, Exit Anyway\n");
            std::_Exit(0);
        }
        CloseHandle(m_hThread);
    }
    if (m_hWindowReady != NULL) CloseHandle(m_hWindowReady);
    DeleteCriticalSection(&m_cs);
}

// True once the UI thread has ended: after it destroyed its window on
// request, or before it ever made one.
bool Statistics::EndUiThread() {
    if (WaitForSingleObject(m_hWindowReady, UI_THREAD_WAIT_MS) != WAIT_OBJECT_0)
        return WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0;
    ShowWindow(m_hWnd, SW_HIDE);
    PostMessageA(m_hWnd, WM_STATISTICS_CLOSE, 0, 0);
    return WaitForSingleObject(m_hThread, UI_THREAD_WAIT_MS) == WAIT_OBJECT_0;
}

DWORD WINAPI Statistics::StatisticsThread(LPVOID lpParam) {
    Statistics* pStatistics = static_cast<Statistics*>(lpParam);
    HWND hWnd = CreateDialogParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDD_STATISTICS), NULL,
                                   StatisticsDlgProc, reinterpret_cast<LPARAM>(pStatistics));
    assert(hWnd);
    pStatistics->SetWindow(hWnd);
    ShowWindow(hWnd, SW_SHOW);
    pStatistics->ClearDisplay();
    SetEvent(pStatistics->m_hWindowReady);

    MSG msg;
    while (GetMessageA(&msg, NULL, 0, 0)) {
        if (!IsWindow(hWnd) || !IsDialogMessageA(hWnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return 0;
}

INT_PTR CALLBACK Statistics::StatisticsDlgProc(HWND hDlg, UINT uMsg, WPARAM /*wParam*/,
                                               LPARAM lParam) {
    switch (uMsg) {
        case WM_INITDIALOG:
            g_pStatistics = reinterpret_cast<Statistics*>(lParam);
            SetTimer(hDlg, TIMER_ID, TIMER_PERIOD_MS, NULL);
            return TRUE;
        case WM_TIMER:
            g_pStatistics->UpdateDisplay();
            return TRUE;
        case WM_STATISTICS_CLOSE:
            DestroyWindow(hDlg);
            return TRUE;
        case WM_DESTROY:
            PostQuitMessage(0);
            return TRUE;
    }
    return FALSE;
}

// Called by the accept loop while the UI thread's timer reads the ticks.
void Statistics::ResetTick() {
    DWORD dwNow = GetTickCount();
    EnterCriticalSection(&m_cs);
    m_dwCurStartTick = dwNow;
    m_dwStartTick = dwNow;
    LeaveCriticalSection(&m_cs);
}

void Statistics::IncreaseConnection() { InterlockedIncrement(&m_lConnectionCount); }

void Statistics::DecreaseConnection() { InterlockedDecrement(&m_lConnectionCount); }

void Statistics::AddRecvBytes(DWORD dwBytes) {
    EnterCriticalSection(&m_cs);
    m_dwTotalRecvBytes += dwBytes;
    m_dwCurRecvBytes += dwBytes;
    LeaveCriticalSection(&m_cs);
}

void Statistics::AddSendBytes(DWORD dwBytes) {
    EnterCriticalSection(&m_cs);
    m_dwTotalSendBytes += dwBytes;
    m_dwCurSendBytes += dwBytes;
    LeaveCriticalSection(&m_cs);
}

void Statistics::SetWindow(HWND hWnd) { m_hWnd = hWnd; }

HWND Statistics::GetWindow() {
    if (m_hThread == NULL ||
        WaitForSingleObject(m_hWindowReady, UI_THREAD_WAIT_MS) != WAIT_OBJECT_0)
        return NULL;
    return m_hWnd;
}

void Statistics::ClearDisplay() {
    DisplayAvgSendBps(0);
    DisplayAvgRecvBps(0);
    DisplayCurSendBps(0);
    DisplayCurRecvBps(0);
    DisplayConnection(0);
}

// Averages over the whole seconds since ResetTick, current rates over the
// whole seconds of this interval; the interval counts shown are exactly the
// counts cleared, so no byte is lost between intervals.
void Statistics::UpdateDisplay() {
    DWORD dwNow = GetTickCount();
    EnterCriticalSection(&m_cs);
    DWORD dwSeconds = (dwNow - m_dwStartTick) / 1000;
    if (dwSeconds == 0) {
        LeaveCriticalSection(&m_cs);
        return;
    }
    DWORD dwAvgSend = m_dwTotalSendBytes / dwSeconds;
    DWORD dwAvgRecv = m_dwTotalRecvBytes / dwSeconds;
    DWORD dwCurSeconds = (dwNow - m_dwCurStartTick) / 1000;
    DWORD dwCurSend = 0;
    DWORD dwCurRecv = 0;
    if (dwCurSeconds != 0) {
        dwCurSend = m_dwCurSendBytes / dwCurSeconds;
        dwCurRecv = m_dwCurRecvBytes / dwCurSeconds;
        m_dwCurSendBytes = 0;
        m_dwCurRecvBytes = 0;
        m_dwCurStartTick = dwNow;
    }
    LeaveCriticalSection(&m_cs);

    DisplayAvgSendBps(dwAvgSend);
    DisplayAvgRecvBps(dwAvgRecv);
    if (dwCurSeconds == 0) return;
    DisplayCurSendBps(dwCurSend);
    DisplayCurRecvBps(dwCurRecv);
    DisplayConnection(static_cast<DWORD>(InterlockedCompareExchange(&m_lConnectionCount, 0, 0)));
}

void Statistics::DisplayAvgSendBps(DWORD dwValue) {
    SetDlgItemInt(m_hWnd, IDC_AVG_SEND_BPS, dwValue, FALSE);
}
void Statistics::DisplayAvgRecvBps(DWORD dwValue) {
    SetDlgItemInt(m_hWnd, IDC_AVG_RECV_BPS, dwValue, FALSE);
}
void Statistics::DisplayCurSendBps(DWORD dwValue) {
    SetDlgItemInt(m_hWnd, IDC_CUR_SEND_BPS, dwValue, FALSE);
}
void Statistics::DisplayCurRecvBps(DWORD dwValue) {
    SetDlgItemInt(m_hWnd, IDC_CUR_RECV_BPS, dwValue, FALSE);
}
void Statistics::DisplayConnection(DWORD dwValue) {
    SetDlgItemInt(m_hWnd, IDC_CONNECTION, dwValue, FALSE);
}

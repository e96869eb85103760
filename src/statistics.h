// Byte and connection counters, shown once a second in the status window.
#pragma once

#include <windows.h>

// Cache-line aligned: every echo writes the byte counters and their lock from
// whichever worker runs it, so they share one line with each other and with
// nothing that the workers only read (the completion port's handle beside it
// would miss in every worker's cache on every wait).
class alignas(64) Statistics {
public:
    Statistics();
    ~Statistics();

    void ResetTick();
    void IncreaseConnection();
    void DecreaseConnection();
    void AddRecvBytes(DWORD dwBytes);
    void AddSendBytes(DWORD dwBytes);

    void SetWindow(HWND hWnd);
    // The status window once the UI thread has made it (null if it never does).
    HWND GetWindow();
    void ClearDisplay();
    void UpdateDisplay();

private:
    static DWORD WINAPI StatisticsThread(LPVOID lpParam);
    bool EndUiThread();
    static INT_PTR CALLBACK StatisticsDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

    void DisplayAvgSendBps(DWORD dwValue);
    void DisplayAvgRecvBps(DWORD dwValue);
    void DisplayCurSendBps(DWORD dwValue);
    void DisplayCurRecvBps(DWORD dwValue);
    void DisplayConnection(DWORD dwValue);

    HWND m_hWnd;
    HANDLE m_hThread;
    DWORD m_dwTotalRecvBytes;
    DWORD m_dwTotalSendBytes;
    DWORD m_dwCurRecvBytes;
    DWORD m_dwCurSendBytes;
    DWORD m_dwStartTick;
    DWORD m_dwCurStartTick;
    LONG m_lConnectionCount;
    CRITICAL_SECTION m_cs;  // guards the four byte counters and the two start ticks
    HANDLE m_hWindowReady;  // set once the UI thread has stored m_hWnd
};

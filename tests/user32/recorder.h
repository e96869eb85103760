// A dialog procedure that records what it is sent, and a thread that owns a
// dialog and runs its message loop, for tests on another thread.
#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct RecordedMessage {
    HWND hWnd;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
};

// Every call of RecordingDlgProc, in order; cleared by each test's fixture.
std::vector<RecordedMessage> RecordedMessages();
void ClearRecordedMessages();
INT_PTR CALLBACK RecordingDlgProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

HWND CreateStatusDialog(LPARAM lParam = 0);

// Dialog 101 owned by a thread of its own that runs the message loop until
// the window is destroyed (by posting WM_CLOSE to it) or the object goes.
class DialogThread {
public:
    DialogThread();
    ~DialogThread();
    HWND Window() const { return m_hWnd; }
    // Runs fn on the owner thread and waits for it.
    void Run(const std::function<void()>& fn);

private:
    void Loop();

    HWND m_hWnd = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::function<void()>> m_pending;
};

// Posted to a DialogThread's window: run its pending functions.
constexpr UINT WM_RUN_PENDING = WM_APP + 100;

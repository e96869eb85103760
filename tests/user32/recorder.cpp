/*
 * Keeps one process-wide list of the messages the dialog procedure receives, and runs a dialog on
 * its own thread so that a test can drive it from another. Work reaches that thread through a
 * locked list plus a posted message, and the caller blocks until its function has run.
 */
#include "recorder.h"

#include <future>

#include "resource.h"

namespace {
std::mutex g_lock;
std::vector<RecordedMessage> g_messages;
}  // namespace

std::vector<RecordedMessage> RecordedMessages() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_messages;
}

void ClearRecordedMessages() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_messages.clear();
}

INT_PTR CALLBACK RecordingDlgProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_messages.push_back({hWnd, uMsg, wParam, lParam});
    return uMsg == WM_INITDIALOG ? TRUE : FALSE;
}

HWND CreateStatusDialog(LPARAM lParam) {
    return CreateDialogParamA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(IDD_STATISTICS), NULL,
                              RecordingDlgProc, lParam);
}

DialogThread::DialogThread() {
    std::promise<void> created;
    auto window = created.get_future();
    m_thread = std::thread([this, &created] {
        m_hWnd = CreateStatusDialog();
        created.set_value();
        Loop();
    });
    // The new thread writes m_hWnd before it fulfils the promise, so Window() is valid once
    // construction ends. The wait also keeps the captured local alive until then.
    window.get();
}

DialogThread::~DialogThread() {
    PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
    m_thread.join();
}

void DialogThread::Run(const std::function<void()>& fn) {
    std::promise<void> done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Capturing locals by reference works because Run waits below; queuing comes before
        // posting so the message finds the entry.
        m_pending.push_back([&] {
            fn();
            done.set_value();
        });
    }
    PostMessageA(m_hWnd, WM_RUN_PENDING, 0, 0);
    done.get_future().get();
}

void DialogThread::Loop() {
    MSG msg;
    while (IsWindow(m_hWnd) && GetMessageA(&msg, NULL, 0, 0) > 0) {
        if (msg.message == WM_CLOSE && msg.hwnd == m_hWnd) {
            DestroyWindow(m_hWnd);
        } else if (msg.message == WM_RUN_PENDING) {
            std::vector<std::function<void()>> pending;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Swapping frees m_lock while the functions run. One message may drain several
                // entries, leaving a later one nothing to do.
                pending.swap(m_pending);
            }
            for (auto& fn : pending) fn();
        } else if (!IsDialogMessageA(m_hWnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

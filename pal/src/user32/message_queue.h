// POSIX side. The message queue of a thread: posted messages in order, the
// quit flag of PostQuitMessage, and the timers of the thread's windows, which
// yield WM_TIMER when due (as on Windows, a timer has at most one WM_TIMER
// outstanding: it is made when the queue is read, never stored).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pal::user32 {

// Which messages a GetMessageA call takes.
struct message_filter {
    bool any_window;            // hWnd NULL
    std::vector<HWND> windows;  // otherwise: the window and its children (empty: thread messages)
    UINT min, max;              // 0, 0 for all

    bool accepts(HWND hWnd, UINT uMsg) const;
};

class message_queue {
public:
    void post(const MSG& msg);
    void post_quit(int nExitCode);
    void set_timer(HWND hWnd, UINT_PTR uId, UINT uElapse);
    bool kill_timer(HWND hWnd, UINT_PTR uId);
    void kill_timers(HWND hWnd);
    // Blocks until a message passes the filter, without spinning; false for WM_QUIT.
    bool get(MSG& msg, const message_filter& filter);

private:
    using clock = std::chrono::steady_clock;
    struct timer {
        HWND hwnd;
        UINT_PTR id;
        std::chrono::milliseconds period;
        clock::time_point due;
    };

    // Caller holds m_lock. Each fills msg and returns true if it found one.
    bool take_posted(MSG& msg, const message_filter& filter);
    bool take_quit(MSG& msg, const message_filter& filter);
    bool take_timer(MSG& msg, const message_filter& filter, clock::time_point& nextDue);

    std::mutex m_lock;  // leaf lock
    std::condition_variable m_cvChanged;
    std::deque<MSG> m_posted;
    bool m_bQuit = false;
    int m_nExitCode = 0;
    std::vector<timer> m_timers;
};

// The calling thread's queue, made on first use and dropped when the thread ends.
message_queue& current_queue();
// The queue of another thread, or null if that thread has none (or has ended).
std::shared_ptr<message_queue> queue_of(std::thread::id owner);

}  // namespace pal::user32

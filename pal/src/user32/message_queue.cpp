// POSIX side. Per-thread message queues and their timers.
#include "user32/message_queue.h"

#include "user32/window_registry.h"

#include <algorithm>
#include <map>

namespace pal::user32 {

// Gives each thread a queue of posted messages, a quit flag and timers, all guarded by m_lock.
// Other threads reach a queue through queue_of, and every change that could give a waiting get
// something to return signals m_cvChanged. get rescans under the lock after each wake-up, passing
// the caller's filter to each source. Quit and timer messages are not stored; they are built at
// the moment they are read.
bool message_filter::accepts(HWND hWnd, UINT uMsg) const {
    if ((min != 0 || max != 0) && (uMsg < min || uMsg > max)) return false;
    if (any_window) return true;
    if (windows.empty()) return hWnd == nullptr;
    return std::find(windows.begin(), windows.end(), hWnd) != windows.end();
}

void message_queue::post(const MSG& msg) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_posted.push_back(msg);
    }
    m_cvChanged.notify_one();
}

// Quit is a flag, not a queue entry: two calls before a read give one WM_QUIT, carrying the later
// exit code.
void message_queue::post_quit(int nExitCode) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bQuit = true;
        m_nExitCode = nExitCode;
    }
    m_cvChanged.notify_one();
}

void message_queue::set_timer(HWND hWnd, UINT_PTR uId, UINT uElapse) {
    const std::chrono::milliseconds period(uElapse);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = std::find_if(m_timers.begin(), m_timers.end(),
                               [&](const timer& t) { return t.hwnd == hWnd && t.id == uId; });
        // The empty due time is never seen by a reader, since it is overwritten below under the
        // same lock.
        if (it == m_timers.end()) it = m_timers.insert(m_timers.end(), {hWnd, uId, period, {}});
        it->period = period;  // setting an existing timer again restarts it
        it->due = clock::now() + period;
    }
    // A get already asleep may be waiting for a later due time, or for none, so it must wake and
    // work out its wait again.
    m_cvChanged.notify_one();
}

// A due timer leaves nothing in m_posted, so once it is erased no later read can produce its
// message.
bool message_queue::kill_timer(HWND hWnd, UINT_PTR uId) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto before = m_timers.size();
    m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                  [&](const timer& t) { return t.hwnd == hWnd && t.id == uId; }),
                   m_timers.end());
    return m_timers.size() != before;
}

void message_queue::kill_timers(HWND hWnd) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                  [&](const timer& t) { return t.hwnd == hWnd; }),
                   m_timers.end());
}

// Returns false only for quit. The waits need no predicate because a spurious or unrelated wake-up
// just repeats the scan; nextDue starts at max in each pass, so a killed timer cannot shorten the
// wait.
bool message_queue::get(MSG& msg, const message_filter& filter) {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        clock::time_point nextDue = clock::time_point::max();
        // The order Windows reads a queue in: posted messages, then quit, then timers.
        if (take_posted(msg, filter)) return true;
        if (take_quit(msg, filter)) return false;
        if (take_timer(msg, filter, nextDue)) return true;
        if (nextDue == clock::time_point::max())
            m_cvChanged.wait(guard);
        else
            m_cvChanged.wait_until(guard, nextDue);
    }
}

bool message_queue::take_posted(MSG& msg, const message_filter& filter) {
    // Takes the oldest match; messages the filter rejects keep their place for a later call.
    auto it = std::find_if(m_posted.begin(), m_posted.end(),
                           [&](const MSG& m) { return filter.accepts(m.hwnd, m.message); });
    if (it == m_posted.end()) return false;
    msg = *it;
    m_posted.erase(it);
    return true;
}

bool message_queue::take_quit(MSG& msg, const message_filter& filter) {
    // WM_QUIT belongs to no window: only the message range can hold it back.
    const bool inRange =
        (filter.min == 0 && filter.max == 0) || (WM_QUIT >= filter.min && WM_QUIT <= filter.max);
    // A range that excludes WM_QUIT leaves the flag set, so the quit is delivered by a later call
    // whose range admits it.
    if (!m_bQuit || !inRange) return false;
    m_bQuit = false;
    msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(m_nExitCode), 0, GetTickCount(), {0, 0}};
    return true;
}

bool message_queue::take_timer(MSG& msg, const message_filter& filter, clock::time_point& nextDue) {
    const auto now = clock::now();
    timer* pDue = nullptr;
    for (auto& t : m_timers) {
        if (!filter.accepts(t.hwnd, WM_TIMER)) continue;
        // Among overdue timers the earliest due wins, so a short period cannot starve the others.
        if (t.due <= now && (!pDue || t.due < pDue->due)) pDue = &t;
        nextDue = std::min(nextDue, t.due);
    }
    if (!pDue) return false;
    // Missed periods collapse into one message: with a period of 100 ms, a timer due at 1000 but
    // read at 1250 is next due at 1350.
    pDue->due = now + pDue->period;  // the next period counts from this message
    msg = MSG{pDue->hwnd, WM_TIMER, pDue->id, 0, GetTickCount(), {0, 0}};
    return true;
}

namespace {

struct queue_table {
    std::mutex lock;  // leaf lock
    std::map<std::thread::id, std::shared_ptr<message_queue>> by_thread;
};

queue_table& queues() {
    static auto* pTable = new queue_table;  // never destroyed: threads may end after exit starts
    return *pTable;
}

// Owns the calling thread's queue; when the thread ends, its windows go too,
// as on Windows.
struct thread_queue {
    std::shared_ptr<message_queue> queue = std::make_shared<message_queue>();

    thread_queue() {
        std::lock_guard<std::mutex> guard(queues().lock);
        queues().by_thread[std::this_thread::get_id()] = queue;
    }
    ~thread_queue() {
        // Runs before the table lock is taken, because that is a leaf lock, and while this
        // thread's queue can still be found.
        remove_dialogs_of(std::this_thread::get_id());
        std::lock_guard<std::mutex> guard(queues().lock);
        queues().by_thread.erase(std::this_thread::get_id());
    }
};

}  // namespace

// The first call on a thread creates and registers its queue; until then queue_of returns null for
// that thread.
message_queue& current_queue() {
    thread_local thread_queue t_queue;
    return *t_queue.queue;
}

// The shared pointer keeps the queue valid for the caller even if its thread ends meanwhile;
// messages posted to it then are simply never read.
std::shared_ptr<message_queue> queue_of(std::thread::id owner) {
    std::lock_guard<std::mutex> guard(queues().lock);
    auto it = queues().by_thread.find(owner);
    return it == queues().by_thread.end() ? nullptr : it->second;
}

}  // namespace pal::user32

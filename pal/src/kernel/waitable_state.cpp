// POSIX side. Signalled state on a mutex and a condition variable; timed
// waits run on the steady clock, so a change of the wall clock does not move them.
#include "waitable_state.h"

#include <chrono>

namespace pal {

void waitable_state::set() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bSignalled = true;
    }
    if (m_bManualReset) {
        m_changed.notify_all();
    } else {
        m_changed.notify_one();
    }
}

bool waitable_state::wait(DWORD dwMilliseconds) {
    std::unique_lock<std::mutex> lock(m_lock);
    auto isSignalled = [this] { return m_bSignalled; };
    if (dwMilliseconds == INFINITE) {
        m_changed.wait(lock, isSignalled);
    } else if (!m_changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), isSignalled)) {
        return false;
    }
    if (!m_bManualReset) m_bSignalled = false;
    return true;
}

}  // namespace pal

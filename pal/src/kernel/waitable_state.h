// POSIX side. The signalled or non-signalled state of a waitable object
// (an event, a thread), which WaitForSingleObject waits for.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace pal {

class waitable_state {
public:
    waitable_state(bool bManualReset, bool bSignalled)
        : m_bManualReset(bManualReset), m_bSignalled(bSignalled) {}

    void set();
    // True when the state was signalled within dwMilliseconds (INFINITE: no
    // limit). A wait that succeeds on an auto-reset state clears it, so each
    // set() lets exactly one waiter through.
    bool wait(DWORD dwMilliseconds);

private:
    std::mutex m_lock;  // a leaf: nothing else is taken while it is held
    std::condition_variable m_changed;
    const bool m_bManualReset;
    bool m_bSignalled;
};

}  // namespace pal

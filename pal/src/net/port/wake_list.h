// POSIX side. Wake-ups chosen under the port's lock and made after it, so
// that a woken thread does not at once block on the lock its waker holds.
#pragma once

#include "parked_stack.h"

#include <vector>

namespace pal::net {

class wake_list {
public:
    void add(waiter* pWaiter) { m_waiters.push_back(pWaiter); }
    void add_eventfd(int evfd) { m_fds.push_back(evfd); }
    ~wake_list();  // makes them

private:
    std::vector<waiter*> m_waiters;
    std::vector<int> m_fds;
};

// Makes an eventfd readable, which wakes whoever polls it.
void signal_eventfd(int evfd);

}  // namespace pal::net

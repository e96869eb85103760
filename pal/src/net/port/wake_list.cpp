// POSIX side. The wake-ups made after the port's lock.
#include "wake_list.h"

#include <unistd.h>

#include <cstdint>

namespace pal::net {

void signal_eventfd(int evfd) {
    const std::uint64_t qwOne = 1;
    [[maybe_unused]] ssize_t n = write(evfd, &qwOne, sizeof qwOne);
}

wake_list::~wake_list() {
    for (waiter* pWaiter : m_waiters) wake(*pWaiter);
    for (int fd : m_fds) signal_eventfd(fd);
}

}  // namespace pal::net

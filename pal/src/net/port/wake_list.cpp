// POSIX side. The wake-ups made after the port's lock.
#include "wake_list.h"

namespace pal::net {

wake_list::~wake_list() {
    for (waiter* pWaiter : m_waiters) wake(*pWaiter);
    for (unsigned nShard : m_signals) m_shards.signal(nShard);
}

}  // namespace pal::net

// POSIX side. Wake-ups chosen under the port's lock and made after it, so
// that a woken thread does not at once block on the lock its waker holds.
#pragma once

#include "backend.h"
#include "parked_stack.h"

#include <vector>

namespace pal::net {

class wake_list {
public:
    explicit wake_list(backend& shards) : m_shards(shards) {}
    void add(waiter* pWaiter) { m_waiters.push_back(pWaiter); }
    // Whoever waits on the shard.
    void add_shard(unsigned nShard) { m_signals.push_back(nShard); }
    ~wake_list();  // makes them

private:
    backend& m_shards;
    std::vector<waiter*> m_waiters;
    std::vector<unsigned> m_signals;
};

}  // namespace pal::net

// POSIX side. Who polls each shard, and how shards change hands.
#pragma once

#include "worker.h"

#include <atomic>
#include <memory>

namespace pal::net {

// Each shard has at most one owner, the thread that polls it, and keeps it
// while that thread keeps coming back. Owners and the free count are written
// under the port's lock and read without it: an owner checks that a shard is
// still its own, posters look for an owner asleep in its wait. An owner does
// not poll while shards are free, lest they go unwatched.
class shard_owners {
public:
    explicit shard_owners(unsigned nShards)
        : m_owners(new std::atomic<worker*>[nShards]), m_nShards(nShards), m_nFree(nShards) {
        for (unsigned i = 0; i < nShards; ++i) m_owners[i].store(nullptr, std::memory_order_relaxed);
    }
    unsigned size() const { return m_nShards; }
    worker* owner(unsigned nShard) const {
        return m_owners[nShard].load(std::memory_order_relaxed);
    }
    bool any_free(std::memory_order order) const { return m_nFree.load(order) != 0; }

    // Drops from self.owned the shards another thread took over; true while
    // any is left. Lock-free: only self changes its list. A taker writes the
    // owner before it raises the loser's flag (release); the loser clears the
    // flag with an exchange (acquire), so it reads every owner written
    // before the raise it cleared, and a later raise stays up.
    bool keep_owned(worker& self) const {
        if (self.bLostShard.load(std::memory_order_relaxed) &&
            self.bLostShard.exchange(false, std::memory_order_acquire)) {
            return drop_lost(self);
        }
        return !self.owned.empty();
    }
    // Under the lock. Every free shard, also for a thread that owns some;
    // without any, one from the thread that polls the most, if it has two or
    // more (it notices when it next polls; until then both may harvest the
    // shard, which is safe): its number in nTaken, which the caller signals.
    // False when self got none.
    bool claim(worker& self, int& nTaken);
    // Under the lock. Frees self's shards; returns how many.
    int give_up(worker& self);
    // Under the lock. Makes self the owner of a shard that has one; returns
    // the one before, whose flag says it lost a shard.
    worker* hand_over(unsigned nShard, worker& self);

private:
    bool drop_lost(worker& self) const;

    std::unique_ptr<std::atomic<worker*>[]> m_owners;
    const unsigned m_nShards;
    std::atomic<int> m_nFree;
};

}  // namespace pal::net

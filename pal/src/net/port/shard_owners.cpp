// POSIX side. Shards changing hands: claimed, taken from a thread with
// several, given up, handed over to the standby.
#include "shard_owners.h"

namespace pal::net {

// Compares each listed shard with the owner table, so entries that self still owns survive in no
// particular order.
bool shard_owners::drop_lost(worker& self) const {
    for (std::size_t i = 0; i < self.owned.size();) {
        if (owner(self.owned[i]) == &self) {
            ++i;
        } else {
            // The last entry fills the gap and i stays put, so the moved one is checked next: {2,
            // 5, 7} without 2 becomes {7, 5}, then 7 is looked at.
            self.owned[i] = self.owned.back();
            self.owned.pop_back();
        }
    }
    return !self.owned.empty();
}

bool shard_owners::claim(worker& self, int& nTaken) {
    nTaken = -1;
    // A lost shard still listed would make the test below report success with nothing owned.
    keep_owned(self);
    for (unsigned i = 0; i < m_nShards; ++i) {
        if (owner(i) != nullptr) continue;
        m_owners[i].store(&self, std::memory_order_relaxed);
        m_nFree.fetch_sub(1, std::memory_order_relaxed);
        self.owned.push_back(i);
    }
    if (!self.owned.empty()) return true;
    // Starting at 1 with a strict comparison demands two shards, and the first of equals wins:
    // owners A, B, B, A give up shard 0.
    unsigned nBusiest = 1, nFrom = 0;
    for (unsigned i = 0; i < m_nShards; ++i) {
        const worker* pOwner = owner(i);
        unsigned nOwned = 0;
        for (unsigned j = 0; j < m_nShards; ++j) nOwned += owner(j) == pOwner;
        if (nOwned > nBusiest) {
            nBusiest = nOwned;
            nFrom = i;
        }
    }
    if (nBusiest < 2) return false;
    hand_over(nFrom, self);
    nTaken = static_cast<int>(nFrom);
    return true;
}

int shard_owners::give_up(worker& self) {
    int nFreed = 0;
    for (unsigned nShard : self.owned) {
        // A shard already taken over belongs to its new owner and must not be freed here.
        if (owner(nShard) != &self) continue;
        m_owners[nShard].store(nullptr, std::memory_order_relaxed);
        ++nFreed;
    }
    self.owned.clear();
    m_nFree.fetch_add(nFreed, std::memory_order_seq_cst);
    return nFreed;
}

worker* shard_owners::hand_over(unsigned nShard, worker& self) {
    worker* pBefore = owner(nShard);
    // The free count stays unchanged, since the shard passes directly between owners.
    m_owners[nShard].store(&self, std::memory_order_relaxed);
    pBefore->bLostShard.store(true, std::memory_order_release);
    self.owned.push_back(nShard);
    return pBefore;
}

}  // namespace pal::net

// POSIX side. A thread's state on the port it waits on (one per thread).
#pragma once

#include "port.h"

namespace pal::net {

// The thread's dealings with the port it waits on. Its packets are flushed to
// the shared queue when it turns to another port or ends, so none is stranded.
struct port::worker {
    port* pPort = nullptr;  // holds a reference while set
    bool bRunning = false;  // counted in pPort->m_nRunning
    unsigned nLastShard = 0;
    std::vector<unsigned> owned;  // shards this thread polls; written under the port's lock
    int nOwned = 0;               // how many of them are still its own (others may take some)
    bool bSignalled = false;      // one of its shards was signalled; under the port's lock
    std::vector<packet> local;
    std::size_t nNextLocal = 0;
    waiter parked;

    ~worker() { leave(); }

    void join(port* pNew) {
        if (pPort == pNew) return;
        leave();
        pNew->add_ref();
        pPort = pNew;
        nLastShard =
            pNew->m_nNextShard.fetch_add(1, std::memory_order_relaxed) % pNew->m_shards.size();
        owned.reserve(pNew->m_shards.size());
    }

    void leave() {
        if (pPort == nullptr) return;
        for (; nNextLocal < local.size(); ++nNextLocal) pPort->post(local[nNextLocal]);
        local.clear();
        nNextLocal = 0;
        set_running(false);
        pPort->release();
        pPort = nullptr;
    }

    bool take_local(packet& out) {
        if (nNextLocal == local.size()) return false;
        out = local[nNextLocal++];
        if (nNextLocal == local.size()) {
            local.clear();
            nNextLocal = 0;
        }
        return true;
    }

    void set_running(bool bNow) {
        if (bNow == bRunning) return;
        pPort->m_nRunning.fetch_add(bNow ? 1 : -1, std::memory_order_relaxed);
        bRunning = bNow;
    }
};

}  // namespace pal::net

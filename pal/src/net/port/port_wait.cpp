// POSIX side. Waiting on the port: the thread's own packets, the shared
// queue, the owned shards' polls and the LIFO parking of threads without one.
#include "port_wait.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

namespace pal::net {

namespace {

thread_local port::worker t_worker;

}  // namespace

dequeue_result port::dequeue(packet& out, std::uint32_t dwMilliseconds) {
    worker& self = t_worker;
    self.join(this);
    self.nSeq.store(self.nSeq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    self.nState.store(worker::kInPort, std::memory_order_relaxed);
    self.set_spare_running(false);
    const deadline until(dwMilliseconds);
    dequeue_result result = dequeue_result::packet;
    // A time-out of 0 still gets one look at the shards before it ends.
    for (bool bWaited = false;;) {
        // A standby that took a shard over comes back with its owner's packets.
        if (self.local.pop(out)) {
            if (settle(out)) break;
            continue;
        }
        if (m_nAttention.load(std::memory_order_acquire) != 0 && take_shared(out, result)) {
            if (result != dequeue_result::packet || settle(out)) break;
            continue;
        }
        if (bWaited && until.passed()) {
            result = dequeue_result::timed_out;
            break;
        }
        if (m_nFreeShards.load(std::memory_order_relaxed) == 0 && self.keep_owned()) {
            bWaited = true;
            if (poll(self, until.remaining_ms(), out) && settle(out)) break;
        } else {
            std::unique_lock<std::mutex> lock(m_lock);
            bWaited = find_work(self, lock, until);
        }
    }
    self.nState.store(worker::kHandling, std::memory_order_relaxed);
    if (result != dequeue_result::packet) {
        give_up_shards(self);
    } else if (!self.keep_owned()) {
        self.set_spare_running(true);
    }
    return result;
}

void port::complete(const packet& p) {
    if (t_worker.pPort != this || !t_worker.local.push(p)) post(p);
}

bool port::settle(packet& p) {
    if (!is_readiness(p)) return true;
    ready_packets ready;
    on_ready(p.key, p.nBytes, ready);
    if (ready.nCount == 0) return false;
    p = ready.items[0];
    if (ready.nCount == 2) complete(ready.items[1]);
    return true;
}

bool port::take_shared(packet& out, dequeue_result& result) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bClosed) {
        result = dequeue_result::closed;
        return true;
    }
    if (m_queue.empty()) return false;
    if (m_bStandbyDeep.load(std::memory_order_relaxed)) wake_standby_locked();
    out = m_queue.front();
    m_queue.pop_front();
    m_nAttention.fetch_sub(1, std::memory_order_relaxed);
    result = dequeue_result::packet;
    return true;
}

// One shard is polled with epoll_wait itself; several with poll() on their
// epoll descriptors, then harvested without waiting. The owner says it
// sleeps before it reads the attention word (see wake_one).
bool port::poll(worker& self, int nTimeoutMs, packet& out) {
    packet_batch batch;
    self.nState.store(worker::kInWait, std::memory_order_seq_cst);
    if (m_nAttention.load(std::memory_order_seq_cst) != 0 ||
        m_nFreeShards.load(std::memory_order_seq_cst) != 0) {
        self.nState.store(worker::kInPort, std::memory_order_relaxed);
        return false;
    }
    if (self.owned.size() == 1) {
        harvest(self.owned[0], nTimeoutMs, batch);
    } else {
        pollfd fds[kMaxShards];
        const std::size_t nOwned = self.owned.size();
        for (std::size_t i = 0; i < nOwned; ++i) fds[i] = {m_shards[self.owned[i]].epfd, POLLIN, 0};
        if (::poll(fds, nOwned, nTimeoutMs) > 0) {
            for (std::size_t i = 0; i < nOwned; ++i) {
                if (fds[i].revents != 0) harvest(self.owned[i], 0, batch);
            }
        }
    }
    self.nState.store(worker::kInPort, std::memory_order_relaxed);
    if (batch.size() == 0) return false;
    if (m_bStandbyDeep.load(std::memory_order_relaxed)) wake_standby();
    out = batch[0];
    for (int i = 1 + self.local.push(batch, 1); i < batch.size(); ++i) post(batch[i]);
    return true;
}

// Adds the ready sockets of one shard to the batch, as many as it can hold.
void port::harvest(unsigned nShard, int nTimeoutMs, packet_batch& batch) {
    shard& polled = m_shards[nShard];
    epoll_event events[packet_batch::kEvents];
    const int nRoom = batch.room();
    if (nRoom == 0) return;
    const int nEvents = epoll_wait(polled.epfd, events, nRoom, nTimeoutMs);
    for (int i = 0; i < nEvents; ++i) {
        if (events[i].data.u64 == 0) {
            std::uint64_t qwCount;
            [[maybe_unused]] ssize_t n = read(polled.evfd, &qwCount, sizeof qwCount);
        } else {
            batch.add(readiness(events[i].data.u64, events[i].events));
        }
    }
}

bool port::find_work(worker& self, std::unique_lock<std::mutex>& lock, const deadline& until) {
    if (m_nAttention.load(std::memory_order_relaxed) != 0) return false;
    if (claim_shards(self)) return false;
    park(self, lock, until);
    return true;
}

// Every free shard, also for a thread that owns some: an owner that finds
// shards free cannot poll until someone has them; else one from the thread
// that polls the most, if it has two or more (it notices when it next polls;
// until then both may harvest the shard, which is safe).
bool port::claim_shards(worker& self) {
    self.keep_owned();
    for (std::size_t i = 0; i < m_shards.size(); ++i) {
        if (m_shards[i].pOwner.load(std::memory_order_relaxed) != nullptr) continue;
        m_shards[i].pOwner.store(&self, std::memory_order_relaxed);
        m_nFreeShards.fetch_sub(1, std::memory_order_relaxed);
        self.owned.push_back(static_cast<unsigned>(i));
    }
    if (!self.owned.empty()) return true;
    std::size_t nBusiest = 1, nFrom = 0;
    for (std::size_t i = 0; i < m_shards.size(); ++i) {
        const worker* pOwner = m_shards[i].pOwner.load(std::memory_order_relaxed);
        std::size_t nOwned = 0;
        for (const shard& s : m_shards)
            nOwned += s.pOwner.load(std::memory_order_relaxed) == pOwner;
        if (nOwned > nBusiest) {
            nBusiest = nOwned;
            nFrom = i;
        }
    }
    if (nBusiest < 2) return false;
    m_shards[nFrom].pOwner.store(&self, std::memory_order_relaxed);
    self.owned.push_back(static_cast<unsigned>(nFrom));
    signal(m_shards[nFrom]);
    return true;
}

void port::park(worker& self, std::unique_lock<std::mutex>& lock, const deadline& until) {
    if (until.remaining_ms() == 0) return;
    waiter& w = self.parked;
    w.nWoken.store(0, std::memory_order_relaxed);
    w.pNext = m_pParked;
    m_pParked = &w;
    const bool bStandby = m_pStandby == nullptr;
    if (bStandby) {
        m_pStandby = &self;
        m_nQuietTicks = 0;
    }
    lock.unlock();
    while (w.nWoken.load(std::memory_order_acquire) == 0) {
        int nLeft = until.remaining_ms();
        if (nLeft == 0) break;
        const bool bTicking = bStandby && !m_bStandbyDeep.load(std::memory_order_relaxed);
        if (bTicking && (nLeft < 0 || nLeft > kTickMs)) nLeft = kTickMs;
        sleep_on(w.nWoken, nLeft);
        if (bTicking && w.nWoken.load(std::memory_order_acquire) == 0) {
            lock.lock();
            const bool bTookOver = m_pStandby == &self && patrol(self);
            lock.unlock();
            if (bTookOver) break;
        }
    }
    lock.lock();
    if (w.nWoken.load(std::memory_order_relaxed) == 0) unlink_parked(&w);
    if (m_pStandby == &self) m_pStandby = nullptr;
}

void port::unlink_parked(waiter* pWaiter) {
    for (waiter** ppAt = &m_pParked; *ppAt != nullptr; ppAt = &(*ppAt)->pNext) {
        if (*ppAt == pWaiter) {
            *ppAt = pWaiter->pNext;
            return;
        }
    }
}

}  // namespace pal::net

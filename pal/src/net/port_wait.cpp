// POSIX side. Waiting on the port: the thread-local packets, the queue, the
// shards' polls and the LIFO parking of idle threads.
#include "port_worker.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

namespace pal::net {

namespace {

thread_local port::worker t_worker;

using steady = std::chrono::steady_clock;

}  // namespace

class port::deadline {
public:
    explicit deadline(std::uint32_t dwMilliseconds)
        : m_bEndless(dwMilliseconds == UINT32_MAX),
          m_end(steady::now() + std::chrono::milliseconds(dwMilliseconds)) {}

    // Milliseconds left, rounded up so that a wait never ends early; -1: no limit.
    int remaining_ms() const {
        if (m_bEndless) return -1;
        const auto left = m_end - steady::now();
        if (left <= steady::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    bool passed() const { return !m_bEndless && steady::now() >= m_end; }

private:
    const bool m_bEndless;
    const steady::time_point m_end;
};

dequeue_result port::dequeue(packet& out, std::uint32_t dwMilliseconds) {
    worker& self = t_worker;
    self.join(this);
    if (self.take_local(out)) return dequeue_result::packet;
    self.set_running(false);
    const dequeue_result result = wait_shared(self, out, dwMilliseconds);
    if (result == dequeue_result::packet) self.set_running(true);
    return result;
}

void port::complete(const packet& p) {
    if (t_worker.pPort == this) {
        t_worker.local.push_back(p);
    } else {
        post(p);
    }
}

dequeue_result port::wait_shared(worker& self, packet& out, std::uint32_t dwMilliseconds) {
    const deadline until(dwMilliseconds);
    std::unique_lock<std::mutex> lock(m_lock);
    for (bool bWaited = false;; bWaited = true) {
        if (m_bClosed) return dequeue_result::closed;
        if (!m_queue.empty()) {
            out = m_queue.front();
            m_queue.pop_front();
            return dequeue_result::packet;
        }
        // A time-out of 0 still gets one look at the shards before it ends.
        if (bWaited && until.passed()) return dequeue_result::timed_out;
        if (claim_shards(self)) {
            lock.unlock();
            if (poll(self, until.remaining_ms(), out)) return dequeue_result::packet;
            lock.lock();
        } else {
            park(self, lock, until);
        }
    }
}

bool port::claim_shards(worker& self) {
    const std::size_t nShards = m_shards.size();
    for (std::size_t i = 0; i < nShards; ++i) {
        const auto nShard = static_cast<unsigned>((self.nLastShard + i) % nShards);
        if (m_shards[nShard].pPoller == nullptr) {
            m_shards[nShard].pPoller = &self;
            self.owned.push_back(nShard);
        }
    }
    if (self.owned.empty()) {
        // Take over a shard from a thread that polls several; it notices at
        // its next wake-up, and until then both may harvest it, which is safe.
        for (std::size_t i = 0; i < nShards && self.owned.empty(); ++i) {
            const auto nShard = static_cast<unsigned>((self.nLastShard + i) % nShards);
            worker* pOther = m_shards[nShard].pPoller;
            if (pOther->nOwned < 2) continue;
            --pOther->nOwned;
            m_shards[nShard].pPoller = &self;
            self.owned.push_back(nShard);
        }
    }
    self.nOwned = static_cast<int>(self.owned.size());
    if (self.owned.empty()) return false;
    self.nLastShard = self.owned.front();
    return true;
}

// One shard is polled with epoll_wait itself; several with poll() on their
// epoll descriptors, then harvested without waiting.
bool port::poll(worker& self, int nTimeoutMs, packet& out) {
    packet_batch batch;
    bool bDrained[kMaxShards] = {};
    const std::size_t nOwned = self.owned.size();
    if (nOwned == 1) {
        harvest(self.owned[0], nTimeoutMs, batch, bDrained[0]);
    } else {
        pollfd fds[kMaxShards];
        for (std::size_t i = 0; i < nOwned; ++i) fds[i] = {m_shards[self.owned[i]].epfd, POLLIN, 0};
        if (::poll(fds, nOwned, nTimeoutMs) > 0) {
            for (std::size_t i = 0; i < nOwned; ++i) {
                if (fds[i].revents != 0) harvest(self.owned[i], 0, batch, bDrained[i]);
            }
        }
    }
    wake_list wakes;
    std::lock_guard<std::mutex> lock(m_lock);
    release_shards(self, bDrained);
    // Signals drained here were meant for queued posts; this thread takes at
    // most one queued packet (none when it returns its own), so any other
    // gets another taker.
    const bool bAnyDrained = std::find(bDrained, bDrained + nOwned, true) != bDrained + nOwned;
    if (batch.size() == 0) {
        wake_for_queue(bAnyDrained, 0, 1, wakes);
        return false;
    }
    out = batch[0];
    for (int i = 1; i < batch.size(); ++i) m_queue.push_back(batch[i]);
    wake_for_queue(bAnyDrained, 1, 0, wakes);
    return true;
}

// Runs the ready requests of one shard into the batch, as many as it can hold.
void port::harvest(unsigned nShard, int nTimeoutMs, packet_batch& batch, bool& bDrained) {
    shard& polled = m_shards[nShard];
    epoll_event events[packet_batch::kEvents];
    const int nRoom = std::min(packet_batch::kEvents, batch.room() / 2);
    if (nRoom == 0) return;
    const int nEvents = epoll_wait(polled.epfd, events, nRoom, nTimeoutMs);
    for (int i = 0; i < nEvents; ++i) {
        if (events[i].data.u64 == 0) {
            std::uint64_t qwCount;
            [[maybe_unused]] ssize_t n = read(polled.evfd, &qwCount, sizeof qwCount);
            bDrained = true;
        } else {
            on_ready(events[i].data.u64, events[i].events, batch);
        }
    }
}

// The shards are given up before the packet is handled, so a handler that
// takes long does not hold back their other sockets from the next waiter.
void port::release_shards(worker& self, const bool* pbDrained) {
    for (std::size_t i = 0; i < self.owned.size(); ++i) {
        shard& s = m_shards[self.owned[i]];
        if (s.pPoller == &self) s.pPoller = nullptr;
        if (pbDrained[i] && s.bSignalled) {
            s.bSignalled = false;
            --m_nComing;
            // A shard taken over meanwhile: its new poller never saw the
            // signal, so it may be signalled again.
            if (s.pPoller != nullptr) s.pPoller->bSignalled = false;
        }
    }
    self.owned.clear();
    self.nOwned = 0;
    self.bSignalled = false;
}

void port::park(worker& self, std::unique_lock<std::mutex>& lock, const deadline& until) {
    if (until.remaining_ms() == 0) return;
    waiter& w = self.parked;
    w.nWoken.store(0, std::memory_order_relaxed);
    w.pNext = m_pParked;
    m_pParked = &w;
    lock.unlock();
    while (w.nWoken.load(std::memory_order_acquire) == 0) {
        const int nLeft = until.remaining_ms();
        if (nLeft == 0) break;
        timespec limit{nLeft / 1000, (nLeft % 1000) * 1000000L};
        syscall(SYS_futex, &w.nWoken, FUTEX_WAIT_PRIVATE, 0, nLeft < 0 ? nullptr : &limit, nullptr,
                0);
    }
    lock.lock();
    if (w.nWoken.load(std::memory_order_relaxed) != 0) {
        --m_nComing;
    } else {
        unlink_parked(&w);
    }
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

// POSIX side. A dequeue: the thread's own packets, the shared queue, a poll
// of its shards, and the LIFO parking of threads without one.
#include "deadline.h"
#include "port.h"

#include <unistd.h>

#include <memory>

namespace pal::net {

namespace {

// The calling thread's worker, made on its first dequeue. The pointer has no
// initializer to guard, so the hot path reads it as one load; the holder,
// touched only when the worker is made, ends it (leaving its port) when the
// thread ends, and clears the pointer first.
thread_local worker* t_pWorker = nullptr;

struct worker_holder {
    std::unique_ptr<worker> pWorker;
    ~worker_holder() { t_pWorker = nullptr; }
};
thread_local worker_holder t_holder;

worker& this_thread_worker() {
    if (t_pWorker != nullptr) return *t_pWorker;
    t_holder.pWorker = std::make_unique<worker>();
    t_pWorker = t_holder.pWorker.get();
    return *t_pWorker;
}

}  // namespace

// Joins the thread to this port, leaving the one it waited on before.
void port::enter(worker& self) {
    if (self.pPort == this) return;
    if (self.pPort != nullptr) self.pPort->leave(self);
    add_ref();
    self.pPort = this;
    self.nTid = static_cast<int>(gettid());
    self.owned.reserve(m_pBackend->shards());
}

dequeue_result port::dequeue(packet& out, std::uint32_t dwMilliseconds) {
    worker& self = this_thread_worker();
    enter(self);
    self.enter_port();
    set_spare_running(self, false);
    // Most take one of the thread's own packets.
    dequeue_result result = dequeue_result::packet;
    if (!self.local.pop(out) || !settle(out)) result = look_further(self, out, dwMilliseconds);
    self.set_place(worker::kHandling, std::memory_order_release);
    if (result != dequeue_result::packet) {
        give_up_shards(self);
    } else if (!m_owners.keep_owned(self)) {
        set_spare_running(self, true);
    }
    return result;
}

// Out of line, so that the common dequeue keeps its few values in registers.
[[gnu::noinline]] dequeue_result port::look_further(worker& self, packet& out,
                                                    std::uint32_t dwMilliseconds) {
    deadline until(dwMilliseconds);
    // A time-out of 0 still gets one look at the shards before it ends.
    for (bool bWaited = false;;) {
        // A standby that took a shard over comes back with its owner's packets.
        if (self.local.pop(out)) {
            if (settle(out)) return dequeue_result::packet;
            continue;
        }
        dequeue_result result;
        if (m_queue.needs_look(std::memory_order_acquire) && take_shared(out, result)) {
            if (result != dequeue_result::packet || settle(out)) return result;
            continue;
        }
        if (bWaited && until.passed()) return dequeue_result::timed_out;
        if (!m_owners.any_free(std::memory_order_relaxed) && m_owners.keep_owned(self)) {
            bWaited = true;
            poll(self, until.remaining_ms());
        } else {
            std::unique_lock<std::mutex> lock(m_lock);
            bWaited = find_work(self, lock, until);
        }
    }
}

bool port::submits_later(unsigned nShard) const {
    const worker* pSelf = t_pWorker;
    return pSelf != nullptr && pSelf->pPort == this && m_owners.owner(nShard) == pSelf &&
           m_standby.current() != nullptr;
}

void port::complete(const packet& p) {
    worker* pSelf = t_pWorker;
    if (pSelf == nullptr || pSelf->pPort != this || !pSelf->local.push(p)) post(p);
}

[[gnu::always_inline]] inline bool port::run_ready(packet& p) {
    ready_packets ready;
    m_pBackend->run_ready(p, ready);
    if (ready.nCount == 0) return false;
    p = ready.items[0];
    if (ready.nCount == 2) complete(ready.items[1]);
    return true;
}

bool port::take_shared(packet& out, dequeue_result& result) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_queue.closed()) {
        result = dequeue_result::closed;
        return true;
    }
    if (m_queue.empty()) return false;
    if (m_standby.deep()) wake_standby_locked();
    m_queue.pop(out);
    result = dequeue_result::packet;
    return true;
}

// The owner says it sleeps before it reads the attention word (see wake_one).
// The ready sockets are kept in the thread's ring.
void port::poll(worker& self, int nTimeoutMs) {
    self.set_place(worker::kInWait, std::memory_order_seq_cst);
    if (m_queue.needs_look(std::memory_order_seq_cst) ||
        m_owners.any_free(std::memory_order_seq_cst)) {
        self.set_place(worker::kInPort, std::memory_order_relaxed);
        return;
    }
    local_ring::batch ready(self.local);
    // The thread holds a reference of its own: none of these is the last.
    for (unsigned nEnded = m_pBackend->poll(self.owned, nTimeoutMs, ready); nEnded != 0; --nEnded) {
        release();
    }
    self.set_place(worker::kInPort, std::memory_order_relaxed);
    if (ready.size() == 0) return;
    ready.publish();
    if (m_standby.deep()) wake_standby();
}

bool port::find_work(worker& self, std::unique_lock<std::mutex>& lock, deadline& until) {
    if (m_queue.needs_look(std::memory_order_relaxed)) return false;
    int nTaken;
    if (m_owners.claim(self, nTaken)) {
        if (nTaken >= 0) m_pBackend->signal(static_cast<unsigned>(nTaken));
        return false;
    }
    park(self, lock, until);
    return true;
}

// The first thread to park while there is no standby becomes it: it ticks,
// and at each tick looks for a stuck owner.
void port::park(worker& self, std::unique_lock<std::mutex>& lock, deadline& until) {
    if (until.remaining_ms() == 0) return;
    waiter& w = self.parked;
    m_parked.push(w);
    const bool bStandby = m_standby.current() == nullptr;
    if (bStandby) m_standby.appoint(self);
    lock.unlock();
    while (w.nWoken.load(std::memory_order_acquire) == 0) {
        int nLeft = until.remaining_ms();
        if (nLeft == 0) break;
        const bool bTicking = bStandby && !m_standby.deep();
        if (bTicking && (nLeft < 0 || nLeft > kTickMs)) nLeft = kTickMs;
        sleep_on(w.nWoken, nLeft);
        if (bTicking && w.nWoken.load(std::memory_order_acquire) == 0) {
            lock.lock();
            const int nStuck = m_standby.current() == &self ? m_standby.patrol(m_owners, self) : -1;
            if (nStuck >= 0) take_over(self, static_cast<unsigned>(nStuck));
            lock.unlock();
            if (nStuck >= 0) break;
        }
    }
    lock.lock();
    if (w.nWoken.load(std::memory_order_relaxed) == 0) m_parked.unlink(w);
    if (m_standby.current() == &self) m_standby.dismiss();
}

}  // namespace pal::net

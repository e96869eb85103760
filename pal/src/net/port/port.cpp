// POSIX side. The port's life, its posts and wake-ups, and the hand-overs of
// shards: to a parked thread, from a thread that leaves, to the standby.
#include "port.h"

#include "backend_choice.h"
#include "kernel/cpu_relax.h"
#include "wake_list.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace pal::net {

worker::~worker() {
    if (pPort != nullptr) pPort->leave(*this);
}

void worker::wait_let_in() {
    constexpr int kSpins = 64;
    int nSpins = 0;
    do {
        while (place_of(m_nWord.load(std::memory_order_relaxed)) == kHeld) {
            if (++nSpins < kSpins) {
                cpu_relax();
            } else {
                sched_yield();
            }
        }
    } while (!try_enter_port());
}

port* port::create(unsigned nConcurrency) {
    nConcurrency = std::clamp(nConcurrency, 1u, kMaxShards);
    std::unique_ptr<backend> pBackend = make_backend(nConcurrency);
    if (pBackend == nullptr) return nullptr;
    if (int nErr = pBackend->open()) {
        errno = nErr;
        return nullptr;
    }
    auto* pPort = new (std::nothrow) port(nConcurrency, std::move(pBackend));
    if (pPort == nullptr) errno = ENOMEM;
    return pPort;
}

port::port(unsigned nConcurrency, std::unique_ptr<backend> pBackend)
    : m_standby(nConcurrency),
      m_pBackend(std::move(pBackend)),
      m_owners(nConcurrency),
      m_nConcurrency(static_cast<int>(nConcurrency)) {}

void port::release() {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void port::close() {
    wake_list wakes(*m_pBackend);
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.close();
    while (waiter* pWaiter = pop_parked()) wakes.add(pWaiter);
    for (unsigned i = 0; i < m_owners.size(); ++i) {
        if (m_owners.owner(i) != nullptr) wakes.add_shard(i);
    }
}

void port::post(const packet& p) {
    wake_list wakes(*m_pBackend);
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.push(p);
    wake_one(wakes, false);
}

void port::leave(worker& self) {
    give_up_shards(self);
    packet p;
    while (self.local.pop(p)) post(p);
    self.pPort = nullptr;
    release();
}

// The most recent parked thread; the standby stays on watch while another
// waits.
waiter* port::pop_parked() {
    waiter* pWaiter = m_parked.pop(m_standby.spare());
    if (pWaiter != nullptr && pWaiter == m_standby.spare()) m_standby.dismiss();
    return pWaiter;
}

// An owner asleep on its shards first (it reads the attention word after it
// says so, and the post wrote the word before it looks: one of the two sees
// the other); then a parked thread while fewer than the concurrency value run
// (bAlways: regardless); else a running thread takes it when it comes back.
// Owners are signalled in turn, so that posts spread over them; whoever
// drains a signal looks at the queue again before it sleeps.
void port::wake_one(wake_list& wakes, bool bAlways) {
    int nRunning = m_nSparesRunning.load(std::memory_order_relaxed);
    const unsigned nShards = m_owners.size();
    for (unsigned i = 0; i < nShards; ++i) {
        const unsigned nShard = (m_nNextSignal + i) % nShards;
        const worker* pOwner = m_owners.owner(nShard);
        if (pOwner == nullptr) continue;
        if (worker::place_of(pOwner->word(std::memory_order_seq_cst)) == worker::kInWait) {
            wakes.add_shard(nShard);
            m_nNextSignal = (nShard + 1) % nShards;
            return;
        }
        ++nRunning;
    }
    if (!m_parked.empty() && (bAlways || nRunning < m_nConcurrency)) wakes.add(pop_parked());
}

// Frees the thread's shards (it leaves the port, or its wait timed out); a
// parked thread (or a polling owner) comes for them and for any queued packet.
// Free shards it did not own wake one too: the thread may have been woken
// for them and timed out before it could claim them, and the wake-up is then
// passed on rather than lost.
void port::give_up_shards(worker& self) {
    wake_list wakes(*m_pBackend);
    std::lock_guard<std::mutex> lock(m_lock);
    const int nFreed = m_owners.give_up(self);
    // A running thread that ends or waits lets another run, as on Windows.
    set_spare_running(self, false);
    if (nFreed != 0 || m_owners.any_free(std::memory_order_relaxed) || !m_queue.empty()) {
        wake_one(wakes, true);
    }
}

void port::set_spare_running(worker& self, bool bNow) {
    if (bNow == self.bSpareRunning) return;
    m_nSparesRunning.fetch_add(bNow ? 1 : -1, std::memory_order_relaxed);
    self.bSpareRunning = bNow;
}

// The standby, which holds the stuck owner out of the port's code, becomes the
// shard's owner with its kept packets, lets it in again and leaves the parked
// stack; the next parked thread is woken to take its
// watch. A thread that still polls the shard is signalled, or it would sleep
// where no post finds it.
void port::take_over(worker& self, unsigned nShard) {
    worker* pStuck = m_owners.hand_over(nShard, self);
    m_standby.forget(nShard);
    for (packet p; pStuck->local.pop(p);) {
        if (!self.local.push(p)) m_queue.push(p);
    }
    pStuck->let_in();
    m_pBackend->signal(nShard);
    m_parked.unlink(self.parked);
    m_standby.dismiss();
    // Made under the lock: the waiter cannot leave before it gets it.
    if (waiter* pNext = pop_parked()) wake(*pNext);
}

// The standby sleeps without a tick while nothing runs; the first owner with
// work wakes it.
void port::wake_standby() {
    std::lock_guard<std::mutex> lock(m_lock);
    wake_standby_locked();
}

// The futex wake is made under the lock: the standby cannot leave before it.
void port::wake_standby_locked() {
    worker* pStandby = m_standby.current();
    if (!m_standby.leave_deep() || pStandby == nullptr) return;
    waiter& w = pStandby->parked;
    m_parked.unlink(w);
    m_standby.dismiss();
    w.nWoken.store(1, std::memory_order_release);
    wake(w);
}

}  // namespace pal::net

// POSIX side. The port's shards, posts and wake-ups.
#include "port_worker.h"

#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace pal::net {
port::wake_list::~wake_list() {
    for (waiter* pWaiter : m_waiters) {
        // The word was set under the port's lock; a waiter that saw it first
        // has left, and a wake on its word is then a spurious one it tolerates.
        syscall(SYS_futex, &pWaiter->nWoken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    const std::uint64_t qwOne = 1;
    for (int fd : m_fds) {
        [[maybe_unused]] ssize_t n = write(fd, &qwOne, sizeof qwOne);
    }
}

port* port::create(unsigned nConcurrency) {
    auto* pPort = new (std::nothrow) port(std::clamp(nConcurrency, 1u, kMaxShards));
    if (pPort == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (int nErr = pPort->open_shards()) {
        pPort->release();
        errno = nErr;
        return nullptr;
    }
    return pPort;
}

port::port(unsigned nConcurrency)
    : m_nFreeShards(static_cast<int>(nConcurrency)),
      m_shards(nConcurrency),
      m_nConcurrency(static_cast<int>(nConcurrency)) {}

port::~port() {
    for (shard& s : m_shards) {
        if (s.evfd >= 0) ::close(s.evfd);
        if (s.epfd >= 0) ::close(s.epfd);
    }
}

// The eventfd's events carry 0, which no SOCKET value is.
int port::open_shards() {
    for (shard& s : m_shards) {
        s.epfd = epoll_create1(EPOLL_CLOEXEC);
        if (s.epfd < 0) return errno;
        s.evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s.evfd < 0) return errno;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.evfd, &ev) != 0) return errno;
    }
    return 0;
}

void port::release() {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void port::close() {
    wake_list wakes;
    std::lock_guard<std::mutex> lock(m_lock);
    m_bClosed = true;
    m_nAttention.fetch_add(kClosed, std::memory_order_seq_cst);
    while (waiter* pWaiter = pop_parked()) wakes.add(pWaiter);
    for (shard& s : m_shards) {
        if (s.pOwner.load(std::memory_order_relaxed) != nullptr) wakes.add(s.evfd);
    }
}

int port::attach(int fd, socket_id s) {
    const unsigned nShard = m_nNextShard.fetch_add(1, std::memory_order_relaxed) % m_shards.size();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = s;
    return epoll_ctl(m_shards[nShard].epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void port::signal(const shard& s) {
    const std::uint64_t qwOne = 1;
    [[maybe_unused]] ssize_t n = write(s.evfd, &qwOne, sizeof qwOne);
}

void port::post(const packet& p) {
    wake_list wakes;
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.push_back(p);
    m_nAttention.fetch_add(1, std::memory_order_seq_cst);
    wake_one(wakes, false);
}

// Pops the most recent waiter, passing over the standby while another waits,
// so that a thread stays on watch.
port::waiter* port::pop_parked() {
    waiter** ppAt = &m_pParked;
    if (*ppAt == nullptr) return nullptr;
    if (m_pStandby != nullptr && *ppAt == &m_pStandby->parked && (*ppAt)->pNext != nullptr) {
        ppAt = &(*ppAt)->pNext;
    }
    waiter* pWaiter = *ppAt;
    *ppAt = pWaiter->pNext;
    if (m_pStandby != nullptr && pWaiter == &m_pStandby->parked) m_pStandby = nullptr;
    pWaiter->nWoken.store(1, std::memory_order_release);
    return pWaiter;
}

// An owner asleep in epoll_wait first (it reads the attention word after it
// says so, and the post wrote the word before it looks: one of the two sees
// the other); then a parked thread while fewer than the concurrency value run
// (bAlways: regardless); else a running thread takes it when it comes back.
// Owners are signalled in turn, so that posts spread over them; whoever
// drains a signal looks at the queue again before it sleeps.
void port::wake_one(wake_list& wakes, bool bAlways) {
    int nRunning = m_nSparesRunning.load(std::memory_order_relaxed);
    const std::size_t nShards = m_shards.size();
    for (std::size_t i = 0; i < nShards; ++i) {
        const std::size_t nShard = (m_nNextSignal + i) % nShards;
        const worker* pOwner = m_shards[nShard].pOwner.load(std::memory_order_relaxed);
        if (pOwner == nullptr) continue;
        if (pOwner->nState.load(std::memory_order_seq_cst) == worker::kInWait) {
            wakes.add(m_shards[nShard].evfd);
            m_nNextSignal = (nShard + 1) % nShards;
            return;
        }
        ++nRunning;
    }
    if (m_pParked != nullptr && (bAlways || nRunning < m_nConcurrency)) wakes.add(pop_parked());
}

// Frees the thread's shards (it leaves the port, or its wait timed out); a
// parked thread (or a polling owner) comes for them and for any queued packet.
void port::give_up_shards(worker& self) {
    wake_list wakes;
    std::lock_guard<std::mutex> lock(m_lock);
    int nFreed = 0;
    for (unsigned nShard : self.owned) {
        shard& s = m_shards[nShard];
        if (s.pOwner.load(std::memory_order_relaxed) != &self) continue;
        s.pOwner.store(nullptr, std::memory_order_relaxed);
        ++nFreed;
    }
    self.owned.clear();
    // A running thread that ends or waits lets another run, as on Windows.
    self.set_spare_running(false);
    m_nFreeShards.fetch_add(nFreed, std::memory_order_seq_cst);
    if (nFreed != 0 || !m_queue.empty()) wake_one(wakes, true);
}

// The standby sleeps without a tick while nothing runs; the first owner with
// work wakes it.
void port::wake_standby() {
    std::lock_guard<std::mutex> lock(m_lock);
    wake_standby_locked();
}

// The futex wake is made under the lock: the standby cannot leave before it.
void port::wake_standby_locked() {
    if (!m_bStandbyDeep.exchange(false, std::memory_order_relaxed) || m_pStandby == nullptr) return;
    waiter& w = m_pStandby->parked;
    unlink_parked(&w);
    m_pStandby = nullptr;
    w.nWoken.store(1, std::memory_order_release);
    syscall(SYS_futex, &w.nWoken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace pal::net

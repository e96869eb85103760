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
    for (int i = 0; i < m_nWaiters; ++i) {
        // The word was set under the port's lock; a waiter that saw it first
        // has left, and a wake on its word is then a spurious one it tolerates.
        syscall(SYS_futex, &m_pWaiters[i]->nWoken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    const std::uint64_t qwOne = 1;
    for (int i = 0; i < m_nFds; ++i) {
        [[maybe_unused]] ssize_t n = write(m_fds[i], &qwOne, sizeof qwOne);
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
    : m_shards(nConcurrency), m_nConcurrency(static_cast<int>(nConcurrency)) {}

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
    while (m_pParked != nullptr && !wakes.full()) {
        m_pParked->nWoken.store(1, std::memory_order_release);
        wakes.add(m_pParked);
        m_pParked = m_pParked->pNext;
        ++m_nComing;
    }
    for (shard& s : m_shards) {
        if (s.pPoller != nullptr && !s.bSignalled && !wakes.full()) {
            s.bSignalled = true;
            ++m_nComing;
            wakes.add(s.evfd);
        }
    }
}

int port::attach(int fd, socket_id s) {
    const unsigned nShard = m_nNextShard.fetch_add(1, std::memory_order_relaxed) % m_shards.size();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = s;
    return epoll_ctl(m_shards[nShard].epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void port::post(const packet& p) {
    wake_list wakes;
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.push_back(p);
    wake_for_queue(true, 0, 0, wakes);
}

void port::wake_for_queue(bool bAlways, int nAlsoRunning, int nAlsoTaking, wake_list& wakes) {
    int nNeeded = static_cast<int>(m_queue.size()) - m_nComing - nAlsoTaking;
    while (nNeeded > 0 && !wakes.full()) {
        const int nBusy = m_nRunning.load(std::memory_order_relaxed) + m_nComing + nAlsoRunning;
        if (m_pParked != nullptr && (bAlways || nBusy < m_nConcurrency)) {
            waiter* pWaiter = m_pParked;
            m_pParked = pWaiter->pNext;
            pWaiter->nWoken.store(1, std::memory_order_release);
            wakes.add(pWaiter);
        } else if (bAlways) {
            // A poller of several shards takes one packet however many signals
            // it gets, so each signal goes to another poller.
            auto it = std::find_if(m_shards.begin(), m_shards.end(), [](const shard& s) {
                return s.pPoller != nullptr && !s.bSignalled && !s.pPoller->bSignalled;
            });
            if (it == m_shards.end()) return;  // every thread is running or already coming
            it->bSignalled = true;
            it->pPoller->bSignalled = true;
            wakes.add(it->evfd);
        } else {
            return;
        }
        ++m_nComing;
        --nNeeded;
    }
}

}  // namespace pal::net

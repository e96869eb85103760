// POSIX side. The standby: a parked thread that ticks while owners are busy
// and takes over the shard of an owner blocked in its handler for a tick (in
// a wait, or gone on to other work without leaving the port), with the
// packets that owner had kept for itself.
#include "port_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace pal::net {

void sleep_on(std::atomic<std::uint32_t>& word, int nMilliseconds) {
    timespec limit{nMilliseconds / 1000, (nMilliseconds % 1000) * 1000000L};
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nMilliseconds < 0 ? nullptr : &limit, nullptr,
            0);
}

namespace {

// Whether a thread sleeps in the kernel (state S or D), as a thread blocked
// in its handler does; one that runs or waits for a CPU is not stuck, and on
// Windows would keep its place in the concurrency count too.
bool is_blocked(int nTid) {
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/self/task/%d/stat", nTid);
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char szStat[512];
    const ssize_t n = read(fd, szStat, sizeof szStat - 1);
    ::close(fd);
    if (n <= 0) return false;
    szStat[n] = 0;
    const char* pEnd = std::strrchr(szStat, ')');  // the name may hold spaces or ')'
    return pEnd != nullptr && pEnd[1] == ' ' && (pEnd[2] == 'S' || pEnd[2] == 'D');
}

// Looked at again after the thread was seen asleep: it may have come back
// and gone to sleep in epoll_wait since its state was read.
bool still_handling(const port::worker& owner, std::uint32_t nSeq) {
    return owner.nState.load(std::memory_order_seq_cst) == port::worker::kHandling &&
           owner.nSeq.load(std::memory_order_seq_cst) == nSeq;
}

}  // namespace

// Under the port's lock. An owner is stuck when it is blocked inside its
// handler and has not dequeued since the last tick.
bool port::patrol(worker& self) {
    bool bActive = false;
    for (shard& s : m_shards) {
        worker* pOwner = s.pOwner.load(std::memory_order_relaxed);
        const std::uint32_t nSeq = pOwner ? pOwner->nSeq.load(std::memory_order_relaxed) : 0;
        const bool bHandling =
            pOwner && pOwner->nState.load(std::memory_order_relaxed) == worker::kHandling;
        const bool bSame = pOwner == s.pSeenOwner && nSeq == s.nSeenSeq;
        if (bHandling && bSame && pOwner != &self && is_blocked(pOwner->nTid) &&
            still_handling(*pOwner, nSeq)) {
            take_over(self, s);
            return true;
        }
        if (pOwner != nullptr && (!bSame || bHandling)) bActive = true;
        s.pSeenOwner = pOwner;
        s.nSeenSeq = nSeq;
    }
    m_nQuietTicks = bActive ? 0 : m_nQuietTicks + 1;
    if (m_nQuietTicks >= kQuietTicks) m_bStandbyDeep.store(true, std::memory_order_relaxed);
    return false;
}

// The standby becomes the shard's owner and leaves the parked stack; the
// next parked thread is woken to take its watch.
void port::take_over(worker& self, shard& stuck) {
    worker* pStuck = stuck.pOwner.load(std::memory_order_relaxed);
    stuck.pOwner.store(&self, std::memory_order_relaxed);
    stuck.pSeenOwner = nullptr;
    self.owned.push_back(static_cast<unsigned>(&stuck - m_shards.data()));
    std::vector<packet> kept;
    pStuck->local.take_all(kept);
    for (const packet& p : kept) {
        if (self.local.push(p)) continue;
        m_queue.push_back(p);
        m_nAttention.fetch_add(1, std::memory_order_seq_cst);
    }
    signal(stuck);
    unlink_parked(&self.parked);
    m_pStandby = nullptr;
    if (waiter* pNext = pop_parked()) {
        // Made under the lock: the waiter cannot leave before it gets it.
        syscall(SYS_futex, &pNext->nWoken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

}  // namespace pal::net

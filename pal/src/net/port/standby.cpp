// POSIX side. The standby's look at the owners.
#include "standby.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace pal::net {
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
bool still_handling(const worker& owner, std::uint32_t nSeq) {
    return owner.nState.load(std::memory_order_seq_cst) == worker::kHandling &&
           owner.nSeq.load(std::memory_order_seq_cst) == nSeq;
}

}  // namespace

int standby::patrol(const shard_owners& owners, const worker& self) {
    bool bActive = false;
    for (unsigned i = 0; i < owners.size(); ++i) {
        const worker* pOwner = owners.owner(i);
        seen& s = m_seen[i];
        const std::uint32_t nSeq = pOwner ? pOwner->nSeq.load(std::memory_order_relaxed) : 0;
        const bool bHandling =
            pOwner && pOwner->nState.load(std::memory_order_relaxed) == worker::kHandling;
        const bool bSame = pOwner == s.pOwner && nSeq == s.nSeq;
        if (bHandling && bSame && pOwner != &self && is_blocked(pOwner->nTid) &&
            still_handling(*pOwner, nSeq)) {
            return static_cast<int>(i);
        }
        if (pOwner != nullptr && (!bSame || bHandling)) bActive = true;
        s.pOwner = pOwner;
        s.nSeq = nSeq;
    }
    m_nQuietTicks = bActive ? 0 : m_nQuietTicks + 1;
    if (m_nQuietTicks >= kQuietTicks) m_bDeep.store(true, std::memory_order_relaxed);
    return -1;
}

}  // namespace pal::net

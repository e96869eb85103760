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

}  // namespace

int standby::patrol(const shard_owners& owners, const worker& self) {
    bool bActive = false;
    for (unsigned i = 0; i < owners.size(); ++i) {
        worker* pOwner = owners.owner(i);
        seen& s = m_seen[i];
        const std::uint32_t nWord = pOwner ? pOwner->word(std::memory_order_relaxed) : 0;
        const bool bHandling = pOwner && worker::place_of(nWord) == worker::kHandling;
        const bool bSame = pOwner == s.pOwner && nWord == s.nWord;
        // Held out only if it has not come back since it was seen asleep.
        if (bHandling && bSame && pOwner != &self && is_blocked(pOwner->nTid) &&
            pOwner->hold_out(nWord)) {
            return static_cast<int>(i);
        }
        if (pOwner != nullptr && (!bSame || bHandling)) bActive = true;
        s.pOwner = pOwner;
        s.nWord = nWord;
    }
    m_nQuietTicks = bActive ? 0 : m_nQuietTicks + 1;
    if (m_nQuietTicks >= kQuietTicks) m_bDeep.store(true, std::memory_order_relaxed);
    return -1;
}

}  // namespace pal::net

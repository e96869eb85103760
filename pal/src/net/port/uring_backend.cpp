// POSIX side. The rings of the port's shards: waiting on them, harvesting
// their completions and waking their waiters.
#include "uring_backend.h"

#include "fatal.h"
#include "kernel/check.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace pal::net {

int uring_backend::open() {
    for (unsigned i = 0; i < shards(); ++i) {
        if (int nErr = m_rings[i].open(m_sizes.nSqEntries, m_sizes.nCqEntries)) return nErr;
    }
    return 0;
}

int uring_backend::attach(slot& s) {
    s.nShard = m_nNextShard.fetch_add(1, std::memory_order_relaxed) % shards();
    return 0;
}

// A no-op's completion, made by the kernel at once, ends the wait.
void uring_backend::signal(unsigned nShard) {
    io_uring_sqe entry{};
    entry.opcode = IORING_OP_NOP;
    entry.user_data = kWake;
    m_rings[nShard].push(entry);
    m_rings[nShard].enter(false, 0);
}

void uring_backend::run_ready(const packet&, ready_packets&) {
    PAL_CHECK(!"a ring makes no readiness packets");
}

// One ring is waited on in the kernel; several with poll() on their
// descriptors (readable while completions wait), after each has submitted
// what is queued and been harvested. A harvest that took any completion
// ends the poll, even when none made a packet: it may have been the wake-up
// of a post, which the caller must look for before it sleeps.
void uring_backend::poll(const std::vector<unsigned>& shards, int nTimeoutMs,
                         local_ring::batch& out) {
    if (shards.size() == 1) {
        wait_and_harvest(shards[0], true, nTimeoutMs, out);
        return;
    }
    unsigned nTaken = 0;
    for (unsigned nShard : shards) nTaken += wait_and_harvest(nShard, false, 0, out);
    if (nTaken != 0 || nTimeoutMs == 0) return;
    // Nothing is held while the thread sleeps; a queue another thread holds
    // may wait for this thread's harvest, which comes back at once.
    for (unsigned nShard : shards) {
        uring_ring& ring = m_rings[nShard];
        if (!ring.try_release_held()) return;
        if (ring.has_unsubmitted()) ring.enter(false, 0);
    }
    pollfd fds[kMaxShards];
    const std::size_t nPolled = shards.size();
    for (std::size_t i = 0; i < nPolled; ++i) fds[i] = {m_rings[shards[i]].fd(), POLLIN, 0};
    const int nReady = ::poll(fds, nPolled, nTimeoutMs);
    if (nReady < 0 && errno != EINTR) fatal_wait_error("poll", errno);
    for (std::size_t i = 0; i < nPolled && nReady > 0; ++i) {
        if (fds[i].revents != 0) wait_and_harvest(shards[i], false, 0, out);
    }
}

// The owner's one syscall for a batch: what its handlers queued goes in, and
// it waits only while there is nothing to harvest. Receives held this round
// stay out unless it would wait: a send submitted with them most often
// completes at once, and they go in with the next batch.
unsigned uring_backend::wait_and_harvest(unsigned nShard, bool bWait, int nTimeoutMs,
                                         local_ring::batch& out) {
    uring_ring& ring = m_rings[nShard];
    if (out.room() == 0) return 0;
    const bool bEntered = bWait && !ring.has_completions() && ring.holds_new();
    if (bEntered) ring.enter(false, 0);
    // Completions the kernel kept back are flushed by a wait for one.
    if (!ring.has_completions() && (bWait || ring.overflowed())) {
        ring.enter(true, bWait ? nTimeoutMs : 0);
    } else if (!bEntered && ring.has_unsubmitted()) {
        ring.enter(false, 0);
    }
    return harvest(nShard, out);
}

unsigned uring_backend::harvest(unsigned nShard, local_ring::batch& out) {
    uring_ring& ring = m_rings[nShard];
    // Two pollers of one shard (while it changes hands) take turns.
    if (!ring.try_begin_harvest()) return 0;
    const unsigned nRoom = std::min(out.room(), kEventsPerPoll - out.size());
    const unsigned nTaken = ring.reap(nRoom, [&](const io_uring_cqe& cqe) {
        packet p;
        if (settle(cqe, p)) out.add(p);
    });
    ring.end_harvest();
    return nTaken;
}

}  // namespace pal::net

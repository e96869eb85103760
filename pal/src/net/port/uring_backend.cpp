// POSIX side. The rings of the port's shards: waiting on them, harvesting
// their completions and waking their waiters.
#include "uring_backend.h"

#include "fatal.h"
#include "kernel/check.h"

#include <poll.h>

#include <cerrno>

namespace pal::net {

int uring_backend::open() {
    for (unsigned i = 0; i < shards(); ++i) {
        if (int nErr = m_shards[i].ring.open(m_sizes.nSqEntries, m_sizes.nCqEntries)) return nErr;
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
    shard& target = m_shards[nShard];
    target.ring.push(entry);
    target.held.enter(false, 0);
}

void uring_backend::submit_now(unsigned nShard) {
    shard& target = m_shards[nShard];
    target.held.release();
    target.ring.enter(false, 0);
}

void uring_backend::run_ready(const packet&, ready_packets&) {
    PAL_CHECK(!"a ring makes no readiness packets");
}

// One ring is waited on in the kernel; several with poll() on their
// descriptors (readable while completions wait), after each has submitted
// what is queued and been harvested. A harvest that took any completion
// ends the poll, even when none made a packet: it may have been the wake-up
// of a post, which the caller must look for before it sleeps.
unsigned uring_backend::poll(const std::vector<unsigned>& shards, int nTimeoutMs,
                             local_ring::batch& out) {
    harvested took;
    if (shards.size() == 1) {
        wait_and_harvest(shards[0], true, nTimeoutMs, out, took);
        return took.nEnded;
    }
    for (unsigned nShard : shards) wait_and_harvest(nShard, false, 0, out, took);
    if (took.nTaken != 0 || nTimeoutMs == 0) return took.nEnded;
    // Nothing is held while the thread sleeps; a queue another thread holds
    // may wait for this thread's harvest, which comes back at once.
    for (unsigned nShard : shards) {
        shard& polled = m_shards[nShard];
        if (!polled.held.try_release()) return took.nEnded;
        if (polled.ring.has_queued()) polled.ring.enter(false, 0);
    }
    pollfd fds[kMaxShards];
    const std::size_t nPolled = shards.size();
    for (std::size_t i = 0; i < nPolled; ++i) fds[i] = {m_shards[shards[i]].ring.fd(), POLLIN, 0};
    const int nReady = ::poll(fds, nPolled, nTimeoutMs);
    if (nReady < 0 && errno != EINTR) fatal_wait_error("poll", errno);
    for (std::size_t i = 0; i < nPolled && nReady > 0; ++i) {
        if (fds[i].revents != 0) wait_and_harvest(shards[i], false, 0, out, took);
    }
    return took.nEnded;
}

// The owner's one syscall for a batch: what its handlers queued goes in, and
// it waits only while there is nothing to harvest. Receives held this round
// stay out unless it would wait: a send submitted with them most often
// completes at once, and they go in with the next batch.
void uring_backend::wait_and_harvest(unsigned nShard, bool bWait, int nTimeoutMs,
                                     local_ring::batch& out, harvested& took) {
    shard& polled = m_shards[nShard];
    if (out.room() == 0) return;
    const bool bEntered = bWait && !polled.ring.has_completions() && polled.held.holds_new();
    if (bEntered) polled.held.enter(false, 0);
    // Completions the kernel kept back are flushed by a wait for one.
    if (!polled.ring.has_completions() && (bWait || polled.ring.overflowed())) {
        polled.held.enter(true, bWait ? nTimeoutMs : 0);
    } else if (!bEntered && polled.held.has_unsubmitted()) {
        polled.held.enter(false, 0);
    }
    harvest(nShard, out, took);
}

void uring_backend::harvest(unsigned nShard, local_ring::batch& out, harvested& took) {
    uring_ring& ring = m_shards[nShard].ring;
    // Two pollers of one shard (while it changes hands) take turns.
    if (!ring.try_begin_harvest()) return;
    // A ring's requests never finish at once, so its harvest may fill the
    // thread's ring: a whole round of a busy shard's sockets, whose held
    // receives then wait a round for their data (1000 x 4096 B: 1.07x the
    // throughput of harvests of 128).
    const unsigned nRoom = out.room();
    // The slots of the whole batch are fetched into the cache at once, so
    // their misses overlap instead of stalling the settles one by one.
    ring.peek(nRoom, [](const io_uring_cqe& cqe) {
        if ((cqe.user_data & table::kTag) == 0) return;
        const char* pSlot = reinterpret_cast<const char*>(table::find(cqe.user_data & ~kSendBit));
        __builtin_prefetch(pSlot, 1);
        __builtin_prefetch(pSlot + 64, 1);
    });
    const unsigned nTaken = ring.reap(nRoom, [&](const io_uring_cqe& cqe) {
        packet p;
        if (settle(cqe, p, took)) out.add(p);
    });
    took.nTaken += nTaken;
    std::atomic<std::uint64_t>& nHarvested = m_shards[nShard].nHarvested;
    nHarvested.store(nHarvested.load(std::memory_order_relaxed) + nTaken,
                     std::memory_order_relaxed);
    if (nShard == 0) m_trials.shard0_harvested(nTaken, [this] { return total_harvested(); });
    ring.end_harvest();
}

std::uint64_t uring_backend::total_harvested() const {
    std::uint64_t nTotal = 0;
    for (unsigned i = 0; i < shards(); ++i) {
        nTotal += m_shards[i].nHarvested.load(std::memory_order_relaxed);
    }
    return nTotal;
}

}  // namespace pal::net

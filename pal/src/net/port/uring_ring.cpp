// POSIX side. Setting an io_uring up, queueing entries and entering it.
#include "uring_ring.h"

#include "fatal.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace pal::net {
namespace {

// A wait that ends (time-out, signal) or a kernel short of room (a harvest
// makes it) is no fault; any other failure is the layer's.
int enter_syscall(int fd, unsigned nSubmit, unsigned nWait, unsigned nFlags, void* pArg,
                  std::size_t nArgSize) {
    if (syscall(__NR_io_uring_enter, fd, nSubmit, nWait, nFlags, pArg, nArgSize) >= 0) return 0;
    const int nErr = errno;
    if (nErr != ETIME && nErr != EINTR && nErr != EBUSY && nErr != EAGAIN) {
        fatal_wait_error("io_uring_enter", nErr);
    }
    return -nErr;
}

}  // namespace

// The completion queue is sized on its own (CQSIZE), so that every request
// of every socket can be outstanding at once; should more complete than it
// holds, the kernel keeps them (FEAT_NODROP, which the probe requires) until
// an enter with GETEVENTS finds room.
int uring_ring::open(unsigned nSqEntries, unsigned nCqEntries) {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    params.cq_entries = nCqEntries;
    return m_map.open(nSqEntries, params);
}

void uring_ring::push(const io_uring_sqe& entry) {
    std::lock_guard<slot_lock> lock(m_submitLock);
    queue_locked(entry);
}

void uring_ring::queue_locked(const io_uring_sqe& entry) {
    const unsigned nTail = *m_map.pSqTail;
    // The kernel frees entries as it submits them; a failed enter is tried
    // again until it has (a harvest elsewhere makes the room it lacks).
    while (nTail - __atomic_load_n(m_map.pSqHead, __ATOMIC_ACQUIRE) == m_map.nSqEntries) {
        if (enter(false, 0) < 0) sched_yield();
    }
    m_map.pSqes[nTail & m_map.nSqMask] = entry;
    __atomic_store_n(m_map.pSqTail, nTail + 1, __ATOMIC_RELEASE);
}

bool uring_ring::has_queued() const {
    return __atomic_load_n(m_map.pSqTail, __ATOMIC_ACQUIRE) !=
           __atomic_load_n(m_map.pSqHead, __ATOMIC_ACQUIRE);
}

bool uring_ring::has_completions() const {
    return __atomic_load_n(m_map.pCqTail, __ATOMIC_ACQUIRE) !=
           __atomic_load_n(m_map.pCqHead, __ATOMIC_RELAXED);
}

bool uring_ring::overflowed() const {
    return (__atomic_load_n(m_map.pSqFlags, __ATOMIC_RELAXED) & IORING_SQ_CQ_OVERFLOW) != 0;
}

int uring_ring::enter(bool bWait, int nTimeoutMs) {
    // Exactly what is queued: asked to submit more than there is, the kernel
    // neither waits nor flushes the completions it kept back.
    const unsigned nSubmit = __atomic_load_n(m_map.pSqTail, __ATOMIC_ACQUIRE) -
                             __atomic_load_n(m_map.pSqHead, __ATOMIC_ACQUIRE);
    unsigned nFlags = IORING_ENTER_GETEVENTS;
    const unsigned nWait = bWait ? 1 : 0;
    if (!bWait || nTimeoutMs < 0) {
        return enter_syscall(m_map.fd, nSubmit, nWait, nFlags, nullptr, 0);
    }
    __kernel_timespec ts{nTimeoutMs / 1000, (nTimeoutMs % 1000) * 1000000LL};
    io_uring_getevents_arg arg{};
    arg.ts = reinterpret_cast<std::uint64_t>(&ts);
    nFlags |= IORING_ENTER_EXT_ARG;
    return enter_syscall(m_map.fd, nSubmit, nWait, nFlags, &arg, sizeof arg);
}

}  // namespace pal::net

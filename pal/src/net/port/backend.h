// POSIX side. What a port's shards are made of and how its sockets' requests
// run: readiness from epoll, the request made by whoever finds it ready
// (epoll_backend), or completions from io_uring, the request made by the
// kernel (uring_backend). The port knows a backend only through these calls;
// one is chosen per process (backend_choice.h).
#pragma once

#include "local_ring.h"

#include <cstdint>
#include <vector>

namespace pal::net {

struct slot;

constexpr unsigned kMaxShards = 256;

// When a request made on a ring goes into the kernel: at once, or when the
// calling thread next waits on the request's shard (it owns the shard, and
// the standby takes over should the thread block before).
enum class submit_mode { now, next_wait };

// The requests closesocket ended at once, handed back for the port to queue.
struct ended_requests {
    packet items[2];
    unsigned nCount = 0;
};

// The port calls its backend and takes back what comes of it: a backend
// never calls the port.
class backend {
public:
    virtual ~backend() = default;
    unsigned shards() const { return m_nShards; }
    // The epoll backend. Its requests are then started through
    // epoll_requests.h inline, by the port's start_receive/start_send, rather
    // than through the virtual calls below: a side door, kept because it
    // measured about 50 instructions per 64-byte echo less (callgrind).
    bool runs_on_readiness() const { return m_bReadiness; }

    // 0, or the errno value of what could not be made.
    virtual int open() = 0;
    // Gives an open socket one of the shards, round robin, for its life.
    // Under the slot's lock.
    virtual int attach(slot& s) = 0;

    // A new request of the slot, set in s.receive or s.send, under the slot's
    // lock: 0 when it finished at once (done is its packet, for the caller to
    // queue), EINPROGRESS while pending, else the errno value it failed with
    // (no packet).
    virtual int start_receive(slot& s, submit_mode mode, packet& done) = 0;
    virtual int start_send(slot& s, submit_mode mode, packet& done) = 0;
    // A request was made with next_wait, and the calling thread lost the
    // shard since: what waits for its owner goes in now.
    virtual void submit_now(unsigned nShard) = 0;
    // closesocket: the slot's pending requests end as aborted (ECANCELED),
    // at once (their packets in out) or when the kernel lets them go. Under
    // the slot's lock, which is closed already; true when the descriptor may
    // be closed now, false when the last request to end closes it (the
    // number stays taken until nothing in the kernel refers to it).
    virtual bool end_requests(slot& s, ended_requests& out) = 0;

    // Waits up to nTimeoutMs (-1: no limit) on the listed shards and adds
    // what they have to the batch while it has room: packets, or readiness
    // packets that run_ready turns into packets. Returns how many closed
    // sockets' last requests ended in it; the descriptor is closed, and the
    // reference to the port that the socket held is the caller's to drop.
    virtual unsigned poll(const std::vector<unsigned>& shards, int nTimeoutMs,
                          local_ring::batch& out) = 0;
    // Wakes whoever waits in poll on the shard. Safe from any thread.
    virtual void signal(unsigned nShard) = 0;
    // Runs the requests of the socket a readiness packet stands for and gives
    // the packets of those that ended.
    virtual void run_ready(const packet& readiness, ready_packets& out) = 0;

protected:
    backend(unsigned nShards, bool bReadiness) : m_nShards(nShards), m_bReadiness(bReadiness) {}
    const unsigned m_nShards;
    const bool m_bReadiness;
};

}  // namespace pal::net

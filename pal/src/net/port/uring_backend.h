// POSIX side. The port's shards on io_uring: one ring per unit of the
// concurrency value. A socket's requests go to its shard's ring as receive
// and send entries straight into the program's buffers; their completions
// are the port's packets, with no readiness step between. The shard's owner
// submits what its handlers queued when it next waits on the ring, as a
// per-thread io_uring server does once per batch, and holds its receives a
// batch longer (held_receives); any other thread submits at once. A
// user_data is the SOCKET value, with kSendBit for a send.
#pragma once

#include "backend.h"
#include "held_receives.h"
#include "hold_trials.h"
#include "uring_ring.h"

#include <atomic>
#include <memory>

namespace pal::net {

// Entries per ring: the submission queue holds what owners queue between two
// waits; the completion queue a receive and a send of 3000 sockets on one
// shard, with room to spare.
struct ring_sizes {
    unsigned nSqEntries = 1024;
    unsigned nCqEntries = 8192;
};
// What new ports use; tests make it small to fill a ring.
inline ring_sizes g_ringSizes;
// Whether new ports start out holding their owners' receives; tests start
// some without.
inline bool g_bStartHolding = true;

class uring_backend final : public backend {
public:
    explicit uring_backend(unsigned nShards)
        : backend(nShards, false),
          m_shards(new shard[nShards]),
          m_sizes(g_ringSizes),
          m_trials(g_bStartHolding) {}

    int open() override;
    int attach(slot& s) override;
    int start_receive(slot& s, submit_mode mode, packet& done) override;
    int start_send(slot& s, submit_mode mode, packet& done) override;
    void submit_now(unsigned nShard) override;
    bool end_requests(slot& s, ended_requests& out) override;
    unsigned poll(const std::vector<unsigned>& shards, int nTimeoutMs,
                  local_ring::batch& out) override;
    void signal(unsigned nShard) override;
    // A ring makes no readiness packets.
    void run_ready(const packet& readiness, ready_packets& out) override;

private:
    // user_data of the entries that are no request: a wake-up, a cancel.
    static constexpr std::uint64_t kWake = 0, kCancel = 1;
    static constexpr std::uint64_t kSendBit = std::uint64_t{1} << 63;

    // A shard's ring, the receives its owner holds back a batch, and the
    // completions harvested from it (written under the harvest, for the
    // trials).
    struct shard {
        uring_ring ring;
        held_receives held{ring};
        std::atomic<std::uint64_t> nHarvested{0};
    };
    // What one harvest took: completions (packets or not), and closed
    // sockets whose last request ended (see poll).
    struct harvested {
        unsigned nTaken = 0;
        unsigned nEnded = 0;
    };

    // Queues a request's entry on the slot's ring and, for mode now, submits
    // it. Under the slot's lock.
    void queue(slot& s, const io_uring_sqe& entry, submit_mode mode);
    void queue_send(slot& s, submit_mode mode);
    // Waits on one ring (or not), then harvests it.
    void wait_and_harvest(unsigned nShard, bool bWait, int nTimeoutMs, local_ring::batch& out,
                          harvested& took);
    void harvest(unsigned nShard, local_ring::batch& out, harvested& took);
    // What one completion comes to: a packet in out (true), or nothing yet.
    bool settle(const io_uring_cqe& cqe, packet& out, harvested& took);
    std::uint64_t total_harvested() const;

    std::unique_ptr<shard[]> m_shards;
    const ring_sizes m_sizes;
    std::atomic<unsigned> m_nNextShard{0};
    hold_trials m_trials;  // its epochs under shard 0's harvest
};

}  // namespace pal::net

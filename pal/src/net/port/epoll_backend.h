// POSIX side. The port's shards on epoll: one instance per unit of the
// concurrency value, each with an eventfd that wakes whoever polls it. A
// socket belongs to one shard for its life (edge-triggered, registered once).
// A request is tried at once unless its socket is known not to be ready, and
// otherwise run by whoever takes the readiness packet of the next edge.
#pragma once

#include "backend.h"

#include <atomic>
#include <vector>

namespace pal::net {

class epoll_backend final : public backend {
public:
    explicit epoll_backend(unsigned nShards) : backend(nShards, true), m_shards(nShards) {}
    ~epoll_backend() override;

    int open() override;
    int attach(slot& s) override;
    // A request is tried at once, whatever the mode; the port's side door
    // (backend::runs_on_readiness) makes the same calls inline.
    int start_receive(slot& s, submit_mode mode, packet& done) override;
    int start_send(slot& s, submit_mode mode, packet& done) override;
    // Nothing waits to be submitted.
    void submit_now(unsigned) override {}
    bool end_requests(slot& s, ended_requests& out) override;
    // epoll_wait on one shard, poll() on several; epoll keeps the ready
    // sockets that did not fit. No request outlives its socket here (0).
    unsigned poll(const std::vector<unsigned>& shards, int nTimeoutMs,
                  local_ring::batch& out) override;
    void signal(unsigned nShard) override;
    void run_ready(const packet& readiness, ready_packets& out) override;

private:
    struct shard {
        int epfd = -1;
        int evfd = -1;
    };
    // Adds the ready sockets of one shard, as many as the batch has room for.
    void harvest(unsigned nShard, int nTimeoutMs, local_ring::batch& out);

    std::vector<shard> m_shards;
    std::atomic<unsigned> m_nNextShard{0};
};

}  // namespace pal::net

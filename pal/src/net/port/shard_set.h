// POSIX side. The port's readiness shards: one epoll instance per unit of
// the concurrency value, each with an eventfd that wakes whoever polls it.
// A socket belongs to one shard for its life (edge-triggered, registered once).
#pragma once

#include "local_ring.h"

#include <atomic>
#include <vector>

namespace pal::net {

constexpr unsigned kMaxShards = 256;
constexpr unsigned kEventsPerPoll = 128;

// The set is fixed after open; its calls are safe from any thread.
class shard_set {
public:
    explicit shard_set(unsigned nShards) : m_shards(nShards) {}
    ~shard_set();
    // 0, or the errno value of the instance that could not be made.
    int open();
    unsigned size() const { return static_cast<unsigned>(m_shards.size()); }

    // Registers a socket's descriptor with the next shard, round robin.
    int attach(int fd, socket_id s);
    // Waits up to nTimeoutMs on the listed shards (epoll_wait on one, poll()
    // on several) and adds the ready sockets of each to the batch, as
    // readiness packets, kEventsPerPoll in all at most and while it has room
    // (epoll keeps the others ready).
    void poll(const std::vector<unsigned>& shards, int nTimeoutMs, local_ring::batch& ready);
    // Wakes whoever polls the shard.
    void signal(unsigned nShard) const;
    int eventfd_of(unsigned nShard) const { return m_shards[nShard].evfd; }

private:
    struct shard {
        int epfd = -1;
        int evfd = -1;
    };
    // Adds the ready sockets of one shard, as many as the batch has room for.
    void harvest(unsigned nShard, int nTimeoutMs, local_ring::batch& ready);

    std::vector<shard> m_shards;
    std::atomic<unsigned> m_nNextShard{0};
};

}  // namespace pal::net

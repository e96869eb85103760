// POSIX side. The completion port: a queue of packets that many threads wait
// on, filled by posts and by the overlapped requests of associated sockets.
//
// Readiness is split into shards (as many as the concurrency value), each an
// epoll instance with an eventfd for wake-ups; a socket belongs to one shard.
// A shard has one owner, the thread that polls it, and keeps it while that
// thread keeps coming back, as a per-thread epoll server would: the owner runs
// the ready requests itself, straight into their buffers, and keeps their
// packets in its own list (no lock, no wake-up). Threads without a shard park
// on their own futex words on a LIFO stack, so at most as many threads run as
// there are shards. One parked thread is the standby: while owners are busy it
// looks every millisecond for an owner that has not come back for a whole
// tick, and takes its shard and its packets over.
// A post goes to the shared queue and wakes, in this order, an owner asleep in
// epoll_wait (through its shard's eventfd), or a parked thread while fewer
// than the concurrency value run; else a running thread takes it when it
// comes back.
#pragma once

#include "net.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace pal::net {

struct packet {
    std::uintptr_t key;
    std::uint32_t nBytes;
    void* pOverlapped;
    int nError;  // 0 for success, else the errno value the request ended with
};

// A packet can also stand for a socket that its poller found ready and has not
// served yet (key: the SOCKET, nBytes: the epoll events). Whoever takes it
// runs the socket's ready requests then, just before it handles their
// packets, as a per-thread epoll server reads a socket just before it
// answers: what one request read is still in the cache when it is echoed.
inline char g_readinessTag;
inline packet readiness(socket_id s, std::uint32_t dwEvents) {
    return packet{s, dwEvents, &g_readinessTag, 0};
}
inline bool is_readiness(const packet& p) { return p.pOverlapped == &g_readinessTag; }

// The ready sockets one poll found, as readiness packets.
class packet_batch {
public:
    static constexpr int kEvents = 128;
    void add(const packet& p) { m_items[m_nCount++] = p; }
    int size() const { return m_nCount; }
    int room() const { return kEvents - m_nCount; }
    const packet& operator[](int i) const { return m_items[i]; }

private:
    packet m_items[kEvents];
    int m_nCount = 0;
};

// The packets of one socket's readiness: its receive and its send at most.
struct ready_packets {
    packet items[2];
    int nCount = 0;
};

constexpr unsigned kMaxShards = 256;

enum class dequeue_result { packet, timed_out, closed };

class port {
public:
    // Null with errno set when the epoll instances cannot be made.
    static port* create(unsigned nConcurrency);

    void add_ref() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void release();
    // The handle is gone: waiters return `closed`, later dequeues too.
    void close();

    // Waits up to dwMilliseconds (UINT32_MAX: no limit) for one packet.
    dequeue_result dequeue(packet& out, std::uint32_t dwMilliseconds);
    // Queues a packet for any waiter and makes sure one comes for it.
    void post(const packet& p);
    // Queues the packet of a request that finished at once on this thread.
    // A thread that waits on this port gets it back on its next dequeue
    // (no lock, no wake-up); any other thread posts it.
    void complete(const packet& p);

    // Registers a socket's descriptor with one shard, round robin.
    int attach(int fd, socket_id s);

    // A parked thread: its futex word turns 1 when a waker pops it.
    struct waiter {
        std::atomic<std::uint32_t> nWoken{0};
        waiter* pNext = nullptr;
    };
    struct worker;

private:
    struct shard {
        int epfd = -1;
        int evfd = -1;
        std::atomic<worker*> pOwner{nullptr};  // written under the port's lock
        // The standby's view one tick ago (under the port's lock).
        worker* pSeenOwner = nullptr;
        std::uint32_t nSeenSeq = 0;
    };
    class deadline;
    // Wake-ups chosen under the lock and made after it.
    class wake_list {
    public:
        void add(waiter* pWaiter) { m_waiters.push_back(pWaiter); }
        void add(int evfd) { m_fds.push_back(evfd); }
        ~wake_list();  // makes them

    private:
        std::vector<waiter*> m_waiters;
        std::vector<int> m_fds;
    };

    explicit port(unsigned nConcurrency);
    ~port();
    int open_shards();

    // The shared queue, when the attention word says there is something.
    bool take_shared(packet& out, dequeue_result& result);
    // Polls the owned shards once; true with the first packet of the batch.
    bool poll(worker& self, int nTimeoutMs, packet& out);
    // Turns a readiness packet into the first packet of its requests, keeping
    // a second for this thread; false when none finished.
    bool settle(packet& p);
    void harvest(unsigned nShard, int nTimeoutMs, packet_batch& batch);
    // Claims the free shards; without any, takes one from a thread with
    // several, or parks (true). Called and returns with the lock held.
    bool find_work(worker& self, std::unique_lock<std::mutex>& lock, const deadline& until);
    bool claim_shards(worker& self);
    void park(worker& self, std::unique_lock<std::mutex>& lock, const deadline& until);
    void unlink_parked(waiter* pWaiter);
    // Picks a taker for a packet just queued, or for a shard just freed.
    void wake_one(wake_list& wakes, bool bAlways);
    waiter* pop_parked();
    // The standby's tick: true when it took a stuck owner's shard over.
    bool patrol(worker& self);
    void take_over(worker& self, shard& stuck);
    // Wakes whoever polls the shard: after it changed hands, a thread that
    // still polls it must find out, or it would sleep where no post finds it.
    static void signal(const shard& s);
    void wake_standby();
    void wake_standby_locked();
    void give_up_shards(worker& self);

    std::mutex m_lock;  // guards the members up to m_shards' bookkeeping
    std::deque<packet> m_queue;
    waiter* m_pParked = nullptr;  // most recent first
    worker* m_pStandby = nullptr;
    int m_nQuietTicks = 0;          // standby ticks without any owner's progress
    std::size_t m_nNextSignal = 0;  // the shard wake_one looks at first
    bool m_bClosed = false;
    // Read lock-free on every dequeue: queued packets (+ kClosed when closed),
    // shards without an owner, and whether the standby sleeps without a tick.
    static constexpr int kClosed = 1 << 30;
    std::atomic<int> m_nAttention{0};
    std::atomic<int> m_nFreeShards;
    std::atomic<bool> m_bStandbyDeep{false};
    std::atomic<int> m_nSparesRunning{0};  // threads without a shard that left with a packet
    std::vector<shard> m_shards;           // the vector is fixed after create
    const int m_nConcurrency;
    std::atomic<unsigned> m_nNextShard{0};
    std::atomic<int> m_nRefs{1};

    friend struct worker;
};

// What is done with one readiness packet (implemented with the requests):
// runs the socket's ready requests and gives their packets.
void on_ready(socket_id s, std::uint32_t dwEvents, ready_packets& out);

}  // namespace pal::net

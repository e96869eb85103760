// POSIX side. The completion port: a queue of packets that many threads wait
// on, filled by posts and by the overlapped requests of associated sockets.
//
// Readiness is split into shards (as many as the concurrency value), each an
// epoll instance with an eventfd for wake-ups; a socket belongs to one shard.
// A waiter takes, in this order: a packet its own thread completed at once
// (thread-local, no lock), a queued packet, the poll of every shard nobody
// polls (so that no socket goes unwatched while fewer threads wait than there
// are shards), one shard taken over from a thread that polls two or more, or
// else it parks on its own futex word on a LIFO stack. A poller runs the
// ready requests itself, straight into their buffers, gives its shards up,
// keeps one packet and queues the rest.
// Parked waiters are woken for queued packets only while fewer threads run
// than the concurrency value, except for posts, which always get a taker.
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

// The packets one poll produced: at most two per event (receive and send).
class packet_batch {
public:
    static constexpr int kEvents = 128;
    void add(const packet& p) { m_items[m_nCount++] = p; }
    int size() const { return m_nCount; }
    int room() const { return 2 * kEvents - m_nCount; }
    const packet& operator[](int i) const { return m_items[i]; }

private:
    packet m_items[2 * kEvents];
    int m_nCount = 0;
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
        worker* pPoller = nullptr;  // the thread that polls it, or null
        bool bSignalled = false;    // evfd written and not yet drained
    };
    class deadline;
    // Wake-ups chosen under the lock and made after it.
    class wake_list {
    public:
        static constexpr int kMax = 64;
        bool full() const { return m_nWaiters == kMax || m_nFds == kMax; }
        void add(waiter* pWaiter) { m_pWaiters[m_nWaiters++] = pWaiter; }
        void add(int evfd) { m_fds[m_nFds++] = evfd; }
        ~wake_list();  // makes them

    private:
        waiter* m_pWaiters[kMax];
        int m_fds[kMax];
        int m_nWaiters = 0;
        int m_nFds = 0;
    };

    explicit port(unsigned nConcurrency);
    ~port();
    int open_shards();

    dequeue_result wait_shared(worker& self, packet& out, std::uint32_t dwMilliseconds);
    // Gives self the shards to poll; false when every shard has its own poller.
    bool claim_shards(worker& self);
    bool poll(worker& self, int nTimeoutMs, packet& out);
    void harvest(unsigned nShard, int nTimeoutMs, packet_batch& batch, bool& bDrained);
    void release_shards(worker& self, const bool* pbDrained);
    void park(worker& self, std::unique_lock<std::mutex>& lock, const deadline& until);
    void unlink_parked(waiter* pWaiter);
    // Picks takers for the queued packets nobody is coming for yet (the
    // caller may be one: nAlsoTaking); with bAlways regardless of the running
    // count, and down to signalling a poller that no signal is on its way to.
    void wake_for_queue(bool bAlways, int nAlsoRunning, int nAlsoTaking, wake_list& wakes);

    std::mutex m_lock;  // guards the members up to m_shards' flags
    std::deque<packet> m_queue;
    waiter* m_pParked = nullptr;  // most recent first
    int m_nComing = 0;            // woken waiters and signalled shards not yet back
    bool m_bClosed = false;
    std::vector<shard> m_shards;  // the vector is fixed after create
    const int m_nConcurrency;
    std::atomic<int> m_nRunning{0};  // threads that took a packet and have not come back
    std::atomic<unsigned> m_nNextShard{0};
    std::atomic<int> m_nRefs{1};
};

// What the poller does with one event of a socket (implemented with the
// requests): runs its ready requests and adds their packets.
void on_ready(socket_id s, std::uint32_t dwEvents, packet_batch& batch);

}  // namespace pal::net

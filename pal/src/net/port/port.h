// POSIX side. The completion port: a queue of packets that many threads wait
// on, filled by posts and by the overlapped requests of associated sockets.
// It is composed of (one file each): the shards of its backend (epoll or
// io_uring, behind backend.h), who polls them (shard_owners), the shared queue (shared_queue), the
// parked threads (parked_stack), the standby (standby) and each thread's own state (worker, with
// its local_ring).
//
// A shard's owner harvests it and keeps the packets in its own ring (no lock,
// no wake-up), as a per-thread server would: on epoll it runs the ready
// requests itself, straight into their buffers; on io_uring it submits the
// requests its handlers made when it next waits. Threads without a shard park LIFO, so at
// most as many threads run as there are shards. A post goes to the shared
// queue and wakes, in this order, an owner asleep on its shards (through the
// shard's signal), or a parked thread while fewer than the concurrency value
// run; else a running thread takes it when it comes back. The port calls its
// backend and takes back what comes of it; the backend never calls the port.
#pragma once

#include "packet.h"
#include "parked_stack.h"
#include "shard_owners.h"
#include "backend.h"
#include "shared_queue.h"
#include "standby.h"
#include "worker.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace pal::net {

class deadline;
class wake_list;

enum class dequeue_result { packet, timed_out, closed };

class port {
public:
    // Null with errno set when its backend cannot be made.
    static port* create(unsigned nConcurrency);

    void add_ref() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    void release();
    // The handle is gone: waiters return `closed`, later dequeues too.
    void close();

    // Waits up to dwMilliseconds (UINT32_MAX: no limit) for one packet.
    dequeue_result dequeue(packet& out, std::uint32_t dwMilliseconds);
    // Queues a packet for any waiter and makes sure one comes for it.
    void post(const packet& p);

    // The requests of the port's sockets, through its backend (requests.cpp).
    // Gives an associated socket its shard. Under the slot's lock.
    int attach(slot& s) { return m_pBackend->attach(s); }
    // A new request, set in s.receive or s.send, under the slot's lock: 0
    // when it finished at once (its packet queued, nDone holds the bytes),
    // EINPROGRESS while pending, else the errno value it failed with (no
    // packet).
    int start_receive(slot& s, std::uint32_t& nDone);
    int start_send(slot& s, std::uint32_t& nDone);
    // closesocket, under the slot's lock (closed already): the pending
    // requests end as aborted. True when the descriptor may be closed now;
    // the socket's reference to the port is then dropped (the port may be
    // gone on return).
    bool end_requests(slot& s);

    // The thread turns to another port or ends: its shards are freed and its
    // kept packets posted, so none is stranded.
    void leave(worker& self);

private:
    port(unsigned nConcurrency, std::unique_ptr<backend> pBackend);

    // Queues the packet of a request that finished at once on this thread.
    // A thread that waits on this port gets it back on its next dequeue
    // (no lock, no wake-up); any other thread posts it.
    void complete(const packet& p);
    // Whether the calling thread will wait on the shard before it could
    // wait for anything else: it owns the shard, and should it block in its
    // handler, the standby takes the shard over. A request made then need
    // not reach the kernel before that wait.
    bool submits_later(unsigned nShard) const;
    // Both kinds, inlined into each (requests.cpp).
    int start(slot& s, bool bSend, std::uint32_t& nDone);
    // What a backend's start came to, for the caller.
    int started(int nResult, const packet& done, std::uint32_t& nDone);

    // The steps of a dequeue (dequeue.cpp).
    void enter(worker& self);
    // What follows when the thread has no packet of its own at hand: the
    // shared queue, a poll of its shards, parking.
    dequeue_result look_further(worker& self, packet& out, std::uint32_t dwMilliseconds);
    bool take_shared(packet& out, dequeue_result& result);
    void poll(worker& self, int nTimeoutMs);
    // Turns a readiness packet into the first packet of its requests, keeping
    // a second for this thread; false when none finished. Other packets are
    // settled as they are.
    bool settle(packet& p) { return !is_readiness(p) || run_ready(p); }
    bool run_ready(packet& p);
    // Claims shards, or parks (true). Called and returns with the lock held.
    bool find_work(worker& self, std::unique_lock<std::mutex>& lock, deadline& until);
    void park(worker& self, std::unique_lock<std::mutex>& lock, deadline& until);

    // Under the lock (port.cpp).
    // Picks a taker for a packet just queued, or for a shard just freed.
    void wake_one(wake_list& wakes, bool bAlways);
    waiter* pop_parked();
    void take_over(worker& self, unsigned nShard);
    void wake_standby_locked();

    void give_up_shards(worker& self);
    void wake_standby();
    void set_spare_running(worker& self, bool bNow);

    // Guards the queue, the parked stack, the standby, the owners' writes and
    // m_nNextSignal. Order: a slot's lock before it.
    std::mutex m_lock;
    shared_queue m_queue;
    parked_stack m_parked;
    standby m_standby;
    std::unique_ptr<backend> m_pBackend;  // fixed after create
    shard_owners m_owners;
    std::size_t m_nNextSignal = 0;  // the shard wake_one looks at first
    // Threads without a shard that left the port with a packet: they count
    // as running towards the concurrency value until they come back.
    std::atomic<int> m_nSparesRunning{0};
    const int m_nConcurrency;
    std::atomic<int> m_nRefs{1};
};

}  // namespace pal::net

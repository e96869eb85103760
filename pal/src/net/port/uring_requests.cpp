// POSIX side. The io_uring backend's requests: a receive or a send is one
// ring entry, a send that the kernel took in part goes on from where it
// stopped, and closesocket cancels what is in the ring, keeping the
// descriptor until the last of it has ended.
#include "uring_backend.h"

#include "../request_end.h"
#include "../traffic_counters.h"
#include "kernel/check.h"

#include <sys/socket.h>

#include <cerrno>

namespace pal::net {

void uring_backend::queue(slot& s, const io_uring_sqe& entry, submit_mode mode) {
    shard& target = m_shards[s.nShard];
    target.ring.push(entry);
    ++s.nInRing;
    if (mode == submit_mode::now) target.held.enter(false, 0);
}

// The owner holds its receives back a batch (held_receives) while the
// trials find that it pays, else queues them for its next wait with the
// sends. Any other thread's receive goes in at once; after a short read the kernel has nothing
// more, and it then waits for data first instead of trying the socket (as
// the epoll backend waits for the next edge).
int uring_backend::start_receive(slot& s, submit_mode mode, packet&) {
    io_uring_sqe entry{};
    entry.opcode = IORING_OP_RECV;
    entry.fd = s.fd;
    entry.addr = reinterpret_cast<std::uint64_t>(s.receive.pBuffer);
    entry.len = s.receive.nLength;
    entry.user_data = s.sValue;
    if (mode == submit_mode::next_wait && m_trials.holding()) {
        m_shards[s.nShard].held.hold(entry);
        ++s.nInRing;
        return EINPROGRESS;
    }
    if (!s.bReadable) entry.ioprio = IORING_RECVSEND_POLL_FIRST;
    queue(s, entry, mode);
    return EINPROGRESS;
}

void uring_backend::queue_send(slot& s, submit_mode mode) {
    const request& r = s.send;
    io_uring_sqe entry{};
    entry.opcode = IORING_OP_SEND;
    entry.fd = s.fd;
    entry.addr = reinterpret_cast<std::uint64_t>(r.pBuffer + r.nDone);
    entry.len = r.nLength - r.nDone;
    entry.msg_flags = MSG_NOSIGNAL;
    entry.user_data = s.sValue | kSendBit;
    queue(s, entry, mode);
}

int uring_backend::start_send(slot& s, submit_mode mode, packet&) {
    queue_send(s, mode);
    return EINPROGRESS;
}

// The cancels go to the same ring after the requests, so they find them
// there even when neither was submitted yet; a successful cancel makes no
// completion of its own, the request it ended does.
bool uring_backend::end_requests(slot& s, ended_requests&) {
    if (s.nInRing == 0) return true;
    shard& target = m_shards[s.nShard];
    uring_ring& ring = target.ring;
    // A cancel finds only what is queued before it.
    target.held.release();
    const auto cancel = [&](std::uint64_t qwRequest) {
        io_uring_sqe entry{};
        entry.opcode = IORING_OP_ASYNC_CANCEL;
        entry.fd = -1;
        entry.addr = qwRequest;
        entry.flags = IOSQE_CQE_SKIP_SUCCESS;
        entry.user_data = kCancel;
        ring.push(entry);
    };
    if (s.receive.pOverlapped != nullptr) cancel(s.sValue);
    if (s.send.pOverlapped != nullptr) cancel(s.sValue | kSendBit);
    // The connection's reset goes out when the descriptor closes: at once.
    target.held.enter(false, 0);
    return false;
}

// A completion of a closed socket ends its request as aborted, whatever the
// kernel did, and the last one closes the descriptor.
bool uring_backend::settle(const io_uring_cqe& cqe, packet& out, harvested& took) {
    if (cqe.user_data == kCancel || (cqe.user_data & table::kTag) == 0) return false;
    const socket_id id = cqe.user_data & ~kSendBit;
    const bool bSend = (cqe.user_data & kSendBit) != 0;
    slot* pSlot = table::find(id);
    PAL_CHECK(pSlot != nullptr);
    std::lock_guard<slot_lock> lock(pSlot->lock);
    slot& s = *pSlot;
    PAL_CHECK(s.sValue == id && s.nInRing > 0);
    --s.nInRing;
    request& r = bSend ? s.send : s.receive;
    if (!s.bOpen) {
        out = finished(s, r, bSend ? r.nDone : 0, ECANCELED);
        if (s.nInRing == 0) {
            s.pPort = nullptr;
            table::close_descriptor(s);
            ++took.nEnded;
        }
        return true;
    }
    if (cqe.res < 0) {
        out = finished(s, r, bSend ? r.nDone : 0, -cqe.res);
        return true;
    }
    const auto nBytes = static_cast<std::uint32_t>(cqe.res);
    // The handler of this packet reads what the key and the OVERLAPPED point
    // at; the harvest's other packets come first, so these are fetched now
    // (a prefetch never faults, whatever the key holds).
    __builtin_prefetch(reinterpret_cast<const void*>(s.key), 1);
    __builtin_prefetch(r.pOverlapped, 1);
    if (!bSend) {
        s.bReadable = nBytes == r.nLength;
        traffic::count_received(nBytes);
        out = finished(s, r, nBytes, 0);
        return true;
    }
    r.nDone += nBytes;
    if (r.nDone < r.nLength) {
        // At once: the harvesting thread need not be the shard's owner, nor
        // have a standby behind it should its handler block.
        queue_send(s, submit_mode::now);
        return false;
    }
    traffic::count_sent(r.nLength);
    out = finished(s, r, r.nLength, 0);
    return true;
}

}  // namespace pal::net

// POSIX side. The io_uring backend's requests: a receive or a send is one
// ring entry, a send that the kernel took in part goes on from where it
// stopped, and closesocket cancels what is in the ring, keeping the
// descriptor until the last of it has ended.
#include "uring_backend.h"

#include "../request_end.h"
#include "../traffic_counters.h"
#include "kernel/check.h"
#include "port.h"

#include <sys/socket.h>

#include <cerrno>

namespace pal::net {

void uring_backend::queue(slot& s, const io_uring_sqe& entry) {
    uring_ring& ring = m_rings[s.nShard];
    ring.push(entry);
    ++s.nInRing;
    if (!s.pPort->submits_later(s.nShard)) ring.enter(false, 0);
}

// The owner holds its receives back a batch (uring_ring::hold): by then the
// data has mostly come, so they try the socket first. Any other thread's
// receive goes in at once; after a short read the kernel has nothing more,
// and it then waits for data first instead of trying the socket (as the
// epoll backend waits for the next edge).
int uring_backend::start_receive(slot& s, std::uint32_t&) {
    io_uring_sqe entry{};
    entry.opcode = IORING_OP_RECV;
    entry.fd = s.fd;
    entry.addr = reinterpret_cast<std::uint64_t>(s.receive.pBuffer);
    entry.len = s.receive.nLength;
    entry.user_data = s.sValue;
    if (s.pPort->submits_later(s.nShard)) {
        uring_ring& ring = m_rings[s.nShard];
        ring.hold(entry);
        ++s.nInRing;
        // The shard may have changed hands since the look, and its new owner
        // may sleep on the ring already without having seen the entry.
        if (!s.pPort->submits_later(s.nShard)) {
            ring.release_held();
            ring.enter(false, 0);
        }
        return EINPROGRESS;
    }
    if (!s.bReadable) entry.ioprio = IORING_RECVSEND_POLL_FIRST;
    queue(s, entry);
    return EINPROGRESS;
}

void uring_backend::queue_send(slot& s) {
    const request& r = s.send;
    io_uring_sqe entry{};
    entry.opcode = IORING_OP_SEND;
    entry.fd = s.fd;
    entry.addr = reinterpret_cast<std::uint64_t>(r.pBuffer + r.nDone);
    entry.len = r.nLength - r.nDone;
    entry.msg_flags = MSG_NOSIGNAL;
    entry.user_data = s.sValue | kSendBit;
    queue(s, entry);
}

int uring_backend::start_send(slot& s, std::uint32_t&) {
    queue_send(s);
    return EINPROGRESS;
}

// The cancels go to the same ring after the requests, so they find them
// there even when neither was submitted yet; a successful cancel makes no
// completion of its own, the request it ended does.
bool uring_backend::end_requests(slot& s) {
    if (s.nInRing == 0) {
        s.pPort->release();
        s.pPort = nullptr;
        return true;
    }
    uring_ring& ring = m_rings[s.nShard];
    // A cancel finds only what is queued before it.
    ring.release_held();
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
    ring.enter(false, 0);
    return false;
}

// A completion of a closed socket ends its request as aborted, whatever the
// kernel did, and the last one closes the descriptor.
bool uring_backend::settle(const io_uring_cqe& cqe, packet& out) {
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
            port* pPort = s.pPort;
            s.pPort = nullptr;
            table::close_descriptor(s);
            pPort->release();
        }
        return true;
    }
    if (cqe.res < 0) {
        out = finished(s, r, bSend ? r.nDone : 0, -cqe.res);
        return true;
    }
    const auto nBytes = static_cast<std::uint32_t>(cqe.res);
    if (!bSend) {
        s.bReadable = nBytes == r.nLength;
        traffic::count_received(nBytes);
        out = finished(s, r, nBytes, 0);
        return true;
    }
    r.nDone += nBytes;
    if (r.nDone < r.nLength) {
        queue_send(s);
        return false;
    }
    traffic::count_sent(r.nLength);
    out = finished(s, r, r.nLength, 0);
    return true;
}

}  // namespace pal::net

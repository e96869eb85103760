// POSIX side. The epoll backend's requests through its interface, the end
// of its requests at closesocket, and the readiness runs.
#include "epoll_backend.h"
#include "epoll_requests.h"

#include <sys/epoll.h>

#include <cerrno>

namespace pal::net {

int epoll_backend::start_receive(slot& s, submit_mode, packet& done) {
    return epoll_requests::start_receive(s, done);
}

int epoll_backend::start_send(slot& s, submit_mode, packet& done) {
    return epoll_requests::start_send(s, done);
}

// Nothing in the kernel refers to a request here: they end at once.
bool epoll_backend::end_requests(slot& s, ended_requests& out) {
    if (s.receive.pOverlapped != nullptr) {
        out.items[out.nCount++] = finished(s, s.receive, 0, ECANCELED);
    }
    if (s.send.pOverlapped != nullptr) {
        out.items[out.nCount++] = finished(s, s.send, s.send.nDone, ECANCELED);
    }
    return true;
}

void epoll_backend::run_ready(const packet& readiness, ready_packets& out) {
    live_slot target(readiness.key);
    if (!target) return;  // closed, or its slot serves a newer socket
    const std::uint32_t dwEvents = readiness.nBytes;
    if (dwEvents & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) target->bReadable = true;
    if (dwEvents & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) target->bPeerClosed = true;
    if (dwEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) target->bWritable = true;
    // A request's packet is made in place; it counts once the request ended.
    if (target->receive.pOverlapped != nullptr &&
        epoll_requests::try_receive(*target, out.items[out.nCount]) !=
            epoll_requests::attempt::pending) {
        ++out.nCount;
    }
    if (target->send.pOverlapped != nullptr &&
        epoll_requests::try_send(*target, out.items[out.nCount]) !=
            epoll_requests::attempt::pending) {
        ++out.nCount;
    }
}

}  // namespace pal::net

// POSIX side. The epoll instances of the port's shards.
#include "epoll_backend.h"

#include "../socket_table.h"
#include "fatal.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace pal::net {
namespace {

// What one poll takes at most: each of its readiness packets may finish two
// requests at once, whose packets also need room in the thread's ring
// (local_ring::kSize).
constexpr unsigned kEventsPerPoll = 128;

}  // namespace

epoll_backend::~epoll_backend() {
    for (shard& s : m_shards) {
        if (s.evfd >= 0) ::close(s.evfd);
        if (s.epfd >= 0) ::close(s.epfd);
    }
}

// The eventfd's events carry 0, which no SOCKET value is.
int epoll_backend::open() {
    for (shard& s : m_shards) {
        s.epfd = epoll_create1(EPOLL_CLOEXEC);
        if (s.epfd < 0) return errno;
        s.evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (s.evfd < 0) return errno;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.evfd, &ev) != 0) return errno;
    }
    return 0;
}

int epoll_backend::attach(slot& s) {
    const unsigned nShard = m_nNextShard.fetch_add(1, std::memory_order_relaxed) % shards();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = s.sValue;
    if (epoll_ctl(m_shards[nShard].epfd, EPOLL_CTL_ADD, s.fd, &ev) != 0) return errno;
    s.nShard = nShard;
    return 0;
}

void epoll_backend::signal(unsigned nShard) {
    const std::uint64_t qwOne = 1;
    [[maybe_unused]] ssize_t n = write(m_shards[nShard].evfd, &qwOne, sizeof qwOne);
}

// Several shards are waited on with poll() on their epoll descriptors, then
// harvested without waiting.
unsigned epoll_backend::poll(const std::vector<unsigned>& shards, int nTimeoutMs,
                             local_ring::batch& out) {
    if (shards.size() == 1) {
        harvest(shards[0], nTimeoutMs, out);
        return 0;
    }
    pollfd fds[kMaxShards];
    const std::size_t nPolled = shards.size();
    for (std::size_t i = 0; i < nPolled; ++i) fds[i] = {m_shards[shards[i]].epfd, POLLIN, 0};
    const int nReady = ::poll(fds, nPolled, nTimeoutMs);
    if (nReady < 0 && errno != EINTR) fatal_wait_error("poll", errno);
    if (nReady <= 0) return 0;
    for (std::size_t i = 0; i < nPolled; ++i) {
        if (fds[i].revents != 0) harvest(shards[i], 0, out);
    }
    return 0;
}

void epoll_backend::harvest(unsigned nShard, int nTimeoutMs, local_ring::batch& out) {
    shard& polled = m_shards[nShard];
    epoll_event events[kEventsPerPoll];
    // A poll of several shards takes as many in all as a poll of one.
    const unsigned nRoom = std::min(out.room(), kEventsPerPoll - out.size());
    if (nRoom == 0) return;
    const int nEvents = epoll_wait(polled.epfd, events, static_cast<int>(nRoom), nTimeoutMs);
    if (nEvents < 0 && errno != EINTR) fatal_wait_error("epoll_wait", errno);
    for (int i = 0; i < nEvents; ++i) {
        if (events[i].data.u64 == 0) {
            std::uint64_t qwCount;
            [[maybe_unused]] ssize_t n = read(polled.evfd, &qwCount, sizeof qwCount);
        } else {
            out.add(readiness(events[i].data.u64, events[i].events));
        }
    }
}

}  // namespace pal::net

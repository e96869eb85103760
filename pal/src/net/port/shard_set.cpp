// POSIX side. The epoll instances of the port's shards.
#include "shard_set.h"

#include "wake_list.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pal::net {

shard_set::~shard_set() {
    for (shard& s : m_shards) {
        if (s.evfd >= 0) ::close(s.evfd);
        if (s.epfd >= 0) ::close(s.epfd);
    }
}

// The eventfd's events carry 0, which no SOCKET value is.
int shard_set::open() {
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

int shard_set::attach(int fd, socket_id s) {
    const unsigned nShard = m_nNextShard.fetch_add(1, std::memory_order_relaxed) % size();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = s;
    return epoll_ctl(m_shards[nShard].epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
}

void shard_set::signal(unsigned nShard) const { signal_eventfd(m_shards[nShard].evfd); }

// Several shards are waited on with poll() on their epoll descriptors, then
// harvested without waiting.
void shard_set::poll(const std::vector<unsigned>& shards, int nTimeoutMs,
                     local_ring::batch& ready) {
    if (shards.size() == 1) {
        harvest(shards[0], nTimeoutMs, ready);
        return;
    }
    pollfd fds[kMaxShards];
    const std::size_t nPolled = shards.size();
    for (std::size_t i = 0; i < nPolled; ++i) fds[i] = {m_shards[shards[i]].epfd, POLLIN, 0};
    if (::poll(fds, nPolled, nTimeoutMs) <= 0) return;
    for (std::size_t i = 0; i < nPolled; ++i) {
        if (fds[i].revents != 0) harvest(shards[i], 0, ready);
    }
}

void shard_set::harvest(unsigned nShard, int nTimeoutMs, local_ring::batch& ready) {
    shard& polled = m_shards[nShard];
    epoll_event events[kEventsPerPoll];
    // A poll of several shards takes as many in all as a poll of one.
    const unsigned nRoom = std::min(ready.room(), kEventsPerPoll - ready.size());
    if (nRoom == 0) return;
    const int nEvents = epoll_wait(polled.epfd, events, static_cast<int>(nRoom), nTimeoutMs);
    for (int i = 0; i < nEvents; ++i) {
        if (events[i].data.u64 == 0) {
            std::uint64_t qwCount;
            [[maybe_unused]] ssize_t n = read(polled.evfd, &qwCount, sizeof qwCount);
        } else {
            ready.add(readiness(events[i].data.u64, events[i].events));
        }
    }
}

}  // namespace pal::net

/*
 * Runs one thread's share of the connections from connect to close. Each turn of the loop reads
 * the window set by the main thread, waits briefly on epoll and hands the events to their
 * connections. State changes around those calls feed the settled, connected and ended counters,
 * which the main thread uses to time the run. Once the end time passes, each connection is
 * finished and the tally returned.
 */
#include "worker.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "clock.h"
#include "connection.h"

namespace echoload {

namespace {

constexpr int kPollMs = 20;  // how soon a worker notices a new window

struct epoll_fd {
    int fd = epoll_create1(EPOLL_CLOEXEC);
    ~epoll_fd() { close(fd); }
};

sockaddr_in server_address(const options& opt) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opt.port);
    if (inet_pton(AF_INET, opt.host.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "echo-load: '%s' is no IPv4 address\n", opt.host.c_str());
        std::exit(2);
    }
    return addr;
}

// Echoes for connection `id` when the run has a total target.
uint64_t target_of(const options& opt, int id) {
    if (opt.messages == 0) return UINT64_MAX;
    const uint64_t n = uint64_t(opt.connections);
    // The remainder goes to the lowest ids: 10 messages over 4 connections give 3, 3, 2, 2.
    return opt.messages / n + (uint64_t(id) < opt.messages % n ? 1 : 0);
}

bool is_live(connection::state s) {
    return s == connection::state::connecting || s == connection::state::open;
}

}  // namespace

tally run_worker(const options& opt, int first, int step, run_control& control) {
    tally t;
    epoll_fd ep;
    const sockaddr_in addr = server_address(opt);
    // epoll keeps a raw pointer to each connection, so the objects must not move when the vector
    // grows.
    std::vector<std::unique_ptr<connection>> conns;
    for (int id = first; id < opt.connections; id += step) {
        conns.push_back(
            std::make_unique<connection>(uint32_t(id), opt.size, opt.depth, target_of(opt, id),
                                         opt.stream, control.end_ns));
        conns.back()->start(ep.fd, addr, t);
        // A failed start gets no event later; uncounted, it would keep the main thread waiting
        // until its deadline.
        if (!is_live(conns.back()->current())) {
            control.settled.fetch_add(1);
            control.ended.fetch_add(1);
        }
    }
    epoll_event events[256];
    for (;;) {
        const window w{control.begin_ns.load(std::memory_order_relaxed),
                       control.end_ns.load(std::memory_order_relaxed)};
        const int64_t now = now_ns();
        if (now >= w.end_ns) break;
        // Rounded up, so the last fraction of a millisecond waits 1 ms instead of spinning with a
        // timeout of 0.
        const int64_t leftMs = (w.end_ns - now + 999999) / 1000000;
        const int n = epoll_wait(ep.fd, events, 256, leftMs < kPollMs ? int(leftMs) : kPollMs);
        for (int i = 0; i < n; ++i) {
            auto* pConn = static_cast<connection*>(events[i].data.ptr);
            // Taken before on_event, which can open and end a connection in one call; that event
            // then counts as both settled and ended.
            const bool bWasConnecting = pConn->current() == connection::state::connecting;
            if (!is_live(pConn->current())) continue;
            if (pConn->on_event(events[i].events, w, t)) control.connected.fetch_add(1);
            if (bWasConnecting && pConn->current() != connection::state::connecting)
                control.settled.fetch_add(1);
            if (!is_live(pConn->current())) control.ended.fetch_add(1);
        }
    }
    const window w{control.begin_ns.load(), control.end_ns.load()};
    for (auto& pConn : conns) pConn->finish(w, t);
    return t;
}

}  // namespace echoload

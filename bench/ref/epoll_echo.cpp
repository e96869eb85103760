// epoll-echo: the reference for what this machine can echo. Each thread has its
// own epoll and its own SO_REUSEPORT listener, so the kernel spreads the
// connections and no socket ever changes threads. A connection that still has
// data after a turn of reads waits for its next turn behind the others, so a
// stream that always has data shares its thread. SIGINT or SIGTERM ends it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "server_args.h"
#include "per_thread_server.h"

namespace {

using refserver::client;

// Full reads one connection gets before the others have their turn.
constexpr int kReadsPerTurn = 16;

class loop {
public:
    loop(int port, int stopFd)
        : m_listenFd(refserver::open_listener(port, SOCK_NONBLOCK)), m_stopFd(stopFd) {
        watch(m_listenFd, EPOLLIN | EPOLLET);
        watch(m_stopFd, EPOLLIN);
    }
    ~loop() {
        close(m_listenFd);
        close(m_ep);
    }
    void run();

private:
    void watch(int fd, uint32_t events);
    void accept_all();
    void serve(int fd, uint32_t events);
    bool flush(int fd, client& c);
    void serve_waiting();

    // Connections whose turn ended with data left; m_waitingEvents[fd] holds
    // the events each had meanwhile (0: not waiting), so that each waits once
    // and a FIN reported meanwhile still has it read to its end.
    std::vector<int> m_turns;
    std::vector<int> m_nextTurns;
    std::vector<uint32_t> m_waitingEvents;

    const int m_ep = epoll_create1(EPOLL_CLOEXEC);
    const int m_listenFd;
    const int m_stopFd;
    refserver::client_table m_clients;
};

void loop::watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
}

void loop::run() {
    epoll_event events[256];
    for (;;) {
        const int n = epoll_wait(m_ep, events, 256, m_nextTurns.empty() ? -1 : 0);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == m_stopFd) return;
            if (fd == m_listenFd)
                accept_all();
            else
                serve(fd, events[i].events);
        }
        serve_waiting();
    }
}

// A waiting connection dropped since has no client; one accepted on its
// number since is served once early, which finds nothing or its data.
void loop::serve_waiting() {
    m_turns.swap(m_nextTurns);
    for (const int fd : m_turns) {
        const uint32_t events = m_waitingEvents[size_t(fd)];
        m_waitingEvents[size_t(fd)] = 0;
        if (m_clients.has(fd)) serve(fd, events);
    }
    m_turns.clear();
}

void loop::accept_all() {
    for (;;) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR) std::perror("epoll-echo: accept");
            if (errno != EINTR) return;
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_clients.add(fd);
        watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    }
}

// Writes what is left of the last read; false when the socket cannot take it
// now (an EPOLLOUT edge follows) or has failed (then it is dropped).
bool loop::flush(int fd, client& c) {
    while (c.sent < c.filled) {
        const ssize_t n = send(fd, c.buf + c.sent, c.filled - c.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) m_clients.drop(fd);
            if (errno != EINTR) return false;
            continue;
        }
        c.sent += size_t(n);
    }
    return true;
}

// Edge-triggered: a read shorter than the buffer emptied the socket and later
// data raises a new edge, except that a peer's FIN may have come with this
// edge, so with RDHUP/HUP/ERR reported the socket is read to its end.
void loop::serve(int fd, uint32_t events) {
    client& c = m_clients[fd];
    const bool bReadToEnd = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    for (int nReads = 0;; ++nReads) {
        if (!flush(fd, c)) return;
        if (nReads == kReadsPerTurn) {
            if (m_waitingEvents.size() <= size_t(fd)) m_waitingEvents.resize(size_t(fd) + 1);
            uint32_t& waiting = m_waitingEvents[size_t(fd)];
            if (waiting == 0) m_nextTurns.push_back(fd);
            waiting |= events | EPOLLIN;
            return;
        }
        const ssize_t n = recv(fd, c.buf, sizeof c.buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return m_clients.drop(fd);
        if (n < 0) {
            if (errno == EAGAIN) return;
            continue;
        }
        c.sent = 0;
        c.filled = size_t(n);
        if (size_t(n) < sizeof c.buf && !bReadToEnd) {
            flush(fd, c);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const refserver::server_args args = refserver::parse_server_args(argc, argv);
    refserver::raise_fd_limit();
    refserver::stop_signal stop;

    std::vector<std::unique_ptr<loop>> loops;
    for (int i = 0; i < args.threads; ++i)
        loops.push_back(std::make_unique<loop>(args.port, stop.fd()));
    std::vector<std::thread> threads;
    for (auto& pLoop : loops) threads.emplace_back([&pLoop] { pLoop->run(); });
    std::printf("epoll-echo: port %d, %d threads\n", args.port, args.threads);
    std::fflush(stdout);

    stop.wait();
    for (auto& th : threads) th.join();
    return 0;
}

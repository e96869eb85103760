// What the per-thread reference servers (epoll-echo, uring-echo) share: a
// loop's clients, one SO_REUSEPORT listener per loop, a descriptor limit
// raised for thousands of clients, and SIGINT or SIGTERM turned into a stop
// eventfd that stays readable once written, so every loop that watches it
// sees it.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace refserver {

// The size of iocp-echo's receive, so all make the same calls per byte.
constexpr size_t kBufferSize = 4096;

struct client {
    size_t sent = 0;    // bytes of buf already echoed
    size_t filled = 0;  // bytes of buf read
    char buf[kBufferSize];
};

// One loop's clients, indexed by descriptor; those left are closed with it.
class client_table {
public:
    client_table() = default;
    ~client_table() {
        for (size_t fd = 0; fd < m_clients.size(); ++fd)
            if (m_clients[fd]) close(int(fd));
    }
    client_table(const client_table&) = delete;
    client_table& operator=(const client_table&) = delete;

    void add(int fd) {
        if (m_clients.size() <= size_t(fd)) m_clients.resize(size_t(fd) + 1);
        m_clients[size_t(fd)] = std::make_unique<client>();
    }
    client& operator[](int fd) { return *m_clients[size_t(fd)]; }
    bool has(int fd) const { return size_t(fd) < m_clients.size() && m_clients[size_t(fd)]; }
    void drop(int fd) {
        close(fd);
        m_clients[size_t(fd)].reset();
    }

private:
    std::vector<std::unique_ptr<client>> m_clients;
};

// A listener of its own for one loop; the kernel spreads the connections over
// the loops' listeners. socketFlags: SOCK_NONBLOCK or 0. Exits on failure.
inline int open_listener(int port, int socketFlags) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    return fd;
}

inline void raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Made before the loops' threads, so they inherit the blocked signals and
// only wait() takes them.
class stop_signal {
public:
    stop_signal() {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        signal(SIGPIPE, SIG_IGN);
    }
    ~stop_signal() { close(m_fd); }
    stop_signal(const stop_signal&) = delete;
    stop_signal& operator=(const stop_signal&) = delete;

    int fd() const { return m_fd; }
    // Waits for SIGINT or SIGTERM, then makes fd() readable.
    void wait() {
        int sig = 0;
        sigwait(&m_signals, &sig);
        const uint64_t one = 1;
        if (write(m_fd, &one, sizeof one) != sizeof one) std::perror("stop");
    }

private:
    sigset_t m_signals;
    const int m_fd = eventfd(0, EFD_CLOEXEC);
};

}  // namespace refserver

/*
 * Serves each accepted loopback connection on its own thread, echoing bytes until the peer leaves
 * or the chosen fault ends the stream. The acceptor records a descriptor and starts its thread
 * under m_lock; that thread later closes the descriptor and marks its slot -1. Destruction stops
 * the acceptor first, then wakes and joins the serving threads.
 */
#include "fault_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

fault_server::fault_server(echo_fault fault) : m_fault(fault) {
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(m_listenFd, SOMAXCONN) != 0 ||
        getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

// shutdown() wakes the blocked accept and the blocked reads; each serving
// thread closes its own descriptor.
fault_server::~fault_server() {
    shutdown(m_listenFd, SHUT_RDWR);
    // Once the acceptor has ended, neither vector can grow.
    m_acceptor.join();
    close(m_listenFd);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : m_clientFds)
            if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    // Joined without m_lock, because serve() takes it to finish.
    for (auto& th : m_clients) th.join();
}

int fault_server::open_clients() {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (int fd : m_clientFds) n += fd >= 0 ? 1 : 0;
    return n;
}

void fault_server::accept_loop() {
    for (;;) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard<std::mutex> guard(m_lock);
        m_clientFds.push_back(fd);
        m_clients.emplace_back([this, i = m_clientFds.size() - 1] { serve(i); });
    }
}

void fault_server::serve(size_t index) {
    int fd;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        fd = m_clientFds[index];
    }
    serve_stream(fd);
    if (m_fault == echo_fault::reset) {
        // A zero linger time makes close() send a reset instead of a FIN.
        const linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Closing and marking under one lock keeps the destructor from shutting down a reused
    // descriptor number.
    close(fd);
    m_clientFds[index] = -1;
}

// Echoes until the peer goes or the fault ends the stream.
void fault_server::serve_stream(int fd) {
    uint64_t offset = 0;  // of the next byte read
    bool bMuted = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        size_t len = size_t(n);
        const bool bStrikes = offset <= kFaultAt && kFaultAt < offset + len;
        // Meaningful only when bStrikes holds; past the fault the subtraction wraps. With offset
        // 2000 and 1500 bytes read, it is 1000.
        const size_t at = size_t(kFaultAt - offset);
        offset += len;
        if (bStrikes && (m_fault == echo_fault::close || m_fault == echo_fault::reset)) return;
        if (bStrikes && m_fault == echo_fault::flip_byte) buf[at] ^= 0x01;
        if (bStrikes && m_fault == echo_fault::drop_byte) {
            for (size_t i = at; i + 1 < len; ++i) buf[i] = buf[i + 1];
            --len;
        }
        bMuted = bMuted || (bStrikes && m_fault == echo_fault::silent);
        // Reading goes on, so the peer can keep sending and its end is still noticed.
        if (bMuted) continue;
        if (send(fd, buf, len, MSG_NOSIGNAL) != ssize_t(len)) return;
        m_echoed += len;
    }
}

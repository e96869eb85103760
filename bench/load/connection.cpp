#include "connection.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "pattern.h"

namespace echoload {

namespace {

// One receive buffer per worker thread; echoes are checked straight out of it.
thread_local uint8_t t_recvBuf[64 * 1024];

}  // namespace

connection::connection(uint32_t id, int nSize, int nDepth, uint64_t target, bool bStream,
                       const std::atomic<int64_t>& endNs)
    : m_id(id),
      m_size(size_t(nSize)),
      m_depth(bStream ? UINT64_MAX : uint64_t(nDepth)),
      m_target(target),
      m_bStream(bStream),
      m_endNs(endNs),
      m_sendBuf(m_size),
      m_expectBuf(m_size),
      m_sentAt(nDepth > 0 && !bStream ? size_t(nDepth) : 1) {}

connection::~connection() { close_abortive(); }

void connection::start(int ep, const sockaddr_in& addr, tally& t) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return fail(t, fault::connect, std::strerror(errno));
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS)
        return fail(t, fault::connect, std::strerror(errno));
    m_ep = ep;
    epoll_event ev = events_wanted();
    if (epoll_ctl(ep, EPOLL_CTL_ADD, m_fd, &ev) != 0)
        return fail(t, fault::connect, std::strerror(errno));
    m_state = state::connecting;
}

bool connection::on_event(uint32_t events, const window& w, tally& t) {
    bool bOpened = false;
    if (m_state == state::connecting) {
        if (!complete_connect(t)) return false;
        bOpened = true;
    }
    if (m_state == state::open && (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
        drain_recv(w, t);
    if (m_state == state::open) pump_send(t);
    return bOpened;
}

bool connection::complete_connect(tally& t) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY) return false;
    if (err != 0) {
        fail(t, fault::connect, std::strerror(err));
        return false;
    }
    m_state = state::open;
    return true;
}

epoll_event connection::events_wanted() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = this;
    return ev;
}

// A stream writes until the socket is full, or for one turn of
// kStreamWritesPerTurn writes: against a peer that takes every byte and echoes
// none the socket never fills, and the worker's other connections would wait
// for the end of the run (their connects too). A turn that ends with room left
// asks epoll again, which reports the socket writable once more after the
// events already waiting.
void connection::pump_send(tally& t) {
    constexpr int kStreamWritesPerTurn = 16;
    for (int nWrites = 0; m_sendSeq - m_recvSeq < m_depth && m_sendSeq < m_target; ++nWrites) {
        if (m_bStream && now_ns() >= m_endNs.load(std::memory_order_relaxed)) return;
        if (m_bStream && nWrites == kStreamWritesPerTurn) {
            epoll_event ev = events_wanted();
            if (epoll_ctl(m_ep, EPOLL_CTL_MOD, m_fd, &ev) != 0)
                fail(t, fault::socket, std::strerror(errno));
            return;
        }
        if (m_sendOff == 0) {
            fill_message(m_sendBuf.data(), m_size, m_id, m_sendSeq);
            if (!m_bStream) m_sentAt[m_sendSeq % m_depth] = now_ns();
        }
        const ssize_t n =
            send(m_fd, m_sendBuf.data() + m_sendOff, m_size - m_sendOff, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // EPOLLOUT edge follows
            return fail(t, errno == ECONNRESET || errno == EPIPE ? fault::reset : fault::socket,
                        std::strerror(errno));
        }
        m_sendOff += size_t(n);
        if (m_sendOff == m_size) {
            ++m_sendSeq;
            m_sendOff = 0;
        }
    }
}

// Edge-triggered: a read shorter than the buffer emptied the socket, and data
// arriving later raises a new edge, so the extra read that would only return
// EAGAIN is skipped.
void connection::drain_recv(const window& w, tally& t) {
    for (;;) {
        const ssize_t n = recv(m_fd, t_recvBuf, sizeof t_recvBuf, 0);
        if (n == 0) {
            char szMsg[96];
            std::snprintf(szMsg, sizeof szMsg, "after %llu echoes",
                          static_cast<unsigned long long>(m_recvSeq));
            return fail(t, fault::closed, szMsg);
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return fail(t, errno == ECONNRESET ? fault::reset : fault::socket,
                        std::strerror(errno));
        }
        if (!check_echo(t_recvBuf, size_t(n), w, t)) return;
        if (size_t(n) < sizeof t_recvBuf) return;
    }
}

bool connection::check_echo(const uint8_t* pData, size_t n, const window& w, tally& t) {
    const uint64_t sentBytes = m_sendSeq * m_size + m_sendOff;
    if (m_recvSeq * m_size + m_recvOff + n > sentBytes) {
        fail(t, fault::extra, "more bytes echoed than sent");
        return false;
    }
    while (n > 0) {
        if (m_recvOff == 0) fill_message(m_expectBuf.data(), m_size, m_id, m_recvSeq);
        const size_t take = n < m_size - m_recvOff ? n : m_size - m_recvOff;
        if (std::memcmp(pData, m_expectBuf.data() + m_recvOff, take) != 0) {
            size_t at = 0;
            while (pData[at] == m_expectBuf[m_recvOff + at]) ++at;
            char szMsg[96];
            std::snprintf(szMsg, sizeof szMsg, "message %llu, byte %zu",
                          static_cast<unsigned long long>(m_recvSeq), m_recvOff + at);
            fail(t, fault::mismatch, szMsg);
            return false;
        }
        pData += take;
        n -= take;
        m_recvOff += take;
        if (m_recvOff < m_size) break;
        const int64_t now = now_ns();
        if (now >= w.begin_ns && now < w.end_ns) {
            ++t.messages;
            if (!m_bStream) t.latency.record(now - m_sentAt[m_recvSeq % m_depth]);
        }
        ++m_recvSeq;
        m_recvOff = 0;
        m_lastEchoNs = now;
        if (m_recvSeq == m_target) {
            stop_polling(t);
            return false;
        }
    }
    return true;
}

void connection::finish(const window& w, tally& t) {
    if (m_state == state::connecting) return fail(t, fault::connect, "not connected in time");
    if (m_state != state::open) return;
    const bool bHasTarget = m_target != UINT64_MAX;
    const bool bStalled = m_bStream ? m_lastEchoNs < w.begin_ns + (w.end_ns - w.begin_ns) / 2
                                    : (m_depth > 0 && m_recvSeq == 0);
    if ((bHasTarget && m_recvSeq < m_target) || (!bHasTarget && bStalled)) {
        char szMsg[96];
        std::snprintf(szMsg, sizeof szMsg, "%llu echoes by the end of the run",
                      static_cast<unsigned long long>(m_recvSeq));
        return fail(t, fault::unfinished, szMsg);
    }
    close_abortive();
}

// A connection done with its echoes stays open, idle, until the run ends.
void connection::stop_polling(tally& t) {
    if (epoll_ctl(m_ep, EPOLL_CTL_DEL, m_fd, nullptr) != 0)
        return fail(t, fault::socket, std::strerror(errno));
    m_state = state::done;
}

void connection::fail(tally& t, fault kind, const char* pszDetail) {
    record_fault(t, kind, m_id, pszDetail);
    m_state = state::failed;
    close_abortive();
}

// A reset instead of FIN leaves no TIME_WAIT behind, so thousands of
// connections per run do not use up the ephemeral ports.
void connection::close_abortive() {
    if (m_fd < 0) return;
    const linger lg{1, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(m_fd);
    m_fd = -1;
}

}  // namespace echoload

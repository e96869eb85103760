// POSIX side. Socket lifetime and the blocking calls. Every descriptor is
// non-blocking; a blocking call waits in poll() between tries.
#include "overlapped.h"
#include "readiness.h"
#include "socket_table.h"
#include "traffic_counters.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pal::net {
namespace {

void wait_until(int fd, short nEvents) {
    pollfd one{fd, nEvents, 0};
    while (::poll(&one, 1, -1) < 0 && errno == EINTR) {
    }
}

// Runs fnCall(fd) outside the slot's lock with its user count raised. A
// closesocket meanwhile only shuts the descriptor down, which wakes the call
// (Linux close() would not); the call then fails with EINTR, and the last
// user out closes the descriptor, so no call reaches a reused number.
template <class Call>
int blocking_call(socket_id s, Call fnCall) {
    slot* pSlot;
    int fd;
    {
        live_slot target(s);
        if (!target) return ENOTSOCK;
        ++target->nUsers;
        fd = target->fd;
        pSlot = &*target;
    }
    const int nErr = fnCall(fd);
    std::lock_guard<slot_lock> lock(pSlot->lock);
    --pSlot->nUsers;
    if (pSlot->bOpen) return nErr;
    table::close_descriptor(*pSlot);
    return EINTR;
}

sockaddr_in to_sockaddr(const ipv4& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address.dwAddr;
    sa.sin_port = address.wPort;
    return sa;
}

int result(int nRet) { return nRet == 0 ? 0 : errno; }

}  // namespace

int create_socket(socket_id& sNew) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return errno;
    if (table::open_slot(fd, sNew)) return 0;
    ::close(fd);
    return ENOBUFS;
}

int close_socket(socket_id s) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    target->bOpen = false;
    readiness::on_closed(target->connection);
    traffic::on_closed(target->connection);
    if (target->nUsers > 0) {
        ::shutdown(target->fd, SHUT_RDWR);
    }
    if (end_requests(*target)) table::close_descriptor(*target);
    return 0;
}

// Windows lets a listener rebind a port whose old connections sit in
// TIME_WAIT; Linux needs SO_REUSEADDR for that (never SO_REUSEPORT, which
// would let two listeners share the port).
int bind_socket(socket_id s, const ipv4& address) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    const int nOn = 1;
    if (setsockopt(target->fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn) != 0) return errno;
    const sockaddr_in sa = to_sockaddr(address);
    return result(::bind(target->fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa));
}

// A backlog above the system's maximum (SOMAXCONN) is cut to it by the kernel.
int listen_socket(socket_id s, int nBacklog) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    const int nErr = result(::listen(target->fd, nBacklog));
    if (nErr == 0) readiness::on_listening(target->connection);
    return nErr;
}

// The first accept on a listener is its accept loop's start: it serves.
int accept_socket(socket_id s, socket_id& sNew, ipv4& peer) {
    if (live_slot listener(s); listener) readiness::on_accepting(listener->connection);
    sockaddr_in sa{};
    int fdNew = -1;
    const int nErr = blocking_call(s, [&](int fd) {
        for (;;) {
            socklen_t nLength = sizeof sa;
            fdNew = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &nLength,
                            SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fdNew >= 0) return 0;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
            wait_until(fd, POLLIN);
        }
    });
    if (nErr != 0) {
        if (fdNew >= 0) ::close(fdNew);
        return nErr;
    }
    if (!table::open_slot(fdNew, sNew)) {
        ::close(fdNew);
        return ENOBUFS;
    }
    traffic::on_accepted(live_slot(sNew)->connection);
    peer = ipv4{sa.sin_addr.s_addr, sa.sin_port};
    return 0;
}

int connect_socket(socket_id s, const ipv4& address) {
    const sockaddr_in sa = to_sockaddr(address);
    return blocking_call(s, [&](int fd) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
        if (errno != EINPROGRESS && errno != EINTR) return errno;
        wait_until(fd, POLLOUT);
        int nErr = 0;
        socklen_t nLength = sizeof nErr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &nLength) != 0) return errno;
        return nErr;
    });
}

int local_address(socket_id s, ipv4& address) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    sockaddr_in sa{};
    socklen_t nLength = sizeof sa;
    if (getsockname(target->fd, reinterpret_cast<sockaddr*>(&sa), &nLength) != 0) return errno;
    address = ipv4{sa.sin_addr.s_addr, sa.sin_port};
    return 0;
}

int shutdown_socket(socket_id s, int nHow) {
    static constexpr int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    live_slot target(s);
    if (!target) return ENOTSOCK;
    return result(::shutdown(target->fd, kHow[nHow]));
}

int send_all(socket_id s, const char* pData, std::size_t nLength) {
    return blocking_call(s, [&](int fd) {
        std::size_t nSent = 0;
        while (nSent < nLength) {
            const ssize_t n = ::send(fd, pData + nSent, nLength - nSent, MSG_NOSIGNAL);
            if (n >= 0) {
                nSent += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                wait_until(fd, POLLOUT);
            } else if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    });
}

int receive_some(socket_id s, char* pData, std::size_t nLength, std::size_t& nReceived) {
    return blocking_call(s, [&](int fd) {
        for (;;) {
            const ssize_t n = ::recv(fd, pData, nLength, 0);
            if (n >= 0) {
                nReceived = static_cast<std::size_t>(n);
                return 0;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
            wait_until(fd, POLLIN);
        }
    });
}

}  // namespace pal::net

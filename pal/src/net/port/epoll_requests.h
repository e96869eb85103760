// POSIX side. The epoll backend's requests, inline: a request is tried at
// once unless its socket is known not to be ready, and otherwise run by whoever
// takes the readiness packet of the next edge. Syscalls and flag updates are
// made under the slot's lock, so an edge that comes between "would block" and
// parking is never lost. The request calls (overlapped.cpp) and the readiness
// runs (epoll_requests.cpp) inline them: once per echo each, a call and its
// frame cost more than a second copy of the code.
#pragma once

#include "../request_end.h"
#include "../traffic_counters.h"
#include "packet.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace pal::net::epoll_requests {

enum class attempt { pending, done, failed };

// A syscall of six arguments made straight from here: the count or -errno.
// libc's recv and send are cancellation points, and its syscall() shuffles
// the arguments and goes through the thread's errno; the layer never cancels
// a thread.
inline long syscall6(long nNumber, long a1, long a2, long a3, long a4, long a5, long a6) {
#if defined(__x86_64__)
    register long r10 asm("r10") = a4;
    register long r8 asm("r8") = a5;
    register long r9 asm("r9") = a6;
    long nRet;
    asm volatile("syscall"
                 : "=a"(nRet)
                 : "a"(nNumber), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    return nRet;
#elif defined(__aarch64__)
    register long x8 asm("x8") = nNumber;
    register long x0 asm("x0") = a1;
    register long x1 asm("x1") = a2;
    register long x2 asm("x2") = a3;
    register long x3 asm("x3") = a4;
    register long x4 asm("x4") = a5;
    register long x5 asm("x5") = a6;
    asm volatile("svc 0"
                 : "+r"(x0)
                 : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                 : "memory");
    return x0;
#else
    const long nRet = syscall(nNumber, a1, a2, a3, a4, a5, a6);
    return nRet < 0 ? -errno : nRet;
#endif
}

// recv and send without waiting: the count or -errno.
inline long receive_now(int fd, char* pBuffer, std::uint32_t nLength) {
    return syscall6(SYS_recvfrom, fd, reinterpret_cast<long>(pBuffer), nLength, MSG_DONTWAIT, 0, 0);
}

inline long send_now(int fd, const char* pBuffer, std::uint32_t nLength) {
    return syscall6(SYS_sendto, fd, reinterpret_cast<long>(pBuffer), nLength,
                    MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0);
}

// A short read means the kernel had no more: the next receive waits for an
// edge instead of asking. Once the peer has closed, the end of stream may lie
// behind the bytes just read with no edge to come, so the socket stays
// readable (and reads 0 at the end). Inlined, like try_send, into both its
// callers (a post and a readiness run): once per echo each, the call and its
// frame cost more than a second copy of the code.
[[gnu::always_inline]] inline attempt try_receive(slot& s, packet& out) {
    request& r = s.receive;
    if (!s.bReadable) return attempt::pending;
    // The handler of this packet reads what the key and the OVERLAPPED point
    // at; fetched into the cache while the kernel copies the data (a prefetch
    // never faults, whatever the key holds).
    __builtin_prefetch(reinterpret_cast<const void*>(s.key));
    __builtin_prefetch(r.pOverlapped);
    long n;
    do {
        n = receive_now(s.fd, r.pBuffer, r.nLength);
    } while (n == -EINTR);
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
        s.bReadable = false;
        return attempt::pending;
    }
    if (n < 0) {
        out = finished(s, r, 0, static_cast<int>(-n));
        return attempt::failed;
    }
    if (n > 0 && static_cast<std::uint32_t>(n) < r.nLength && !s.bPeerClosed) s.bReadable = false;
    traffic::count_received(static_cast<std::uint32_t>(n));
    out = finished(s, r, static_cast<std::uint32_t>(n), 0);
    return attempt::done;
}

// A send finishes only when every byte is taken; a short write waits for the
// next writable edge and goes on from where it stopped.
[[gnu::always_inline]] inline attempt try_send(slot& s, packet& out) {
    request& r = s.send;
    while (r.nDone < r.nLength) {
        if (!s.bWritable) return attempt::pending;
        const long n = send_now(s.fd, r.pBuffer + r.nDone, r.nLength - r.nDone);
        if (n >= 0) {
            r.nDone += static_cast<std::uint32_t>(n);
            if (r.nDone < r.nLength) s.bWritable = false;
        } else if (n == -EAGAIN || n == -EWOULDBLOCK) {
            s.bWritable = false;
        } else if (n != -EINTR) {
            out = finished(s, r, r.nDone, static_cast<int>(-n));
            return attempt::failed;
        }
    }
    traffic::count_sent(r.nLength);
    out = finished(s, r, r.nLength, 0);
    return attempt::done;
}

// What a new request tried once comes to: 0 when it finished (its packet,
// which goes through the port also then, is in done), EINPROGRESS while
// pending, else the errno value it failed with (no packet).
inline int started(attempt result, const packet& done) {
    switch (result) {
        case attempt::pending:
            return EINPROGRESS;
        case attempt::failed:
            return done.nError;
        case attempt::done:
            break;
    }
    return 0;
}

// A new receive or send of the slot, under its lock (backend::start_receive).
[[gnu::always_inline]] inline int start_receive(slot& s, packet& done) {
    return started(try_receive(s, done), done);
}

[[gnu::always_inline]] inline int start_send(slot& s, packet& done) {
    return started(try_send(s, done), done);
}

}  // namespace pal::net::epoll_requests

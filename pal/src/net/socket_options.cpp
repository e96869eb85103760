// POSIX side. Socket options. A buffer size of 0 means on Windows "no kernel
// copy, work on the request's buffer", which the overlapped requests do
// anyway. Linux would clamp a 0 receive buffer to 2304 bytes and slow the
// stream a thousandfold, so a 0 receive buffer is recorded and reported back,
// never passed on. A 0 send buffer is passed on as well (Linux keeps its
// smallest, about 4.6 KB, at no cost in speed): as on Windows, a send then
// stays outstanding until the peer has taken most of it, instead of hiding in
// megabytes of kernel buffer.
#include "socket_table.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace pal::net {
namespace {

struct kernel_option {
    int nLevel;
    int nName;
    int slot::*pRecorded;  // where the program's value is kept, or null
};

kernel_option kernel_option_of(option which) {
    switch (which) {
        case option::receive_buffer:
            return {SOL_SOCKET, SO_RCVBUF, &slot::nReceiveBuffer};
        case option::send_buffer:
            return {SOL_SOCKET, SO_SNDBUF, &slot::nSendBuffer};
        case option::reuse_address:
            return {SOL_SOCKET, SO_REUSEADDR, nullptr};
        case option::no_delay:
            break;
    }
    return {IPPROTO_TCP, TCP_NODELAY, nullptr};
}

}  // namespace

int set_option(socket_id s, option which, int nValue) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    const kernel_option k = kernel_option_of(which);
    if (which == option::receive_buffer && nValue == 0) {
        (*target).*k.pRecorded = 0;
        return 0;
    }
    if (setsockopt(target->fd, k.nLevel, k.nName, &nValue, sizeof nValue) != 0) return errno;
    if (k.pRecorded != nullptr) (*target).*k.pRecorded = nValue;
    return 0;
}

// A recorded buffer size reads back as set (Linux would report it doubled).
int get_option(socket_id s, option which, int& nValue) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    const kernel_option k = kernel_option_of(which);
    if (k.pRecorded != nullptr && (*target).*k.pRecorded >= 0) {
        nValue = (*target).*k.pRecorded;
        return 0;
    }
    socklen_t nLength = sizeof nValue;
    return getsockopt(target->fd, k.nLevel, k.nName, &nValue, &nLength) == 0 ? 0 : errno;
}

int set_linger(socket_id s, const linger_value& value) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    const linger l{value.bOn ? 1 : 0, value.nSeconds};
    return setsockopt(target->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : errno;
}

int get_linger(socket_id s, linger_value& value) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    linger l{};
    socklen_t nLength = sizeof l;
    if (getsockopt(target->fd, SOL_SOCKET, SO_LINGER, &l, &nLength) != 0) return errno;
    value = linger_value{l.l_onoff != 0, l.l_linger};
    return 0;
}

}  // namespace pal::net

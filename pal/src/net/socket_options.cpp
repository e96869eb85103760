// POSIX side. Socket options. A buffer size of 0 means on Windows "no kernel
// copy, work on the request's buffer", which the overlapped requests do
// anyway. Both zero sizes are recorded and reported back; neither reaches
// Linux as 0. Linux would clamp a 0 receive buffer to 2304 bytes and slow the
// stream a thousandfold, and a 0 send buffer (about 4.6 KB) held one
// connection with many blocks in flight to a few messages a second, waiting
// on ACKs. Left unset, Linux autotunes both toward megabytes, and a peer that
// streamed and then stopped reading pins about 1 MiB of the host's TCP memory
// on the server, 3000 of them past the host's hard limit. So the kernel gets
// a fixed, modest size for each: streams keep enough in flight, what one
// connection can pin is bounded, and as on Windows a send stays outstanding
// once the peer stops reading.
#include "socket_table.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace pal::net {
namespace {

// What the kernel is given for a buffer size of 0, receive or send (it
// doubles the value for its own bookkeeping): 128 KiB each per socket at
// most, measured with 64 x 4096 and 8 x 65536 bytes in flight on one
// connection, and 256 KiB with both full.
const int kZeroBufferBytes = 64 * 1024;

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
    const bool bBuffer = k.pRecorded != nullptr;
    const int nKernelValue = bBuffer && nValue == 0 ? kZeroBufferBytes : nValue;
    if (setsockopt(target->fd, k.nLevel, k.nName, &nKernelValue, sizeof nKernelValue) != 0)
        return errno;
    if (bBuffer) (*target).*k.pRecorded = nValue;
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

// POSIX side. setsockopt and getsockopt for the options the server and its
// tests use; any other option fails with WSAENOPROTOOPT.
#include "kernel/fault.h"
#include "net.h"
#include "shell.h"
#include "shell_setup.h"

namespace pal::net {
namespace {

// Maps Winsock option calls onto the layer's own option functions. Both entry points classify the
// level and name first, then check the caller's buffer against the size that class needs, and only
// then touch the socket. Integer options go through set_option and get_option, while linger has
// its own pair because its value is a struct.
enum class kind { integer, linger, unknown };

// Writes which only for integer options; for linger and unknown it keeps the caller's initial
// value, so test the returned kind before using it.
kind kind_of(int level, int optname, option& which) {
    if (level == SOL_SOCKET) {
        switch (optname) {
            case SO_RCVBUF:
                which = option::receive_buffer;
                return kind::integer;
            case SO_SNDBUF:
                which = option::send_buffer;
                return kind::integer;
            case SO_REUSEADDR:
                which = option::reuse_address;
                return kind::integer;
            case SO_LINGER:
                return kind::linger;
        }
    } else if (level == IPPROTO_TCP && optname == TCP_NODELAY) {
        which = option::no_delay;
        return kind::integer;
    }
    return kind::unknown;
}

int size_of(kind k) { return k == kind::linger ? sizeof(linger) : sizeof(int); }

}  // namespace
}  // namespace pal::net

using namespace pal::net;

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (!winsock_ready()) return SOCKET_ERROR;
    if (DWORD dwFault = pal::fault::injected("setsockopt")) return fail(static_cast<int>(dwFault));
    option which{};
    const kind k = kind_of(level, optname, which);
    if (k == kind::unknown) return fail(WSAENOPROTOOPT);
    // Both sides are signed, so a negative optlen fails here too. A longer buffer is accepted and
    // its extra bytes are ignored.
    if (optval == nullptr || optlen < size_of(k)) return fail(WSAEFAULT);
    if (k == kind::integer) {
        return outcome(set_option(s, which, *reinterpret_cast<const int*>(optval)));
    }
    const auto* pLinger = reinterpret_cast<const linger*>(optval);
    return outcome(set_linger(s, linger_value{pLinger->l_onoff != 0, pLinger->l_linger}));
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (!winsock_ready()) return SOCKET_ERROR;
    option which{};
    const kind k = kind_of(level, optname, which);
    if (k == kind::unknown) return fail(WSAENOPROTOOPT);
    if (optval == nullptr || optlen == nullptr || *optlen < size_of(k)) return fail(WSAEFAULT);
    if (k == kind::integer) {
        int nValue = 0;
        // On failure the caller's buffer and *optlen stay as they were. On success *optlen shrinks
        // to the size written: 16 passed in for an integer option comes back as 4.
        if (int nErr = outcome(get_option(s, which, nValue))) return nErr;
        *reinterpret_cast<int*>(optval) = nValue;
    } else {
        linger_value value{};
        if (int nErr = outcome(get_linger(s, value))) return nErr;
        *reinterpret_cast<linger*>(optval) =
            linger{static_cast<u_short>(value.bOn ? 1 : 0), static_cast<u_short>(value.nSeconds)};
    }
    *optlen = size_of(k);
    return 0;
}

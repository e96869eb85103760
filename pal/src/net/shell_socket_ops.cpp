// POSIX side. The Winsock socket calls: argument checks and Windows layouts
// here, the work in pal::net.
#include "kernel/fault.h"
#include "net.h"
#include "shell.h"
#include "shell_setup.h"

namespace pal::net {
namespace {

// Serves both as the least length a caller may pass and as the length reported back. A longer
// record is accepted, and only its first 16 bytes are read or written.
constexpr int kAddressLength = sizeof(sockaddr_in);  // 16

// Checks a Windows IPv4 address record; 0 or the Winsock error.
int read_address(const sockaddr* pName, int nLength, ipv4& address) {
    if (pName == nullptr || nLength < kAddressLength) return WSAEFAULT;
    const auto* pIn = reinterpret_cast<const sockaddr_in*>(pName);
    if (pIn->sin_family != AF_INET) return WSAEAFNOSUPPORT;
    // Address and port are copied without a byte swap, so ipv4 holds them in network order as the
    // record does; write_address copies them back the same way.
    address = ipv4{pIn->sin_addr.s_addr, pIn->sin_port};
    return 0;
}

// Fills a Windows IPv4 address record; 0 or the Winsock error.
int write_address(const ipv4& address, sockaddr* pName, int* pnLength) {
    // Tested before anything is written, so a failure leaves the caller's record and length as
    // they were. pName is not tested here: callers must pass it non-null.
    if (pnLength == nullptr || *pnLength < kAddressLength) return WSAEFAULT;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = address.wPort;
    in.sin_addr.s_addr = address.dwAddr;
    *reinterpret_cast<sockaddr_in*>(pName) = in;
    *pnLength = kAddressLength;
    return 0;
}

}  // namespace
}  // namespace pal::net

using namespace pal::net;

// Only overlapped-capable IPv4 TCP sockets are implemented.
SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g,
                  DWORD dwFlags) {
    if (!winsock_ready()) return INVALID_SOCKET;
    int nErr = static_cast<int>(pal::fault::injected("WSASocketA"));
    // An injected fault wins over the argument checks: this empty branch skips them and keeps
    // nErr.
    if (nErr != 0) {
    } else if (af != AF_INET) {
        nErr = WSAEAFNOSUPPORT;
    } else if (type != SOCK_STREAM) {
        nErr = WSAESOCKTNOSUPPORT;
    } else if (protocol != 0 && protocol != IPPROTO_TCP) {
        // The mask lets only the overlapped bit through: flags 0 and 0x01 pass, while 0x81 leaves
        // 0x80 and is refused.
        nErr = WSAEPROTONOSUPPORT;
    } else if (lpProtocolInfo != nullptr || g != 0 || (dwFlags & ~WSA_FLAG_OVERLAPPED) != 0) {
        nErr = WSAEINVAL;
    }
    if (nErr != 0) {
        fail(nErr);
        return INVALID_SOCKET;
    }
    socket_id sNew = 0;
    // outcome also sets the last error on failure, so sNew is used only when it returns 0.
    return outcome(create_socket(sNew)) == 0 ? static_cast<SOCKET>(sNew) : INVALID_SOCKET;
}

int closesocket(SOCKET s) {
    if (!winsock_ready()) return SOCKET_ERROR;
    return outcome(close_socket(s));
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
    if (!winsock_ready()) return SOCKET_ERROR;
    ipv4 address;
    if (int nErr = read_address(name, namelen, address)) return fail(nErr);
    // The two kinds of error take different ways out: read_address gives a Winsock code for fail,
    // the inner call an errno that outcome translates.
    return outcome(bind_socket(s, address));
}

int listen(SOCKET s, int backlog) {
    if (!winsock_ready()) return SOCKET_ERROR;
    if (DWORD dwFault = pal::fault::injected("listen")) return fail(static_cast<int>(dwFault));
    return outcome(listen_socket(s, backlog));
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    if (!winsock_ready()) return INVALID_SOCKET;
    // Checked before a connection is taken, since a failure afterwards would leave the new socket
    // open with no handle returned. It also covers what write_address checks, so its result is not
    // looked at below.
    if (addr != nullptr && (addrlen == nullptr || *addrlen < kAddressLength)) {
        fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    if (DWORD dwFault = pal::fault::injected("accept")) {
        fail(static_cast<int>(dwFault));
        return INVALID_SOCKET;
    }
    socket_id sNew = 0;
    ipv4 peer;
    if (outcome(accept_socket(s, sNew, peer)) != 0) return INVALID_SOCKET;
    if (addr != nullptr) write_address(peer, addr, addrlen);
    return static_cast<SOCKET>(sNew);
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
    if (!winsock_ready()) return SOCKET_ERROR;
    ipv4 address;
    if (int nErr = read_address(name, namelen, address)) return fail(nErr);
    return outcome(connect_socket(s, address));
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
    if (!winsock_ready()) return SOCKET_ERROR;
    if (name == nullptr) return fail(WSAEFAULT);
    ipv4 address;
    // Here nErr is already SOCKET_ERROR with the last error set, so it is returned as is; the code
    // from write_address still has to go through fail.
    if (int nErr = outcome(local_address(s, address))) return nErr;
    if (int nErr = write_address(address, name, namelen)) return fail(nErr);
    return 0;
}

int shutdown(SOCKET s, int how) {
    if (!winsock_ready()) return SOCKET_ERROR;
    if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) return fail(WSAEINVAL);
    return outcome(shutdown_socket(s, how));
}

// Blocking send and receive, for sockets used without a port. No flags are
// implemented.
int send(SOCKET s, const char* buf, int len, int flags) {
    if (!winsock_ready()) return SOCKET_ERROR;
    if (flags != 0) return fail(WSAEOPNOTSUPP);
    // A negative length must stop here, as the cast to size_t would turn -1 into a huge count. A
    // null buffer is accepted with length 0.
    if (len < 0 || (buf == nullptr && len > 0)) return fail(WSAEFAULT);
    if (int nErr = outcome(send_all(s, buf, static_cast<std::size_t>(len)))) return nErr;
    return len;
}

int recv(SOCKET s, char* buf, int len, int flags) {
    if (!winsock_ready()) return SOCKET_ERROR;
    if (flags != 0) return fail(WSAEOPNOTSUPP);
    // Unlike send, a length of 0 is refused, so a result of 0 never stems from an empty request.
    if (len <= 0 || buf == nullptr) return fail(WSAEFAULT);
    std::size_t nReceived = 0;
    if (int nErr = outcome(receive_some(s, buf, static_cast<std::size_t>(len), nReceived))) {
        return nErr;
    }
    return static_cast<int>(nReceived);
}

// POSIX side. Winsock 2 as the server uses it, with Windows values for every
// constant and error code. Overlapped requests complete through the I/O
// completion port of kernel32.h.
#pragma once

#include <pal/kernel32.h>

// The same types as glibc's <sys/types.h> gives these names, so both can be
// seen in one unit: u_long is 64 bits here (32 on Windows); the structures
// below use 32-bit fields where Windows has a u_long.
typedef unsigned char u_char;
typedef unsigned short u_short;
typedef unsigned int u_int;
typedef unsigned long u_long;
// Unsigned, so a test for a negative descriptor can never succeed; compare with INVALID_SOCKET
// instead.
typedef UINT_PTR SOCKET;
typedef unsigned int GROUP;

#define INVALID_SOCKET (static_cast<SOCKET>(~0))
#define SOCKET_ERROR (-1)

#define AF_INET 2
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
// Linux numbers this level 1 and most of the options below differently too, so these values need
// translating before they reach the kernel.
#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_LINGER 0x0080
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define TCP_NODELAY 0x0001
#define SOMAXCONN 0x7fffffff
#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7f000001u
#define WSA_FLAG_OVERLAPPED 0x01
#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

// An overlapped call that returns SOCKET_ERROR with this code has started, not failed; its buffers
// and OVERLAPPED stay in use until the completion arrives.
#define WSA_IO_PENDING ERROR_IO_PENDING
#define WSA_OPERATION_ABORTED ERROR_OPERATION_ABORTED
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAESOCKTNOSUPPORT 10044
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093

// The Windows address and linger structures differ from the system's of the
// same names, which the layer's inner files see: they live in a namespace of
// their own, so the two are distinct types (and the program holds to the one
// definition rule under link-time optimization), and are used by these names.
namespace pal::winsock {

struct in_addr {
    union {
        struct {
            u_char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            u_short s_w1, s_w2;
        } S_un_w;
        std::uint32_t S_addr;
    } S_un;
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};

struct linger {
    u_short l_onoff;
    u_short l_linger;
};

}  // namespace pal::winsock

using pal::winsock::in_addr;
using pal::winsock::linger;
using pal::winsock::sockaddr_in;

// A macro, so it rewrites the token s_addr wherever it appears after this header, including in
// names unrelated to in_addr.
#define s_addr S_un.S_addr
typedef struct in_addr IN_ADDR;

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct linger LINGER;

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[257];
    char szSystemStatus[129];
} WSADATA, *LPWSADATA;

// The length comes before the pointer, the reverse of POSIX iovec, so an array of these cannot be
// cast to one.
typedef struct _WSABUF {
    ULONG len;
    CHAR* buf;
} WSABUF, *LPWSABUF;

// The same type as OVERLAPPED, so the pointer given to WSARecv or WSASend can be matched with the
// one a completion port returns.
typedef OVERLAPPED WSAOVERLAPPED;
typedef LPOVERLAPPED LPWSAOVERLAPPED;
typedef void(CALLBACK* LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred,
                                                           LPWSAOVERLAPPED lpOverlapped,
                                                           DWORD dwFlags);
typedef struct _WSAPROTOCOL_INFOA WSAPROTOCOL_INFOA, *LPWSAPROTOCOL_INFOA;

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);

SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP g,
                  DWORD dwFlags);
#define WSASocket WSASocketA
int closesocket(SOCKET s);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int shutdown(SOCKET s, int how);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);

// lpFlags is read and written, unlike WSASend's dwFlags, which is passed by value. A completed
// stream receive of 0 bytes into a nonempty buffer means the peer has finished sending.
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd,
            LPDWORD lpFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesSent,
            DWORD dwFlags, LPWSAOVERLAPPED lpOverlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);

// The text lives in storage the library owns and a later call may overwrite it, so copy it if it
// must last.
char* inet_ntoa(struct in_addr in);

// Swaps unconditionally, which is right only on a little-endian CPU: port 8080 is 0x1F90 and
// becomes 0x901F.
inline u_short htons(u_short hostshort) { return __builtin_bswap16(hostshort); }
inline u_short ntohs(u_short netshort) { return __builtin_bswap16(netshort); }
// Narrows to 32 bits first because u_long has 64 here; swapping all eight bytes would leave the
// address in the upper half. 0x7f000001 becomes 0x0100007f.
inline u_long htonl(u_long hostlong) {
    return __builtin_bswap32(static_cast<std::uint32_t>(hostlong));
}
inline u_long ntohl(u_long netlong) {
    return __builtin_bswap32(static_cast<std::uint32_t>(netlong));
}

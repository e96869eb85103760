// POSIX side. The inner interface of the sockets: plain types only, so the
// Winsock shells (which cannot see the POSIX socket headers) and the POSIX
// code meet here. Every call returns 0 or an errno value; a few values stand
// for outcomes that are not system errors (see the table in error_table.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pal::net {

class port;

// A SOCKET value: a tag bit, the slot's generation and the slot number.
using socket_id = std::uint64_t;

// An IPv4 address and port, both in network byte order.
struct ipv4 {
    std::uint32_t dwAddr;
    std::uint16_t wPort;
};

// The options the layer implements, by meaning; the shells map Windows
// levels and names onto these.
enum class option { receive_buffer, send_buffer, reuse_address, no_delay };

struct linger_value {
    bool bOn;
    int nSeconds;
};

// Whether a HANDLE-sized value carries the tag of a SOCKET.
bool is_socket_value(std::uint64_t qwValue);

int create_socket(socket_id& sNew);
int close_socket(socket_id s);
int bind_socket(socket_id s, const ipv4& address);
int listen_socket(socket_id s, int nBacklog);
// Blocks; EINTR when another thread closes the listener meanwhile.
int accept_socket(socket_id s, socket_id& sNew, ipv4& peer);
int connect_socket(socket_id s, const ipv4& address);
int local_address(socket_id s, ipv4& address);
int shutdown_socket(socket_id s, int nHow);  // 0 receive, 1 send, 2 both
// Blocks until every byte is taken.
int send_all(socket_id s, const char* pData, std::size_t nLength);
// Blocks until some bytes came or the peer closed (nReceived 0).
int receive_some(socket_id s, char* pData, std::size_t nLength, std::size_t& nReceived);

int set_option(socket_id s, option which, int nValue);
int get_option(socket_id s, option which, int& nValue);
int set_linger(socket_id s, const linger_value& value);
int get_linger(socket_id s, linger_value& value);

// Overlapped requests on a socket associated with a port. 0: finished at once
// (its packet is queued all the same, nDone holds the bytes); EINPROGRESS:
// pending, the packet comes when it finishes; any other value: failed at once,
// no packet. One receive and one send may be pending at a time (EALREADY).
int associate(socket_id s, port* pPort, std::uintptr_t key);
int post_receive(socket_id s, void* pOverlapped, char* pBuffer, std::uint32_t nLength,
                 std::uint32_t& nDone);
int post_send(socket_id s, void* pOverlapped, const char* pBuffer, std::uint32_t nLength,
              std::uint32_t& nDone);

}  // namespace pal::net

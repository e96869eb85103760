// POSIX side. The status page's HTTP server: libmicrohttpd on one thread of
// its own with epoll, so a connection that is idle or sends half a request
// costs a descriptor and some memory, never a thread. Loopback by default,
// GET and HEAD only, a short inactivity timeout and a cap on connections.
#include "user32/status_page.h"
#include "user32/status_connections.h"
#include "user32/traffic_routes.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace pal::user32 {
namespace {

constexpr const char* k_szDefaultAddr = "127.0.0.1:15001";
// A connection with nothing to read or write for this long is closed: idle
// keep-alives, and requests never finished. The page polls twice a second.
constexpr unsigned k_secInactivity = 2;
// Connections served at once; a new one beyond them takes the place of the
// oldest (status_connections). The library's own limit, which stops accepting
// instead, is set above it and is not reached.
constexpr unsigned k_nConnectionCap = 200;

MHD_Result reply(MHD_Connection* pConnection, unsigned nStatus, const std::string& body,
                 const char* pszContentType) {
    MHD_Response* pResponse = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!pResponse) return MHD_NO;
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_TYPE, pszContentType);
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (nStatus == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(pConnection, nStatus, pResponse);
    MHD_destroy_response(pResponse);
    return result;
}

// Every request is answered from its headers alone; a body sent with a
// refused method is never read.
MHD_Result answer(void*, MHD_Connection* pConnection, const char* pszUrl, const char* pszMethod,
                  const char*, const char*, std::size_t*, void**) {
    constexpr const char* k_szText = "text/plain; charset=utf-8";
    if (std::strcmp(pszMethod, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(pszMethod, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(pConnection, MHD_HTTP_METHOD_NOT_ALLOWED, "read-only\n", k_szText);
    const status_route* pRoute = find_status_route(pszUrl);
    if (!pRoute) return reply(pConnection, MHD_HTTP_NOT_FOUND, "not found\n", k_szText);
    const std::string body = pRoute->body();
    const unsigned nStatus = pRoute->status ? pRoute->status(body) : MHD_HTTP_OK;
    return reply(pConnection, nStatus, body, pRoute->pszContentType);
}

// A listening socket on host:port with SO_REUSEADDR only (SO_REUSEPORT would
// let a second process bind the same port), or -1 with `reason` saying why.
int listen_on(const std::string& host, const std::string& port, std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* pFound = nullptr;
    if (const int nErr = getaddrinfo(host.c_str(), port.c_str(), &hints, &pFound)) {
        reason = nErr == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(nErr);
        return -1;
    }
    int fd = socket(pFound->ai_family, pFound->ai_socktype | SOCK_CLOEXEC, pFound->ai_protocol);
    int nYes = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes) != 0 ||
        bind(fd, pFound->ai_addr, pFound->ai_addrlen) != 0 || listen(fd, 64) != 0) {
        reason = std::strerror(errno);
        if (fd >= 0) close(fd);
        fd = -1;
    }
    freeaddrinfo(pFound);
    return fd;
}

class status_server {
public:
    // Binds at once, so a failure is known to the caller (`failure()` says
    // why); serves on the library's own thread, which inherits this thread's
    // blocked signals.
    status_server(const std::string& host, const std::string& port) {
        const int fdListen = listen_on(host, port, m_failure);
        if (fdListen < 0) return;
        m_pDaemon = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, status_connections::admit,
            &m_connections, answer, nullptr, MHD_OPTION_LISTEN_SOCKET, fdListen,
            MHD_OPTION_CONNECTION_TIMEOUT, k_secInactivity, MHD_OPTION_NOTIFY_CONNECTION,
            status_connections::notify, &m_connections, MHD_OPTION_CONNECTION_LIMIT,
            2 * k_nConnectionCap, MHD_OPTION_END);
        if (!m_pDaemon) {
            m_failure = std::string("its HTTP server did not start: ") + std::strerror(errno);
            close(fdListen);
        }
    }
    ~status_server() {
        if (m_pDaemon) MHD_stop_daemon(m_pDaemon);  // joins its thread, closes the socket
    }
    status_server(const status_server&) = delete;
    status_server& operator=(const status_server&) = delete;
    bool serving() const { return m_pDaemon != nullptr; }
    const std::string& failure() const { return m_failure; }

private:
    std::string m_failure;
    status_connections m_connections{k_nConnectionCap};  // outlives the daemon
    MHD_Daemon* m_pDaemon = nullptr;
};

// "host:port", the host an IPv4 address, a name, or an IPv6 address bare
// ("::1:15001": the last colon ends it) or in brackets ("[::1]:15001").
bool split_address(const std::string& addr, std::string& host, std::string& port) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const bool bBracketed = addr.front() == '[';
    if (bBracketed && (colon < 3 || addr[colon - 1] != ']')) return false;
    char* pEnd = nullptr;
    const long lPort = std::strtol(addr.c_str() + colon + 1, &pEnd, 10);
    if (*pEnd != '\0' || pEnd == addr.c_str() + colon + 1 || lPort < 1 || lPort > 65535)
        return false;
    host = bBracketed ? addr.substr(1, colon - 2) : addr.substr(0, colon);
    port = std::to_string(lPort);
    return true;
}

void start_once() {
    const char* pszEnv = std::getenv("IOCP_ECHO_STATUS_ADDR");
    const std::string addr = pszEnv && *pszEnv ? pszEnv : k_szDefaultAddr;
    if (addr == "off") return;
    std::string host, port;
    if (!split_address(addr, host, port)) {
        OutputDebugStringA(("Status Page Failed: IOCP_ECHO_STATUS_ADDR \"" + addr +
                            "\" is not host:port or off; no page is served\n")
                               .c_str());
        return;
    }
    start_traffic_history();
    // Stopped and joined at exit; the registries it reads are never destroyed.
    static status_server s_server(host, port);
    if (!s_server.serving())
        OutputDebugStringA(
            ("Status Page Failed: cannot serve http://" + addr + "/: " + s_server.failure() + "\n")
                .c_str());
}

}  // namespace

void start_status_page() {
    static std::once_flag s_once;
    std::call_once(s_once, start_once);
}

}  // namespace pal::user32

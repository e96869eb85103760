// POSIX side. The status page's HTTP server: one thread of its own plus a
// small pool, bounded timeouts, loopback by default, GET only.
#include "user32/status_page.h"
#include "user32/traffic_routes.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace pal::user32 {
namespace {

constexpr const char* k_szDefaultAddr = "127.0.0.1:15001";
constexpr std::size_t k_nLogLines = 100;  // newest debug messages on the page
constexpr int k_nPoolThreads = 2;
constexpr time_t k_secIoTimeout = 2;  // a stalled browser holds a pool thread no longer

std::vector<pal::debug_output::message> newest_log() {
    auto log = pal::debug_output::since(0);
    if (log.size() > k_nLogLines) log.erase(log.begin(), log.end() - k_nLogLines);
    return log;
}

// SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, with which a second
// process could bind the same port.
void reuse_address_only(socket_t sock) {
    int nYes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes);
}

void add_routes(httplib::Server& server) {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(k_szStatusPageHtml, "text/html; charset=utf-8");
    });
    server.Get("/api/dialog", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(status_json(first_dialog(), newest_log()), "application/json");
    });
    for (const page_route& route : traffic_routes())
        server.Get(route.pszPath, [&route](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(route.pfnBody(), route.pszContentType);
        });
}

class status_server {
public:
    // Binds at once, so a failure is known to the caller; serves on its own thread.
    status_server(const std::string& host, int nPort) {
        m_server.set_socket_options(reuse_address_only);
        m_server.set_read_timeout(k_secIoTimeout, 0);
        m_server.set_write_timeout(k_secIoTimeout, 0);
        m_server.set_keep_alive_timeout(k_secIoTimeout);
        m_server.set_payload_max_length(4096);
        m_server.new_task_queue = [] { return new httplib::ThreadPool(k_nPoolThreads); };
        add_routes(m_server);
        if (!m_server.bind_to_port(host.c_str(), nPort)) return;
        m_thread = std::thread(&status_server::serve, this);
    }
    ~status_server() {
        if (!m_thread.joinable()) return;
        // stop() does nothing until the loop has started: wait for either end.
        while (!m_server.is_running() && !m_bEnded)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_server.stop();
        m_thread.join();
    }
    bool serving() const { return m_thread.joinable(); }

private:
    // Runs on the page's thread. SIGPIPE stays blocked here and in the pool
    // threads started from here: httplib writes to browsers that may be gone.
    void serve() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        m_server.listen_after_bind();
        m_bEnded = true;
    }

    httplib::Server m_server;
    std::atomic<bool> m_bEnded{false};
    std::thread m_thread;
};

bool split_address(const std::string& addr, std::string& host, int& nPort) {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* pEnd = nullptr;
    const long lPort = std::strtol(addr.c_str() + colon + 1, &pEnd, 10);
    if (*pEnd != '\0' || pEnd == addr.c_str() + colon + 1 || lPort < 1 || lPort > 65535)
        return false;
    host = addr.substr(0, colon);
    nPort = static_cast<int>(lPort);
    return true;
}

void start_once() {
    const char* pszEnv = std::getenv("IOCP_ECHO_STATUS_ADDR");
    const std::string addr = pszEnv && *pszEnv ? pszEnv : k_szDefaultAddr;
    if (addr == "off") return;
    std::string host;
    int nPort = 0;
    if (!split_address(addr, host, nPort)) {
        OutputDebugStringA(("Status page: IOCP_ECHO_STATUS_ADDR \"" + addr +
                            "\" is not host:port or off; no page is served\n")
                               .c_str());
        return;
    }
    // Stopped and joined at exit; the registries it reads are never destroyed.
    static status_server s_server(host, nPort);
    if (!s_server.serving())
        OutputDebugStringA(("Status page: cannot serve http://" + addr + "/\n").c_str());
}

}  // namespace

void start_status_page() {
    static std::once_flag s_once;
    std::call_once(s_once, start_once);
}

}  // namespace pal::user32

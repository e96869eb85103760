// POSIX side. The sd_notify datagram: NOTIFY_SOCKET holds a path, or a name
// in the abstract namespace when it begins with '@' (sent with a leading NUL
// in its place). The socket is opened per message: readiness, stopping, the
// reason a start failed and the status text, which a limit keeps to a few a
// second.
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace pal::service_notify {
namespace {

std::atomic<bool> g_bFailureReported{false};
std::atomic<bool> g_bStarting{false};

void report_failure(const char* pszState, int nErr) {
    if (g_bFailureReported.exchange(true)) return;
    OutputDebugStringA((std::string("Service Manager Notify Failed: ") + pszState + ": " +
                        std::strerror(nErr) + "\n")
                           .c_str());
}

constexpr int k_nStatusPerSecond = 5;

bool status_allowed() {
    static std::mutex s_lock;
    static time_t s_second = 0;
    static int s_nSent = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::lock_guard<std::mutex> hold(s_lock);
    if (now.tv_sec != s_second) {
        s_second = now.tv_sec;
        s_nSent = 0;
    }
    return s_nSent++ < k_nStatusPerSecond;
}

}  // namespace

void send_status(std::string_view text) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr || !status_allowed()) return;
    send(("STATUS=" + std::string(text)).c_str());
}

void start_begun() { g_bStarting.store(true, std::memory_order_release); }

void start_ended() { g_bStarting.store(false, std::memory_order_release); }

void start_step_failed(const char* pszStep, unsigned long dwError, int nErrno) {
    if (!g_bStarting.exchange(false, std::memory_order_acq_rel)) return;
    std::string state =
        "STATUS=Start Failed: " + std::string(pszStep) + ", error " + std::to_string(dwError);
    if (nErrno != 0) state += "\nERRNO=" + std::to_string(nErrno);
    send(state.c_str());
}

void send(const char* pszState) {
    const char* pszSocket = std::getenv("NOTIFY_SOCKET");
    if (pszSocket == nullptr || *pszSocket == '\0') return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t nPath = std::strlen(pszSocket);
    if ((pszSocket[0] != '/' && pszSocket[0] != '@') || nPath >= sizeof address.sun_path) {
        report_failure(pszState, EINVAL);
        return;
    }
    std::memcpy(address.sun_path, pszSocket, nPath);
    if (pszSocket[0] == '@') address.sun_path[0] = '\0';
    const socklen_t nAddress = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nPath);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_failure(pszState, errno);
        return;
    }
    const ssize_t nSent = sendto(fd, pszState, std::strlen(pszState), MSG_DONTWAIT | MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&address), nAddress);
    if (nSent < 0) report_failure(pszState, errno);
    close(fd);
}

}  // namespace pal::service_notify

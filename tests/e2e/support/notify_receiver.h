// The service manager's end of NOTIFY_SOCKET for a test: the sd_notify
// datagrams the program sends, received on a socket the test names.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "unique_fd.h"
#include "wait.h"

namespace e2e {

// The service manager's end of NOTIFY_SOCKET: a datagram socket at a fresh
// path, named in this process's environment, which the program inherits.
class NotifyReceiver {
public:
    NotifyReceiver() : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        char dir[] = "/tmp/iocp-echo-notify-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        m_dir = dir;
        m_path = m_dir + "/notify";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.c_str(), sizeof addr.sun_path - 1);
        m_bound = ::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::setenv("NOTIFY_SOCKET", m_path.c_str(), 1) == 0;
    }
    ~NotifyReceiver() {
        ::unsetenv("NOTIFY_SOCKET");
        if (!m_path.empty()) ::unlink(m_path.c_str());
        if (!m_dir.empty()) ::rmdir(m_dir.c_str());
    }
    bool Bound() const { return m_bound; }

    // The next datagram, or nothing within `timeout`.
    std::optional<std::string> Next(Millis timeout) {
        pollfd one{m_fd.Get(), POLLIN, 0};
        if (::poll(&one, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[256];
        const ssize_t n = ::recv(m_fd.Get(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    UniqueFd m_fd;
    std::string m_dir;
    std::string m_path;
    bool m_bound = false;
};

}  // namespace e2e

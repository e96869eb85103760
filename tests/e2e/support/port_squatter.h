// Holds 0.0.0.0:15000 as another program would, so the server's bind fails.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tcp_client.h"
#include "unique_fd.h"

namespace e2e {

class PortSquatter {
public:
    PortSquatter() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // Past a TIME_WAIT of an earlier server; a listener still excludes it.
        const int on = 1;
        ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kEchoPort);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        m_bound = ::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(m_fd.Get(), 16) == 0;
    }
    bool Bound() const { return m_bound; }
    void Release() { m_fd.Reset(); }

private:
    UniqueFd m_fd;
    bool m_bound = false;
};

}  // namespace e2e

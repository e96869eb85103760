// Readiness, one truth for the three that ask: GET /readyz and
// iocp_echo_listening on the status page, and the service manager's READY=1
// and STOPPING=1 (the sd_notify datagrams, received here on a socket the test
// names in NOTIFY_SOCKET) follow the echo listener across start, a failed
// start and shutdown.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "metrics.h"
#include "port_squatter.h"
#include "server_fixture.h"
#include "status_page.h"

namespace e2e {
namespace {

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

// The status page comes up with the status window, a moment after launch.
bool PageAnswers(std::uint16_t port) {
    return WaitUntil([&] { return HttpFetch(port, "/readyz").has_value(); }, StartupTimeout());
}

class ReadinessTest : public ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_notify.Bound());
        ASSERT_TRUE(PageAnswers(Launch().StatusPort()));
    }

    // /readyz and iocp_echo_listening agree, and say `listening`.
    void ExpectReadiness(bool listening) {
        const auto reply = HttpFetch(Server().StatusPort(), "/readyz");
        ASSERT_TRUE(reply) << "no reply from /readyz";
        EXPECT_EQ(reply->status, listening ? 200 : 503);
        EXPECT_EQ(reply->body, listening ? "listening\n" : "not listening\n");
        EXPECT_EQ(FetchMetric(Server().StatusPort(), "iocp_echo_listening"), listening ? 1 : 0);
    }

    NotifyReceiver m_notify;
};

TEST_F(ReadinessTest, ReadyOnlyWhileTheEchoListenerListens) {
    ExpectReadiness(false);
    EXPECT_EQ(m_notify.Next(Millis(0)), std::nullopt) << "ready before start";

    StartServing();
    EXPECT_EQ(m_notify.Next(StartupTimeout()), "READY=1");
    ExpectReadiness(true);

    ASSERT_TRUE(Server().Send("shutdown\n"));
    EXPECT_EQ(m_notify.Next(ExitTimeout()), "STOPPING=1");
    ExpectCleanExit();
    EXPECT_EQ(m_notify.Next(Millis(0)), std::nullopt);
}

TEST_F(ReadinessTest, AFailedStartIsNeverReady) {
    PortSquatter squatter;
    ASSERT_TRUE(squatter.Bound()) << "port 15000 is in use by something else";
    ASSERT_TRUE(Server().Send("start\n"));
    ASSERT_TRUE(Server().Log().WaitFor("Bind Failed: 10048\n", StartupTimeout()));
    ExpectReadiness(false);
    EXPECT_EQ(m_notify.Next(Millis(0)), std::nullopt) << "ready after a failed start";

    // Once the port is free a second start comes up and is ready.
    squatter.Release();
    StartServing();
    EXPECT_EQ(m_notify.Next(StartupTimeout()), "READY=1");
    ExpectReadiness(true);
    ShutdownCleanly();
}

TEST_F(ServerTest, MetricsNameTheBuildVersion) {
    ASSERT_TRUE(PageAnswers(Launch().StatusPort()));
    const auto text = HttpGet(Server().StatusPort(), "/metrics");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\niocp_echo_build_info{version=\"" IOCP_ECHO_VERSION "\"} 1\n"),
              std::string::npos)
        << *text;
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

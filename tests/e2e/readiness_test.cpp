// Readiness, one truth for the three that ask: GET /readyz and
// iocp_echo_listening on the status page, and the service manager's READY=1
// and STOPPING=1 (the sd_notify datagrams, received here on a socket the test
// names in NOTIFY_SOCKET) follow the echo listener's accept loop across
// start, a failed start and shutdown.

#include "metrics.h"
#include "notify_receiver.h"
#include "port_squatter.h"
#include "server_fixture.h"
#include "status_page.h"
#include "tcp_client.h"

namespace e2e {
namespace {

// The status page comes up with the status window, a moment after launch.
bool PageAnswers(std::uint16_t port) {
    return WaitUntil([&] { return HttpFetch(port, "/readyz").has_value(); }, StartupTimeout());
}

class ReadinessTest : public ServerTest {
protected:
    void SetUp() override { ASSERT_TRUE(m_notify.Bound()); }

    void LaunchWithPage(const ServerOptions& options = {}) {
        ASSERT_TRUE(PageAnswers(Launch(options).StatusPort()));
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
    LaunchWithPage();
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
    LaunchWithPage();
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

// A start that fails after its listener is up: the listener stays until
// shutdown and takes connections into its backlog, but no accept loop serves
// them, so nothing says ready, and the service manager hears why.
struct FailedStepCase {
    const char* pszName;
    const char* pszFaults;
    const char* pszBackend;  // IOCP_ECHO_PORT_BACKEND, or null for the test's own
    const char* pszLogged;   // the server's last start-up message
    const char* pszNotified;
};

void PrintTo(const FailedStepCase& c, std::ostream* out) { *out << c.pszName; }

class FailedStep : public ReadinessTest, public ::testing::WithParamInterface<FailedStepCase> {};

TEST_P(FailedStep, IsNeverReadyAndTellsTheServiceManagerWhy) {
    const FailedStepCase& c = GetParam();
    ServerOptions options;
    options.faults = c.pszFaults;
    if (c.pszBackend) options.portBackend = c.pszBackend;
    LaunchWithPage(options);
    ASSERT_TRUE(Server().Send("start\n"));
    ASSERT_TRUE(Server().Log().WaitFor(c.pszLogged, StartupTimeout())) << Server().Log().Read();
    EXPECT_EQ(m_notify.Next(StartupTimeout()), c.pszNotified);
    TcpClient queued(kEchoPort, 0, Scaled(Millis(1000)));
    EXPECT_TRUE(queued.Connected()) << "the listener closed after a failed start";
    ExpectReadiness(false);
    EXPECT_EQ(m_notify.Next(Scaled(Millis(300))), std::nullopt) << "more than the reason";
    queued.Close();
    ShutdownCleanly();
    EXPECT_EQ(m_notify.Next(Millis(0)), std::nullopt) << "stopping a service that never was ready";
}

INSTANTIATE_TEST_SUITE_P(
    Readiness, FailedStep,
    ::testing::Values(
        FailedStepCase{"CompletionPort", "CreateIoCompletionPort:1:8", nullptr,
                       "Create IO Completion Port Error: 8\n",
                       "STATUS=Start Failed: CreateIoCompletionPort, error 8"},
        // The kernel's own errno where the layer had one.
        FailedStepCase{"UnknownBackend", "", "kqueue", "Create IO Completion Port Error: 87\n",
                       "STATUS=Start Failed: CreateIoCompletionPort, error 87\nERRNO=22"},
        // Only the first failure of a start is told: the third worker fails too.
        FailedStepCase{"ThreadPool", "_beginthreadex:2-3:8", nullptr, "Create Thread Pool Failed\n",
                       "STATUS=Start Failed: _beginthreadex, error 8"}),
    [](const auto& info) { return std::string(info.param.pszName); });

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

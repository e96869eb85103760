// The server's failure paths, reached through failures the platform layer
// injects (IOCP_ECHO_FAULTS): each logs its exact messages, gives back exactly
// what it took, and leaves the server serving or ending cleanly.
#include <regex>
#include <string>

#include "server_fixture.h"
#include "tcp_client.h"

namespace e2e {
namespace {

ServerOptions WithFaults(const std::string& faults, bool bStatusPage = false) {
    ServerOptions options;
    options.statusPage = bStatusPage;
    options.faults = faults;
    return options;
}

std::string Connected(const TcpClient& client) {
    return "Client( IP: 127.0.0.1, Port: " + std::to_string(client.LocalPort()) + " ) Connected\n";
}

// How the peer sees its connection end, past any data still delivered first.
PeerEvent EndOf(TcpClient& client) {
    for (;;) {
        std::string data;
        PeerEvent event = client.WaitEvent(Scaled(Millis(5000)), &data);
        if (event != PeerEvent::kData) return event;
    }
}

// ---- start-up ----------------------------------------------------------------

struct StartupCase {
    const char* pszName;
    const char* pszFaults;
    const char* pszLog;    // the whole log once start-up has given up
    bool bStillListening;  // the listener stays open until shutdown
};

void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.pszName; }

class StartupFailure : public ServerTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupFailure, LogsItsMessageAndShutdownStillEndsCleanly) {
    const StartupCase& c = GetParam();
    auto& server = Launch(WithFaults(c.pszFaults));
    ASSERT_TRUE(server.Send("start\n"));
    const std::string expected = c.pszLog;
    const std::string last = expected.substr(expected.rfind('\n', expected.size() - 2) + 1);
    ASSERT_TRUE(server.Log().WaitFor(last, StartupTimeout())) << server.Log().Read();
    std::this_thread::sleep_for(Scaled(Millis(300)));  // nothing more may follow
    EXPECT_EQ(server.Log().Read(), expected);
    TcpClient probe(kEchoPort, 0, Scaled(Millis(1000)));
    EXPECT_EQ(probe.Connected(), c.bStillListening);
    probe.Close();
    ASSERT_TRUE(server.Send("shutdown\n"));
    const auto status = server.WaitExit(ExitTimeout());
    ASSERT_TRUE(status && status->code) << Describe(status);
    EXPECT_EQ(*status->code, 0);
    EXPECT_EQ(server.Log().Read().substr(0, expected.size() + 14), expected + "Server Close!\n");
    // Every thread that started has ended: the exit did not have to give up on one.
    EXPECT_EQ(server.Log().Read().find("Exit Anyway"), std::string::npos) << server.Log().Read();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StartupFailure,
    ::testing::Values(
        StartupCase{"WSAStartup", "WSAStartup:1:10091", "WSAStartup Failed: 10091\n", false},
        StartupCase{"WSASocket", "WSASocketA:1:10024", "Listen Socket Creation Failed: 10024\n",
                    false},
        StartupCase{"listen", "listen:1:10022", "Change to Listen Mode Error: 10022\n", false},
        StartupCase{"CompletionPort", "CreateIoCompletionPort:1:8",
                    "\nSocket Initiation Success\nCreate IO Completion Port Error: 8\n", true},
        // The worker that did not start is not waited for at exit.
        StartupCase{"ThreadPool", "_beginthreadex:2:8",
                    "\nSocket Initiation Success\nCreate Thread Pool Failed\n", true}),
    [](const auto& info) { return std::string(info.param.pszName); });

// ---- a client's set-up and its echo -------------------------------------------

struct ClientCase {
    const char* pszName;
    const char* pszFaults;
    const char* pszPattern;  // what the first client's pass logs, after "Connected"
    bool bSends;             // the first client sends a block (data unread at a plain
                             // close would turn the server's FIN into a reset)
    PeerEvent closedAs;      // how the first client sees its end
};

void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.pszName; }

class ClientFailure : public ServerTest, public ::testing::WithParamInterface<ClientCase> {};

// Only the failing client is closed; the next one is served and the count
// ends where it began.
TEST_P(ClientFailure, ClosesOnlyThatClient) {
    const ClientCase& c = GetParam();
    auto& server = Launch(WithFaults(c.pszFaults, true));
    StartServing();
    TcpClient first;
    ASSERT_TRUE(first.Connected());
    if (c.bSends) {
        ASSERT_TRUE(first.SendAll("ping"));
    }
    EXPECT_EQ(EndOf(first), c.closedAs);
    const std::regex pattern(std::regex_replace(Connected(first), std::regex(R"([()])"), R"(\$&)") +
                             c.pszPattern);
    EXPECT_TRUE(WaitUntil([&] { return std::regex_search(server.Log().Read(), pattern); },
                          StartupTimeout()))
        << server.Log().Read();

    TcpClient second;
    ASSERT_TRUE(second.Connected());
    EXPECT_EQ(second.Echo("pong"), "pong");
    ExpectConnectionCount(1);
    second.Close();
    ExpectConnectionCount(0);
    ShutdownCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ClientFailure,
    ::testing::Values(
        ClientCase{"BufferSize", "setsockopt:1:10055", "Change Buffer Size Error, 10055\n", false,
                   PeerEvent::kEof},
        ClientCase{"Associate", "CreateIoCompletionPort:2:87", "Associating Error: 87\n", false,
                   PeerEvent::kReset},
        ClientCase{"FirstReceive", "WSARecv:1:10055",
                   "\\[-?\\d+\\] Recv Request Error\\(WSARecv Function Failed\\): 10055\n"
                   "Client will Close.\nInit RecvPost Error\n",
                   false, PeerEvent::kReset},
        ClientCase{"EchoSend", "WSASend:1:10055",
                   "\\[-?\\d+\\] Send Request Error\\(WSASend Function Failed\\): 10055\n"
                   "Client will Close.\nRecvCompleteEvent Error\n",
                   true, PeerEvent::kReset},
        ClientCase{"NextReceive", "WSARecv:2:10055",
                   "\\[-?\\d+\\] Recv Request Error\\(WSARecv Function Failed\\): 10055\n"
                   "Client will Close.\nRecvCompleteEvent Error\n",
                   true, PeerEvent::kReset}),
    [](const auto& info) { return std::string(info.param.pszName); });

// ---- what a failed set-up gives back -----------------------------------------

// A failed set-up that holds records gives all three back: after more failures
// than the pool has records, a client is still served.
TEST_F(ServerTest, FailedSetUpsLeakNoRecords) {
    struct {
        const char* pszFaults;
        const char* pszLastMessage;  // logged once per failed set-up
    } cases[] = {{"CreateIoCompletionPort:2-3001:87", "Associating Error: 87\n"},
                 {"WSARecv:1-3000:10055", "Init RecvPost Error\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszFaults);
        auto& server = Launch(WithFaults(c.pszFaults));
        StartServing();
        // The server may reset a connection before its connect has been seen
        // to finish, so the clients are counted in the log, not here.
        for (int i = 0; i < 3000; ++i) TcpClient(kEchoPort, 0, Scaled(Millis(5000))).Close();
        ASSERT_TRUE(server.Log().WaitFor(c.pszLastMessage, Scaled(Millis(30000)), 3000));
        ExpectEchoes(server, "still here");
        EXPECT_EQ(server.Log().Count("Socket Context Allocation Error\n"), 0u);
        ShutdownCleanly();
    }
}

// ---- the loops go on -----------------------------------------------------------

TEST_F(ServerTest, PassingAcceptFailuresAreLoggedAndTheLoopGoesOn) {
    auto& server = Launch(WithFaults("accept:1-5:10054"));
    StartServing();
    ExpectEchoes(server, "after the failures");
    EXPECT_EQ(server.Log().Count("Accepting Client Error: 10054\n "), 5u);
    ShutdownCleanly();
}

TEST_F(ServerTest, FailedWaitIsLoggedAndTheWorkerGoesOn) {
    auto& server = Launch(WithFaults("GetQueuedCompletionStatus:1-3:6"));
    StartServing();
    ASSERT_TRUE(server.Log().WaitFor("Getting Completion Packet Failed 6\n", StartupTimeout(), 3));
    ExpectEchoes(server, "served");
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

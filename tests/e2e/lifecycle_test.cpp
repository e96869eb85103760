// Start-up and shutdown of the real program, checked in its debug output.

#include <csignal>
#include <optional>

#include "port_squatter.h"
#include "server_fixture.h"
#include "status_page.h"
#include "tcp_client.h"

namespace e2e {
namespace {

// Drives the server process through console commands, signals and the end of its standard input,
// and compares what it logs and prints with exact expected text. Each test launches its own
// server, starts the echo listener where the case calls for it, connects clients, and then ends
// the process before the last look at its output. The log is read as one text from launch onwards,
// so an expected log grows by appending. Steps that happen inside the server are awaited by their
// log message before a test relies on them.
TEST_F(ServerTest, StartLogsEachStageInOrderAndShutdownClosesTheServer) {
    auto& server = Launch(NoStatusPage());
    StartServing();
    EXPECT_EQ(server.Log().Read(), kStartupLog);
    ShutdownCleanly();
    EXPECT_EQ(server.Log().Read(), kStartupLog + "Server Close!\n");
    // The port is free again for the next server.
    TcpClient late;
    EXPECT_FALSE(late.Connected());
}

// Ends one client by a reset and one by a close, so that there are messages which could leak, then
// compares both console streams whole.
TEST_F(ServerTest, ServerMessagesNeverReachTheConsole) {
    auto& server = Launch(NoStatusPage());
    StartServing();
    {
        TcpClient client;
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.Echo("ping"), "ping");
        client.Reset();
    }
    TcpClient closing;
    ASSERT_TRUE(closing.Connected());
    closing.Close();
    // Shows that the server has handled the close. Without this wait shutdown could come first and
    // the message might not be produced at all.
    ASSERT_TRUE(server.Log().WaitFor("dwBytestransferred==0\n", StartupTimeout()));
    ShutdownCleanly();
    // One prompt stands before "start" and one after it; shutdown adds no third.
    EXPECT_EQ(server.Stdout(), kBanner + ">>");
    EXPECT_EQ(server.Stderr(), "");
}

// Another program holds port 15000 when "start" comes.
class PortTakenTest : public ServerTest {
protected:
    // Leaves the server running with one failed start behind it. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override {
        // Launch first: it checks that nothing answers on the port yet.
        auto& server = Launch(NoStatusPage());
        m_squatter.emplace();
        ASSERT_TRUE(m_squatter->Bound()) << "port 15000 is in use by something else";
        ASSERT_TRUE(server.Send("start\n"));
        ASSERT_TRUE(server.Log().WaitFor("Bind Failed: 10048\n", StartupTimeout()));
        // Give a wrongly continuing start-up time to show itself.
        std::this_thread::sleep_for(Scaled(Millis(300)));
        ASSERT_EQ(server.Log().Read(), "Bind Failed: 10048\n");
    }

    // Optional because a plain member would take the port while the fixture is constructed, before
    // SetUp has launched the server.
    std::optional<PortSquatter> m_squatter;
};

TEST_F(PortTakenTest, ShutdownStillExitsCleanly) {
    ShutdownCleanly();
    EXPECT_EQ(Server().Log().Read(), "Bind Failed: 10048\nServer Close!\n");
}

// The second start must log the complete start-up text after the old failure, so no stage may be
// skipped or repeated because of the first attempt.
TEST_F(PortTakenTest, StartMayTryAgainOnceThePortIsFree) {
    m_squatter->Release();
    StartServing();
    EXPECT_EQ(Server().Log().Read(), "Bind Failed: 10048\n" + kStartupLog);
    ExpectEchoes(Server(), "again");
    ShutdownCleanly();
}

TEST_F(ServerTest, SecondStartIsRefusedAndTheServerKeepsServing) {
    auto& server = Launch(NoStatusPage());
    StartServing();
    TcpClient before;
    ASSERT_TRUE(before.Connected());
    ASSERT_TRUE(server.Send("start\n"));
    ASSERT_TRUE(server.Log().WaitFor("Server Already Running\n", StartupTimeout()));
    EXPECT_EQ(before.Echo("still here"), "still here");
    ExpectEchoes(server, "new client");
    // Leaves time for a repeated refusal or a second bind attempt to reach the log before the
    // counts are taken.
    std::this_thread::sleep_for(Scaled(Millis(200)));
    const std::string log = server.Log().Read();
    EXPECT_EQ(CountOccurrences(log, "Server Already Running\n"), 1u);
    EXPECT_EQ(CountOccurrences(log, "Socket Initiation Success"), 1u);
    EXPECT_EQ(CountOccurrences(log, "Bind Failed"), 0u);
    // The running listener is still the one shutdown closes.
    ShutdownCleanly();
    TcpClient late;
    EXPECT_FALSE(late.Connected());
}

struct EndCase {
    const char* name;
    bool started;
    bool withClient;
    int signal;  // 0: end of standard input
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the raw bytes
// of the struct.
void PrintTo(const EndCase& param, std::ostream* out) { *out << param.name; }

class EndTest : public ServerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, EndsAsOnShutdown) {
    const EndCase& param = GetParam();
    auto& server = Launch(NoStatusPage());
    // Signals go to a program that is up, as an operator's would.
    ASSERT_TRUE(server.WaitForStdout(kBanner + ">", StartupTimeout()));
    if (param.started) StartServing();
    // Declared outside the branch so that the connection is still open when the end comes. In the
    // idle cases nothing listens, and the outcome of the attempt is not checked.
    TcpClient client;
    if (param.withClient) {
        ASSERT_TRUE(client.Connected());
        EXPECT_EQ(client.Echo("x"), "x");
    }
    if (param.signal) {
        ASSERT_TRUE(server.Signal(param.signal));
    } else {
        server.CloseStdin();
    }
    ExpectCleanExit();
    EXPECT_EQ(server.Log().Count("Server Close!\n"), 1u);
}

const EndCase kEndCases[] = {
    {"EndOfInputIdle", false, false, 0},    {"EndOfInputServing", true, true, 0},
    {"SigtermIdle", false, false, SIGTERM}, {"SigtermServing", true, true, SIGTERM},
    {"SigintServing", true, true, SIGINT},  {"SigintStartedNoClient", true, false, SIGINT},
    {"SighupIdle", false, false, SIGHUP},   {"SighupServing", true, true, SIGHUP},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Ending, EndTest, ::testing::ValuesIn(kEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerTest, StatusPageShowsTheDialog) {
    auto& server = Launch();
    std::optional<DialogState> dialog;
    // The page may come up before the window's first clearing of the fields.
    ASSERT_TRUE(WaitUntil(
        [&] {
            // Captured by reference, so the dialog checked below is the very one that satisfied
            // the wait.
            dialog = FetchDialog(server.StatusPort());
            const DialogControl* count = dialog ? dialog->Control(kConnectionControl) : nullptr;
            // No page, no such control and a text other than "0" all mean not yet, and the page is
            // fetched again.
            return count && count->text == "0";
        },
        StartupTimeout(), Millis(100)));
    EXPECT_EQ(dialog->caption, "현재 전송 상태");
    for (int id = 1001; id <= 1005; ++id) {
        const DialogControl* control = dialog->Control(id);
        ASSERT_NE(control, nullptr) << id;
        EXPECT_EQ(control->className, "Edit") << id;
        EXPECT_TRUE(control->disabled) << id;
        EXPECT_EQ(control->text, "0") << id;
    }
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

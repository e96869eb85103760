// The debug output on a FIFO whose reader stalls, or that nobody opens: the
// echo goes on, the messages the output did not take are counted on /metrics
// and told of, and shutdown ends as it always does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "metrics.h"
#include "server_fixture.h"
#include "tcp_client.h"

namespace e2e {
namespace {

constexpr const char* kDroppedMetric = "iocp_echo_debug_messages_dropped_total";
constexpr const char* kDropLineEnd = " messages dropped: the output did not take them\n";
constexpr const char* kExitNoteEnd = " messages dropped at exit: the output did not take them\n";

// A FIFO in a folder of its own; the test's end of it reads without waiting.
class Fifo {
public:
    Fifo() {
        const char* base = std::getenv("TMPDIR");
        m_dir = std::string(base ? base : "/tmp") + "/iocp-echo-fifo-XXXXXX";
        if (::mkdtemp(m_dir.data()) == nullptr || ::mkfifo(Path().c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the FIFO");
    }
    ~Fifo() {
        m_reader.Reset();
        ::unlink(Path().c_str());
        ::rmdir(m_dir.c_str());
    }
    std::string Path() const { return m_dir + "/debug.fifo"; }
    void OpenReader() { m_reader.Reset(::open(Path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }

    // Appends what the FIFO holds now, at most `cap` bytes in all; true at
    // its end, once no writer holds it open.
    bool Read(std::string& text, std::size_t cap = std::string::npos) {
        char buffer[65536];
        while (text.size() < cap) {
            const ssize_t n =
                ::read(m_reader.Get(), buffer, std::min(sizeof buffer, cap - text.size()));
            if (n <= 0) return n == 0;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }

private:
    std::string m_dir;
    UniqueFd m_reader;
};

bool EchoesOnce() {
    TcpClient client(kEchoPort, 0, Scaled(Millis(2000)));
    return client.Connected() && client.Echo("x", Scaled(Millis(5000))) == "x";
}

void ExpectNewClientsEchoed(int nClients) {
    int nEchoed = 0;
    for (int i = 0; i < nClients; ++i) nEchoed += EchoesOnce() ? 1 : 0;
    EXPECT_EQ(nEchoed, nClients);
}

// A reader that takes 4 KiB and then stalls; it reads on (to the end) when
// the case says so, else never again.
class StalledReaderTest : public ServerTest, public testing::WithParamInterface<bool> {};

TEST_P(StalledReaderTest, CostsLogLinesNeverEchoes) {
    const bool bReadsOn = GetParam();
    Fifo fifo;
    fifo.OpenReader();
    ServerOptions options;
    options.debugOutput = fifo.Path();
    auto& server = Launch(options);
    ASSERT_TRUE(server.Send("start\n"));
    ASSERT_TRUE(WaitUntil(EchoesOnce, StartupTimeout(), Millis(50)));

    // Short connections, each logged, until the output has dropped some.
    std::string text;
    std::optional<double> dropped;
    for (int i = 0; i < 40 && dropped.value_or(0) == 0; ++i) {
        for (int j = 0; j < 500; ++j) {
            TcpClient client;
            ASSERT_TRUE(client.Connected());
            client.Close();
        }
        fifo.Read(text, 4096);
        dropped = FetchMetric(server.StatusPort(), kDroppedMetric);
    }
    ASSERT_GT(dropped.value_or(0), 0) << "the output never dropped a message";
    ExpectNewClientsEchoed(30);

    std::atomic<bool> bEnded{false};
    std::thread reader;
    if (bReadsOn)
        reader = std::thread([&] {
            while (!fifo.Read(text)) std::this_thread::sleep_for(Millis(5));
            bEnded = true;
        });
    if (bReadsOn) {
        EXPECT_TRUE(
            WaitUntil([&] { return bEnded || text.find(kDropLineEnd) != std::string::npos; },
                      CountTimeout()));
    }
    ASSERT_TRUE(server.Send("shutdown\n"));
    const auto status = server.WaitExit(ExitTimeout());
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(status && status->code) << Describe(status);
    EXPECT_EQ(*status->code, 0);
    if (bReadsOn) {
        EXPECT_NE(text.find(kDropLineEnd), std::string::npos);
        EXPECT_TRUE(EndsWith(text, "Server Close!\n"))
            << text.substr(text.size() - std::min<std::size_t>(text.size(), 200));
        EXPECT_EQ(server.Stderr(), "");
    } else {
        EXPECT_EQ(text.size(), 4096u);
        EXPECT_TRUE(EndsWith(server.Stderr(), kExitNoteEnd)) << server.Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, StalledReaderTest, testing::Values(true, false),
                         [](const auto& info) {
                             return info.param ? "ReadsOn" : "NeverReadsAgain";
                         });

TEST_F(ServerTest, OutputThatNobodyOpensCostsNoEcho) {
    Fifo fifo;
    ServerOptions options = NoStatusPage();
    options.debugOutput = fifo.Path();
    auto& server = Launch(options);
    ASSERT_TRUE(server.Send("start\n"));
    ASSERT_TRUE(WaitUntil(EchoesOnce, StartupTimeout(), Millis(50)));
    ExpectNewClientsEchoed(30);
    ASSERT_TRUE(server.Send("shutdown\n"));
    const auto status = server.WaitExit(ExitTimeout());
    ASSERT_TRUE(status && status->code) << Describe(status);
    EXPECT_EQ(*status->code, 0);
    EXPECT_TRUE(EndsWith(server.Stderr(), kExitNoteEnd)) << server.Stderr();
}

}  // namespace
}  // namespace e2e

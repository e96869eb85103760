// GET /metrics on the status page: exact 64-bit byte totals and connection
// counts, a text that Prometheus' own checker accepts, and a real Prometheus
// that scrapes it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "echo_stream.h"
#include "metrics.h"
#include "server_fixture.h"
#include "status_page.h"
#include "tcp_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Sends known amounts of echo traffic and polls the status page until its figures equal them, or
// hands the page to promtool and to a Prometheus child process. The fixture notes the time and
// brings up a serving server before each test body, and each test that runs to its end shuts that
// server down. Figures are compared as doubles with plain equality, which is exact for whole
// numbers up to 2^53, far above the totals used here. Tests that need an outside program are
// skipped where it is not installed.
constexpr double kTenMebibytes = 10 * 1024 * 1024;

// The shell's exit status is 0 only if it can resolve the name. The name is pasted in unquoted, so
// it must be a plain word.
bool HaveCommand(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Streams `bytes` through one client, every byte checked on its way back.
::testing::AssertionResult EchoThroughOneClient(std::size_t bytes) {
    StreamPlan plan;
    plan.totalBytes = bytes;
    const auto results = RunEchoStreams({plan}, Scaled(Millis(60000)));
    if (results.size() == 1 && results[0].Ok()) return ::testing::AssertionSuccess();
    // With no result at all, at(0) throws, where [0] would be undefined behaviour.
    return ::testing::AssertionFailure() << Summary(results.at(0));
}

// Polls, because a counter may be updated slightly after the client has its bytes back. A failed
// fetch gives an empty optional, which equals no number, so it is simply tried again until the
// timeout.
bool MetricReads(std::uint16_t port, const std::string& name, double expected) {
    return WaitUntil([&] { return FetchMetric(port, name) == expected; }, CountTimeout(),
                     Millis(50));
}

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "iocp-echo-metrics-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so afterwards pattern is the real
        // path. On failure the path stays empty and the destructor removes nothing.
        m_path = ::mkdtemp(pattern.data()) ? pattern : "";
    }
    ~TempDir() {
        // Selects the overload that reports errors through the code instead of throwing, since an
        // exception leaving a destructor would end the test program.
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Debian's prometheus scraping one target every second, with its storage and
// log in a folder of its own and its web API on a free loopback port.
class PrometheusProcess {
public:
    PrometheusProcess(std::uint16_t targetPort) : m_port(PickFreeLoopbackPort()) {
        const std::string config = m_dir.Path() + "/prometheus.yml";
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                              << "scrape_configs:\n  - job_name: iocp-echo\n"
                              << "    static_configs:\n      - targets: ['127.0.0.1:" << targetPort
                              << "']\n";
        // Built before the fork, so the child has only to redirect its output and exec. The argv
        // pointers refer to these strings, which must live until then.
        const std::string args[] = {"prometheus", "--config.file=" + config,
                                    "--storage.tsdb.path=" + m_dir.Path() + "/data",
                                    "--web.listen-address=127.0.0.1:" + std::to_string(m_port)};
        const std::string log = m_dir.Path() + "/prometheus.log";
        m_pid = ::fork();
        // The child never leaves this block: exec replaces it, or _exit ends it with 127.
        // Returning would run the test a second time, and a normal exit could flush output buffers
        // copied from the parent.
        if (m_pid == 0) {
            std::freopen(log.c_str(), "w", stdout);
            std::freopen(log.c_str(), "w", stderr);
            char* argv[] = {const_cast<char*>(args[0].c_str()), const_cast<char*>(args[1].c_str()),
                            const_cast<char*>(args[2].c_str()), const_cast<char*>(args[3].c_str()),
                            nullptr};
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
    }
    ~PrometheusProcess() {
        // After a failed fork m_pid is -1, and kill(-1) would signal every process this user may
        // signal.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, which
        // also reaps it. Only a child that outlasts the wait is killed and then waited for without
        // a limit.
        const bool ended = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                     Scaled(Millis(10000)));
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }

    // The value of the newest sample of `metric` that a query returns.
    std::optional<double> Query(const std::string& metric) const {
        const auto body = HttpGet(m_port, "/api/v1/query?query=" + metric);
        if (!body) return std::nullopt;
        // {"data": {"result": [{"value": [time, "value"]}]}}
        const auto reply = nlohmann::json::parse(*body, nullptr, false);
        // Parsing without exceptions yields a discarded value for bad JSON, which is not an
        // object. That case and a missing key both end as an empty array, rejected by the size
        // check below.
        const auto result = reply.is_object() ? reply.value("data", nlohmann::json::object())
                                                    .value("result", nlohmann::json::array())
                                              : nlohmann::json::array();
        // One target gives one series per metric; before the first successful scrape there is
        // none, and the caller asks again.
        if (result.size() != 1 || !result[0].is_object()) return std::nullopt;
        const auto value = result[0].value("value", nlohmann::json::array());
        if (value.size() != 2 || !value[1].is_string()) return std::nullopt;
        // Prometheus sends sample values as strings, so "1048576" is converted to 1048576.0 here.
        return std::strtod(value[1].get<std::string>().c_str(), nullptr);
    }

    std::string Log() const {
        std::ifstream in(m_dir.Path() + "/prometheus.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // Members are destroyed after the destructor's body, so the folder is removed only once the
    // process writing to it has gone.
    TempDir m_dir;
    std::uint16_t m_port;
    pid_t m_pid = -1;
};

class MetricsTest : public ServingTest {
protected:
    void SetUp() override {
        // Taken before the base class launches the server, so it is a lower bound for the
        // process's start time.
        m_launchedAt = UnixSeconds();
        ServingTest::SetUp();
    }
    std::uint16_t Page() { return Server().StatusPort(); }
    static double UnixSeconds() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    double m_launchedAt = 0;
};

// The idle client stays open and sends nothing: it raises the connection counts without adding to
// the byte totals.
TEST_F(MetricsTest, TenMebibytesThroughOneClientReadExactlyAndTheClientIsCountedInAndOut) {
    TcpClient idle;
    ASSERT_TRUE(idle.Connected());
    EXPECT_TRUE(MetricReads(Page(), "iocp_echo_connections", 1));

    ASSERT_TRUE(EchoThroughOneClient(static_cast<std::size_t>(kTenMebibytes)));
    // Every byte is echoed, so both totals must reach 10 * 1024 * 1024 = 10485760.
    EXPECT_TRUE(MetricReads(Page(), "iocp_echo_received_bytes_total", kTenMebibytes))
        << FetchMetric(Page(), "iocp_echo_received_bytes_total").value_or(-1);
    EXPECT_TRUE(MetricReads(Page(), "iocp_echo_sent_bytes_total", kTenMebibytes))
        << FetchMetric(Page(), "iocp_echo_sent_bytes_total").value_or(-1);
    // Read once without polling, as both connections have been accepted by now: the idle client
    // and the streaming one.
    EXPECT_EQ(FetchMetric(Page(), "iocp_echo_connections_accepted_total"), 2);
    EXPECT_EQ(FetchMetric(Page(), "iocp_echo_connections_refused_total"), 0);
    EXPECT_EQ(FetchMetric(Page(), "iocp_echo_debug_messages_dropped_total"), 0);

    CloseAndWait(idle, Server());
    EXPECT_TRUE(MetricReads(Page(), "iocp_echo_connections", 0));
    ShutdownCleanly();
}

// The kernel counts a process's start in clock ticks (10 ms) since boot.
TEST_F(MetricsTest, StartTimeIsTheClockWhenTheProcessStarted) {
    const auto started = FetchMetric(Page(), "process_start_time_seconds");
    ASSERT_TRUE(started);
    // A start rounded down to a whole tick can read a little earlier than the clock did; 0.05 s
    // allows five ticks.
    EXPECT_GE(*started, m_launchedAt - 0.05);
    EXPECT_LE(*started, UnixSeconds());
    ShutdownCleanly();
}

TEST_F(MetricsTest, PromtoolFindsNothingToFault) {
    if (!HaveCommand("promtool")) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    ExpectEchoes(Server(), "a line to count\n");
    const auto body = HttpGet(Page(), "/metrics");
    ASSERT_TRUE(body);
    // A missing metric counts as 0 and so fails the same check as one that reads zero.
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                             "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                             "process_start_time_seconds"})
        EXPECT_GT(MetricIn(*body, name).value_or(0), 0) << name;
    TempDir dir;
    const std::string file = dir.Path() + "/metrics.txt";
    std::ofstream(file) << *body;
    // Standard error joins the pipe, so complaints on either stream end up in output.
    const std::string command = "promtool check metrics < " + file + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // Any text fails the test, even when the exit status is 0.
    EXPECT_EQ(output, "") << *body;
    ShutdownCleanly();
}

TEST_F(MetricsTest, PrometheusScrapesTheTotalsTheClientEchoed) {
    if (!HaveCommand("prometheus")) GTEST_SKIP() << "Debian's prometheus is not installed";
    constexpr std::size_t kBytes = 1 << 20;
    // Finished before Prometheus starts, so the totals no longer change and even the first scrape
    // can find the final 1048576.
    ASSERT_TRUE(EchoThroughOneClient(kBytes));
    PrometheusProcess prometheus(Page());
    for (const char* metric : {"iocp_echo_received_bytes_total", "iocp_echo_sent_bytes_total"}) {
        std::optional<double> value;
        // The assignment keeps the last answer for the failure message. The long limit covers
        // Prometheus' own start-up as well as its first scrape.
        EXPECT_TRUE(WaitUntil([&] { return (value = prometheus.Query(metric)) == kBytes; },
                              Scaled(Millis(60000)), Millis(250)))
            << metric << " read " << value.value_or(-1) << "\n"
            << prometheus.Log();
    }
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

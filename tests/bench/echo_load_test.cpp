// echo-load must fail on every kind of broken echo and pass a correct server;
// otherwise its benchmark figures would count wrong echoes as work done.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/io_uring.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "fault_server.h"

namespace {

struct load_result {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

load_result run_echo_load(uint16_t port, const std::string& args) {
    const std::string command =
        std::string(ECHO_LOAD_PATH) + " --port " + std::to_string(port) + " " + args + " 2>&1";
    load_result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Several messages per connection pass the fault offset of fault_server; at
// depth 1 each read of the server holds bytes of one message only, so the
// fault strikes at the start of message 3 of every connection. A stream of
// 1000-byte writes meets it at the same offset, in its stretch 3.
struct load_mode {
    const char* pszName;
    const char* pszArgs;
    bool bTimeLimited;  // runs for --seconds whatever happens, rather than to a count
    const char* pszFaithful;  // a line a faithful echo gives
};

const load_mode kMessages{"Messages", "--connections 4 --size 1000 --depth 1 --messages 200",
                          false, "messages: 200 msg\n"};
const load_mode kStream{"Stream",
                        "--mode stream --connections 4 --size 1000 --seconds 1 --warmup 0.2",
                        true, "bandwidth: "};

struct fault_case {
    const char* pszName;
    echo_fault fault;
    const char* pszLimit;     // --seconds: the run ends by itself at the latest then
    const char* pszReported;  // the fault as echo-load names it; empty: no fault
    // The same for a stream, where it differs: a server that closes with the
    // stream's bytes unread resets it, and one that falls silent reads whole
    // stretches past the fault offset before it does.
    const char* pszStreamReported = nullptr;
};

void PrintTo(const fault_case& c, std::ostream* pOut) { *pOut << c.pszName; }
void PrintTo(const load_mode& m, std::ostream* pOut) { *pOut << m.pszName; }

class EchoLoadVerifies : public testing::TestWithParam<std::tuple<load_mode, fault_case>> {};

TEST_P(EchoLoadVerifies, ExitCodeAndReportFollowTheEcho) {
    const load_mode& m = std::get<0>(GetParam());
    const fault_case& c = std::get<1>(GetParam());
    fault_server server(c.fault);
    const std::string args =
        std::string(m.pszArgs) + (m.bTimeLimited ? "" : std::string(" --seconds ") + c.pszLimit);
    const load_result r = run_echo_load(server.port(), args);
    if (*c.pszReported == '\0') {
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find(m.pszFaithful), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("errors: 0 count\n"), std::string::npos) << r.output;
    } else {
        EXPECT_EQ(r.exitCode, 1) << r.output;
        const char* pszReported =
            m.bTimeLimited && c.pszStreamReported != nullptr ? c.pszStreamReported : c.pszReported;
        EXPECT_NE(r.output.find(pszReported), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("errors: 4 count\n"), std::string::npos) << r.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EchoLoadVerifies,
    testing::Combine(
        testing::Values(kMessages, kStream),
        testing::Values(fault_case{"Faithful", echo_fault::none, "60", ""},
                        fault_case{"FlippedByte", echo_fault::flip_byte, "60",
                                   "wrong byte: message 3"},
                        fault_case{"DroppedByte", echo_fault::drop_byte, "60",
                                   "wrong byte: message 3"},
                        fault_case{"ClosedEarly", echo_fault::close, "60",
                                   "closed early: after 3 echoes", "reset"},
                        fault_case{"Reset", echo_fault::reset, "60", "reset"},
                        fault_case{"FallsSilent", echo_fault::silent, "1",
                                   "unfinished: 3 echoes", "unfinished: "})),
    [](const testing::TestParamInfo<std::tuple<load_mode, fault_case>>& info) {
        return std::string(std::get<0>(info.param).pszName) + "_" +
               std::get<1>(info.param).pszName;
    });

// A connection that had its echoes stays open until every one had its, and
// the hold longer: a server behind it is seen holding all of them at once.
// The hold is not part of the measured time.
TEST(EchoLoadHold, ConnectionsDoneWithTheirEchoesStayOpenThroughTheHold) {
    fault_server server(echo_fault::none);
    load_result r;
    std::thread load([&] {
        r = run_echo_load(server.port(),
                          "--connections 4 --size 1000 --depth 1 --messages 200 "
                          "--hold-seconds 3 --seconds 60");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.echoed_bytes() < 200 * 1000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A client that closed when it was done would be gone long before this.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.open_clients(), 4);
    load.join();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("messages: 200 msg\n"), std::string::npos) << r.output;
    const size_t at = r.output.find("throughput: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_GT(std::stod(r.output.substr(at + 12)), 200 / 3.0) << r.output;
}

// A reference server, as a child process ended with SIGTERM.
class reference_server_process {
public:
    reference_server_process(const char* pszPath, uint16_t port) {
        const std::string portText = std::to_string(port);
        char* argv[] = {const_cast<char*>(pszPath),
                        const_cast<char*>("--port"),
                        const_cast<char*>(portText.c_str()),
                        const_cast<char*>("--threads"),
                        const_cast<char*>("2"),
                        nullptr};
        if (posix_spawn(&m_pid, pszPath, nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~reference_server_process() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool bOk = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return bOk;
}

// A kernel or a container may refuse io_uring (seccomp, io_uring_disabled).
bool io_uring_available() {
    io_uring_params params{};
    const long fd = syscall(__NR_io_uring_setup, 1, &params);
    if (fd < 0) return false;
    close(int(fd));
    return true;
}

struct reference_server {
    const char* pszName;
    const char* pszPath;
    bool (*available)();
};

void PrintTo(const reference_server& s, std::ostream* pOut) { *pOut << s.pszName; }

class EchoLoadAgainstReference : public testing::TestWithParam<reference_server> {};

// Pipelined messages larger than one read and more in flight than a socket
// buffer holds: short reads and short writes on both sides.
TEST_P(EchoLoadAgainstReference, PipelinedLargeMessagesComeBackVerified) {
    const reference_server& s = GetParam();
    if (!s.available()) GTEST_SKIP() << s.pszName << " cannot run here";
    const uint16_t port = free_port();
    reference_server_process server(s.pszPath, port);
    ASSERT_TRUE(server.started());
    for (int i = 0; i < 1000 && !accepts(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const load_result r =
        run_echo_load(port, "--connections 8 --size 70000 --depth 8 --messages 400 --seconds 60");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("messages: 400 msg\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("errors: 0 count\n"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, EchoLoadAgainstReference,
    testing::Values(reference_server{"EpollEcho", EPOLL_ECHO_PATH, [] { return true; }},
                    reference_server{"UringEcho", URING_ECHO_PATH, io_uring_available},
                    reference_server{"PortEcho", PORT_ECHO_PATH, [] { return true; }}),
    [](const testing::TestParamInfo<reference_server>& info) { return info.param.pszName; });

}  // namespace

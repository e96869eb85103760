// Where a system-call filter refuses io_uring (as container runtimes' default
// profiles do, any one of its three calls, with EPERM or ENOSYS), a port whose
// backend nobody asked for runs on epoll and the debug output says so once,
// naming the call refused; asked for io_uring, the start fails clearly and
// nothing says ready. The filter is refuse-syscall's, around the program.

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "io_uring_allowed.h"
#include "metrics.h"
#include "notify_receiver.h"
#include "server_fixture.h"
#include "status_page.h"

namespace e2e {
namespace {

struct Refusal {
    const char* pszCall;
    int nErr;
};

std::string NameOf(const Refusal& r) {
    return std::string(r.pszCall) + (r.nErr == EPERM ? "_EPERM" : "_ENOSYS");
}

void PrintTo(const Refusal& r, std::ostream* out) { *out << NameOf(r); }

class Refused : public ServerTest, public ::testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override {
        if (!KernelAllowsIoUring()) GTEST_SKIP() << "the kernel refuses io_uring here";
    }

    // The program under the filter: refuse-syscall is the binary the fixture
    // runs, and the program its argument.
    ServerProcess& LaunchRefused(ServerOptions options) {
        const char* pszOwn = std::getenv("IOCP_ECHO_BINARY");
        const std::string program = pszOwn ? pszOwn : IOCP_ECHO_BINARY;
        options.arguments = {GetParam().pszCall, std::to_string(GetParam().nErr), program};
        ::setenv("IOCP_ECHO_BINARY", REFUSE_SYSCALL, 1);
        auto& server = Launch(options);
        if (pszOwn) {
            ::setenv("IOCP_ECHO_BINARY", program.c_str(), 1);
        } else {
            ::unsetenv("IOCP_ECHO_BINARY");
        }
        return server;
    }

    std::string Why() const {
        return std::string(GetParam().pszCall) + ": " + std::strerror(GetParam().nErr);
    }
};

TEST_P(Refused, UnaskedRunsOnEpollAndSaysSoOnce) {
    ServerOptions options = NoStatusPage();
    options.portBackend = "";
    auto& server = LaunchRefused(options);
    StartServing();
    ExpectEchoes(server, "served on epoll");
    ShutdownCleanly();
    const std::string log = server.Log().ReadAll();
    EXPECT_EQ(
        CountOccurrences(log, "Completion port backend: epoll (io_uring refused: " + Why() + ")\n"),
        1u)
        << log;
    EXPECT_EQ(CountOccurrences(log, kBackendNotice), 1u) << log;
}

TEST_P(Refused, AskedForFailsTheStartAndIsNeverReady) {
    NotifyReceiver notify;
    ASSERT_TRUE(notify.Bound());
    ServerOptions options;
    options.portBackend = "io_uring";
    auto& server = LaunchRefused(options);
    ASSERT_TRUE(WaitUntil([&] { return HttpFetch(server.StatusPort(), "/readyz").has_value(); },
                          StartupTimeout()));
    ASSERT_TRUE(server.Send("start\n"));
    ASSERT_TRUE(server.Log().WaitFor("Create IO Completion Port Error: 50\n", StartupTimeout()))
        << server.Log().ReadAll();
    EXPECT_EQ(CountOccurrences(
                  server.Log().ReadAll(),
                  "Completion Port Backend Error: the kernel refuses io_uring (" + Why() + ")\n"),
              1u)
        << server.Log().ReadAll();
    EXPECT_EQ(notify.Next(StartupTimeout()),
              "STATUS=Start Failed: CreateIoCompletionPort, error 50\nERRNO=" +
                  std::to_string(EOPNOTSUPP));
    const auto reply = HttpFetch(server.StatusPort(), "/readyz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(FetchMetric(server.StatusPort(), "iocp_echo_listening"), 0);
    ShutdownCleanly();
}

INSTANTIATE_TEST_SUITE_P(
    Filter, Refused,
    ::testing::Values(Refusal{"io_uring_setup", EPERM}, Refusal{"io_uring_setup", ENOSYS},
                      Refusal{"io_uring_enter", EPERM}, Refusal{"io_uring_enter", ENOSYS},
                      Refusal{"io_uring_register", EPERM}, Refusal{"io_uring_register", ENOSYS}),
    [](const auto& info) { return NameOf(info.param); });

}  // namespace
}  // namespace e2e

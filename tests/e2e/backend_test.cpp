// The completion port's backend: IOCP_ECHO_PORT_BACKEND chooses it, the debug
// output says once which one runs, and a name the layer does not know (or a
// ring the kernel refuses) fails the start instead of falling back.

#include "../../pal/src/net/port/uring_mapping.h"
#include "server_fixture.h"

namespace e2e {
namespace {

// A ring set up the one way the layer sets its own up (header only).
bool KernelAllowsIoUring() {
    io_uring_params params{};
    pal::net::uring_mapping ring;
    return ring.open(2, params) == 0;
}

struct BackendCase {
    const char* pszName;
    const char* pszAsked;
    // The whole log, the layer's notice included, once start-up is done; null:
    // the server's start-up log, beside the notice of the probe's choice.
    const char* pszLog;
    bool bServes;
};

void PrintTo(const BackendCase& c, std::ostream* out) { *out << c.pszName; }

class Backend : public ServerTest, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(Backend, IsSaidOnceAndServesOrFailsTheStart) {
    const BackendCase& c = GetParam();
    if (std::string(c.pszAsked) == "io_uring" && !KernelAllowsIoUring()) {
        GTEST_SKIP() << "the kernel refuses io_uring here";
    }
    ServerOptions options = NoStatusPage();
    options.portBackend = c.pszAsked;
    auto& server = Launch(options);
    ASSERT_TRUE(server.Send("start\n"));
    const std::string expected = c.pszLog ? c.pszLog : kStartupLog;
    const std::string last = expected.substr(expected.rfind('\n', expected.size() - 2) + 1);
    ASSERT_TRUE(server.Log().WaitFor(last, StartupTimeout())) << server.Log().ReadAll();
    if (c.pszLog) {
        EXPECT_EQ(server.Log().ReadAll(), expected);
    } else {
        EXPECT_EQ(server.Log().Read(), expected);
        EXPECT_EQ(server.Log().ReadAll().find("(IOCP_ECHO_PORT_BACKEND)"), std::string::npos)
            << server.Log().ReadAll();
    }
    if (c.bServes) ExpectEchoes(server, "through " + std::string(c.pszAsked));
    ShutdownCleanly();
    EXPECT_EQ(CountOccurrences(server.Log().ReadAll(), kBackendNotice), c.bServes ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Asked, Backend,
    ::testing::Values(
        BackendCase{"epoll", "epoll",
                    "\nSocket Initiation Success\n"
                    "Completion port backend: epoll (IOCP_ECHO_PORT_BACKEND)\n"
                    "IOCP Initiation Success\nMemory Pool Create Success\nAccept Process Start\n",
                    true},
        BackendCase{"io_uring", "io_uring",
                    "\nSocket Initiation Success\n"
                    "Completion port backend: io_uring (IOCP_ECHO_PORT_BACKEND)\n"
                    "IOCP Initiation Success\nMemory Pool Create Success\nAccept Process Start\n",
                    true},
        // Empty, as IOCP_ECHO_DEBUG_OUTPUT: the probe's choice.
        BackendCase{"empty", "", nullptr, true},
        // ERROR_INVALID_PARAMETER; the listener stays open until shutdown, as
        // after any failed port.
        BackendCase{"unknown", "kqueue",
                    "\nSocket Initiation Success\n"
                    "Completion Port Backend Error: IOCP_ECHO_PORT_BACKEND must be epoll or "
                    "io_uring, not \"kqueue\"\n"
                    "Create IO Completion Port Error: 87\n",
                    false}),
    [](const auto& info) { return std::string(info.param.pszName); });

}  // namespace
}  // namespace e2e

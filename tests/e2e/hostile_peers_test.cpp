// The status page under hostile peers (bench/status's hostile-peers): peers
// that trickle a request that never ends, or say nothing and are re-opened as
// fast as the page closes them, more of them than the page keeps. Ordinary
// requests are answered all the same, and the echo port is untouched.
#include <cstdio>
#include <sstream>

#include "server_fixture.h"
#include "status_page.h"
#include "tcp_client.h"

namespace e2e {
namespace {

struct HostileCase {
    const char* name;
    const char* mode;
    int peers;
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.name; }

// Runs hostile-peers against the page; its output.
std::string RunHostilePeers(std::uint16_t port, const HostileCase& c, int nRequests) {
    const std::string command = std::string(HOSTILE_PEERS) + " --port " + std::to_string(port) +
                                " --mode " + c.mode + " --peers " + std::to_string(c.peers) +
                                " --requests " + std::to_string(nRequests) + " --seconds 5" +
                                " --deadline-ms " + std::to_string(Scaled(Millis(5000)).count());
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
    ::pclose(pipe);
    return output;
}

long Figure(const std::string& output, const std::string& name) {
    const auto pos = output.find(name + ": ");
    return pos == std::string::npos ? -1 : std::stol(output.substr(pos + name.size() + 2));
}

class HostilePeersTest : public ServerTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePeersTest, OrdinaryRequestsAreAnsweredAndTheEchoGoesOn) {
    constexpr int kRequests = 20;
    auto& server = Launch();
    StartServing();
    TcpClient echo;
    ASSERT_TRUE(echo.Connected());
    const std::string output = RunHostilePeers(server.StatusPort(), GetParam(), kRequests);
    EXPECT_GE(Figure(output, "answered_within_deadline"), kRequests * 9 / 10) << output;
    EXPECT_GT(Figure(output, "peer_connections_opened"), GetParam().peers) << output;
    EXPECT_EQ(echo.Echo("still here"), "still here");
    ShutdownCleanly();
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeersTest,
                         testing::Values(HostileCase{"Trickling250", "trickle", 250},
                                         HostileCase{"Silent210Reopened", "silent", 210}),
                         [](const auto& info) { return std::string(info.param.name); });

// The status line of the page's reply to `request`, read until the page
// closes the connection.
std::string StatusLineOf(std::uint16_t port, const std::string& request) {
    TcpClient client(port);
    if (!client.Connected()) return "no connection";
    client.SendAll(request);  // the page may answer before it has read it all
    std::string reply;
    while (client.WaitEvent(Scaled(Millis(5000)), &reply) == PeerEvent::kData) {
    }
    return reply.substr(0, reply.find("\r\n"));
}

TEST_F(ServerTest, OversizedRequestsAreRefusedAtOnce) {
    auto& server = Launch();
    ASSERT_TRUE(
        WaitUntil([&] { return HttpGet(server.StatusPort(), "/").has_value(); }, StartupTimeout()));
    const std::string big(40000, 'a');
    EXPECT_EQ(StatusLineOf(server.StatusPort(), "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 414 URI Too Long");
    EXPECT_EQ(StatusLineOf(server.StatusPort(),
                           "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"),
              "HTTP/1.1 431 Request Header Fields Too Large");
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

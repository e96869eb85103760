// The status page over HTTP: the JSON state of the dialog, read-only routes,
// escaped debug output, and what happens when the address is taken.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../server/wait.h"
#include "recorder.h"
#include "resource.h"

namespace {

// A listening socket on a free loopback port; with SO_REUSEPORT a server that
// also asked for it could share the port.
class PortHolder {
public:
    PortHolder() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int nYes = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof nYes);
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &nYes, sizeof nYes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_fd, 4);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_nPort = ntohs(addr.sin_port);
    }
    ~PortHolder() { close(m_fd); }
    int Port() const { return m_nPort; }

private:
    int m_fd = -1;
    int m_nPort = 0;
};

// The page of this process: a free port chosen before main, so before any
// test of this program makes the first window.
int ChoosePagePort() {
    const int nPort = PortHolder().Port();  // released at once, free for the page
    setenv("IOCP_ECHO_STATUS_ADDR", ("127.0.0.1:" + std::to_string(nPort)).c_str(), 1);
    return nPort;
}
const int g_nPagePort = ChoosePagePort();
int PagePort() { return g_nPagePort; }

// Connections to the page that send nothing, or a request without its end.
class HeldConnections {
public:
    HeldConnections(int nCount, const char* pszSend) {
        for (int i = 0; i < nCount; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(PagePort()));
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            send(fd, pszSend, std::strlen(pszSend), MSG_NOSIGNAL);
            m_fds.push_back(fd);
        }
    }
    ~HeldConnections() {
        for (int fd : m_fds) close(fd);
    }
    // How many the server has closed (end of stream or reset) by the time
    // `timeout` has passed or all of them are closed.
    std::size_t ClosedWithin(std::chrono::milliseconds timeout) {
        const std::vector<bool> closed = WhichClosedWithin(timeout);
        return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true));
    }
    // The same, connection by connection in the order they were opened.
    std::vector<bool> WhichClosedWithin(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<bool> closed(m_fds.size());
        std::size_t nClosed = 0;
        while (nClosed < m_fds.size() && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> pfds;
            for (int fd : m_fds) pfds.push_back({fd, POLLIN, 0});
            poll(pfds.data(), pfds.size(), 50);
            for (std::size_t i = 0; i < pfds.size(); ++i) {
                char c;
                if (closed[i] || !pfds[i].revents || recv(m_fds[i], &c, 1, MSG_DONTWAIT) > 0)
                    continue;
                closed[i] = true;
                ++nClosed;
            }
        }
        return closed;
    }

private:
    std::vector<int> m_fds;
};

class StatusPageTest : public ::testing::Test {
protected:
    // The first window of the process starts the page.
    static void SetUpTestSuite() { DestroyWindow(CreateStatusDialog()); }
    void SetUp() override {
        m_client.set_connection_timeout(5);
        m_client.set_read_timeout(5);
    }
    std::string Get(const std::string& path) {
        auto res = m_client.Get(path.c_str());
        if (!res) return "no answer";
        EXPECT_EQ(res->status, 200) << path;
        return res->body;
    }

    httplib::Client m_client{"127.0.0.1", PagePort()};
};

// Dialog 101 as the page must report it, in template order, in dialog units.
const char* const k_szControls[] = {
    R"({"id":-1,"class":"Static","text":"Average BPS Sent:","x":21,"y":24,"width":67,"height":12,"disabled":false})",
    R"({"id":-1,"class":"Static","text":"Average BPS Read:","x":21,"y":42,"width":67,"height":12,"disabled":false})",
    R"({"id":-1,"class":"Static","text":"Current BPS Sent:","x":21,"y":60,"width":67,"height":12,"disabled":false})",
    R"({"id":-1,"class":"Static","text":"Current BPS Read:","x":21,"y":78,"width":67,"height":12,"disabled":false})",
    R"({"id":1001,"class":"Edit","text":"","x":93,"y":20,"width":110,"height":14,"disabled":true})",
    R"({"id":1002,"class":"Edit","text":"","x":93,"y":38,"width":110,"height":14,"disabled":true})",
    R"({"id":1003,"class":"Edit","text":"","x":93,"y":58,"width":110,"height":14,"disabled":true})",
    R"({"id":1004,"class":"Edit","text":"","x":93,"y":76,"width":110,"height":14,"disabled":true})",
    R"({"id":-1,"class":"Static","text":"Current Connection:","x":21,"y":97,"width":65,"height":8,"disabled":false})",
    R"({"id":1005,"class":"Edit","text":"3000000000","x":93,"y":95,"width":110,"height":14,"disabled":true})",
};

TEST_F(StatusPageTest, DialogStateIsTheTemplateWithTheCurrentTexts) {
    EXPECT_NE(Get("/api/dialog").find(R"("window":false)"), std::string::npos);

    DialogThread dialog;
    dialog.Run([&] {
        ShowWindow(dialog.Window(), SW_SHOW);
        SetDlgItemInt(dialog.Window(), IDC_CONNECTION, 3000000000u, FALSE);
    });
    const std::string body = Get("/api/dialog");
    EXPECT_NE(body.find(R"({"window":true,"caption":"현재 전송 상태","width":221,"height":126,)"
                        R"("visible":true,"controls":[)"),
              std::string::npos)
        << body;
    std::size_t pos = 0;
    for (const char* pszControl : k_szControls) {
        const std::size_t found = body.find(pszControl, pos);
        ASSERT_NE(found, std::string::npos) << pszControl << "\nnot after " << pos << " in\n"
                                            << body;
        pos = found + 1;
    }

    dialog.Run([&] { ShowWindow(dialog.Window(), SW_HIDE); });
    EXPECT_NE(Get("/api/dialog").find(R"("visible":false)"), std::string::npos);
}

TEST_F(StatusPageTest, PageIsServedAndNoRequestChangesAnything) {
    EXPECT_NE(Get("/").find("<!DOCTYPE html>"), std::string::npos);
    DialogThread dialog;
    dialog.Run([&] { SetDlgItemInt(dialog.Window(), IDC_AVG_SEND_BPS, 42, FALSE); });
    const std::string before = Get("/api/dialog");

    const std::string form = R"({"caption":"x","controls":[{"id":1001,"text":"0"}]})";
    for (const char* pszPath : {"/", "/api/dialog", "/api/dialog/1001"}) {
        SCOPED_TRACE(pszPath);
        auto post = m_client.Post(pszPath, form, "application/json");
        auto put = m_client.Put(pszPath, form, "application/json");
        auto del = m_client.Delete(pszPath);
        ASSERT_TRUE(post && put && del);
        EXPECT_GE(post->status, 400);
        EXPECT_GE(put->status, 400);
        EXPECT_GE(del->status, 400);
    }
    auto missing = m_client.Get("/api/dialog/1001");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(Get("/api/dialog"), before);
}

TEST_F(StatusPageTest, DebugOutputIsEscapedSoNoReaderTakesItForMarkup) {
    OutputDebugStringA("client said <script>alert(\"x\")</script> & left\n");
    const std::string body = Get("/api/dialog");
    EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
    EXPECT_NE(
        body.find(R"(client said \u003cscript\u003ealert(\"x\")\u003c/script\u003e \u0026 left\n)"),
        std::string::npos)
        << body;
}

// Neither kind of held connection may keep the page from others, and the
// server closes both kinds after its short inactivity timeout (2 s).
TEST_F(StatusPageTest, IdleAndUnfinishedConnectionsNeitherBlockThePageNorStayOpen) {
    HeldConnections idle(100, "");
    HeldConnections unfinished(50, "GET /api/dialog HTTP/1.1\r\nHost: page\r\n");
    EXPECT_NE(Get("/api/dialog").find(R"("window":)"), std::string::npos);
    EXPECT_NE(Get("/").find("<!DOCTYPE html>"), std::string::npos);
    EXPECT_EQ(idle.ClosedWithin(std::chrono::seconds(10)), 100u);
    EXPECT_EQ(unfinished.ClosedWithin(std::chrono::seconds(10)), 50u);
}

// The page keeps 200 connections: each new one beyond them takes the place of
// the oldest, so the oldest held ones are closed at once, and a request on a
// new connection is served.
TEST_F(StatusPageTest, ConnectionsBeyondTheCapCloseTheOldest) {
    m_client.stop();  // this fixture's own connection does not count
    HeldConnections held(250, "");
    const std::vector<bool> closed = held.WhichClosedWithin(std::chrono::milliseconds(500));
    EXPECT_EQ(std::count(closed.begin(), closed.begin() + 50, true), 50);
    EXPECT_EQ(std::count(closed.begin() + 50, closed.end(), true), 0);
    EXPECT_NE(Get("/").find("<!DOCTYPE html>"), std::string::npos);
    EXPECT_TRUE(held.WhichClosedWithin(std::chrono::milliseconds(500))[50]);
}

// What user32_probe prints with the page at `addr`; `nExit` its exit status.
std::string RunProbe(const std::string& addr, int& nExit) {
    const std::string command = "IOCP_ECHO_STATUS_ADDR='" + addr + "' " USER32_PROBE;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    nExit = pclose(pipe);
    return output;
}

TEST(StatusPageAddress, ATakenOrBadAddressIsReportedAndTheWindowStillComes) {
    PortHolder taken;
    const std::string addr = "127.0.0.1:" + std::to_string(taken.Port());
    const struct {
        std::string env;
        std::string line;
    } cases[] = {
        {addr, "Status Page Failed: cannot serve http://" + addr + "/: Address already in use\n"},
        {"localhost",
         "Status Page Failed: IOCP_ECHO_STATUS_ADDR \"localhost\" is not host:port or off"},
        {"[::1:15001",
         "Status Page Failed: IOCP_ECHO_STATUS_ADDR \"[::1:15001\" is not host:port or off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        int nExit = -1;
        const std::string output = RunProbe(c.env, nExit);
        EXPECT_EQ(nExit, 0);
        EXPECT_EQ(output.rfind("window yes\n", 0), 0u) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
    }
}

// IPv6 hosts are written in brackets in addresses and URLs; the bare form
// (the last colon ends the host) is served too.
TEST(StatusPageAddress, AnIPv6HostIsServedInBracketsOrBare) {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof addr;
    const bool bHaveIpv6 = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    close(fd);  // its port is free again for the page
    if (!bHaveIpv6) GTEST_SKIP() << "no IPv6 loopback here";
    const std::string port = std::to_string(ntohs(addr.sin6_port));
    for (const std::string& env : {"[::1]:" + port, "::1:" + port}) {
        SCOPED_TRACE(env);
        int nExit = -1;
        const std::string output = RunProbe(env, nExit);
        EXPECT_EQ(nExit, 0);
        EXPECT_EQ(output, "window yes\n");
    }
}

}  // namespace

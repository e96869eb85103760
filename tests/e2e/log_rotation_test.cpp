// The debug output rotated by renaming and SIGUSR1 while clients come and go:
// every message lands whole in exactly one of the files, and the program
// serves on after each signal.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "tcp_client.h"

namespace e2e {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(ServerTest, RotatedDebugOutputLosesAndRepeatsNoMessage) {
    constexpr int kRotations = 3;
    constexpr int kClientsPerFile = 100;
    auto& server = Launch(NoStatusPage());
    StartServing();

    // Clients connect, echo and leave one after another until told to stop.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::uint16_t> ports;
    std::thread clients([&] {
        while (!stop.load()) {
            TcpClient client;
            if (!client.Connected() || client.Echo("x") != "x") break;
            ports.push_back(client.LocalPort());
            served.fetch_add(1);
        }
    });
    std::vector<std::string> files;
    for (int i = 1; i <= kRotations + 1; ++i) {
        const int until = served.load() + kClientsPerFile;
        EXPECT_TRUE(WaitUntil([&] { return served.load() >= until; }, CountTimeout(), Millis(5)));
        if (i > kRotations) break;
        files.push_back(server.Log().Path() + "." + std::to_string(i));
        ASSERT_EQ(std::rename(server.Log().Path().c_str(), files.back().c_str()), 0);
        ASSERT_TRUE(server.Signal(SIGUSR1));
    }
    stop = true;
    clients.join();
    ASSERT_GE(ports.size(), static_cast<std::size_t>((kRotations + 1) * kClientsPerFile));
    ShutdownCleanly();  // the file at the path now holds the last word
    files.push_back(server.Log().Path());

    std::string all;
    for (const std::string& path : files) {
        const std::string text = ReadFile(path);
        EXPECT_NE(text.find(") Connected\n"), std::string::npos) << path << " got no client";
        EXPECT_TRUE(EndsWith(text, "\n")) << path << " ends inside a message";
        all += text;
    }
    std::map<std::uint16_t, int> nTimesEachSeen;  // no port repeats in so few connections
    for (std::uint16_t port : ports) nTimesEachSeen[port] = 0;
    ASSERT_EQ(nTimesEachSeen.size(), ports.size());
    for (std::uint16_t port : ports)
        nTimesEachSeen[port] = CountOccurrences(all, ConnectedLine(port));
    for (const auto& [port, nTimes] : nTimesEachSeen) EXPECT_EQ(nTimes, 1) << "port " << port;
    EXPECT_EQ(CountOccurrences(all, ") Connected\n"), ports.size());
    EXPECT_EQ(CountOccurrences(WithoutBackendNotice(all), kStartupLog), 1u);
}

}  // namespace
}  // namespace e2e

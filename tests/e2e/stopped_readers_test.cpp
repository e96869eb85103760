// Clients that stream through the echo and then stop reading while they go on
// sending: the kernel memory each one pins on the server stays within what
// the layer gives a socket for the server's zero buffer sizes, far below
// what Linux's autotuning would let a streaming connection grow to. 3000 of
// them at the bound take at most half of a host's TCP hard limit (tcp_mem[2],
// 3/32 of RAM: 2.2 GiB on a 24 GiB host).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "tcp_client.h"

namespace e2e {
namespace {

// Half of 2.2 GiB over 3000 connections.
constexpr long kBoundPerConnection = 384 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// Kernel memory charged to each of the server's connections (ss's skmem:
// receive memory, send queue and the reserve beside them), in bytes.
std::vector<long> ServerSocketMemory() {
    std::vector<long> charged;
    FILE* pipe = ::popen("ss -tmnH state established '( sport = :15000 )' 2>/dev/null", "r");
    if (pipe == nullptr) return charged;
    const std::regex skmem(R"(skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f(\d+),w(\d+))");
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::cmatch m;
        if (std::regex_search(line, m, skmem))
            charged.push_back(std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]));
    }
    ::pclose(pipe);
    return charged;
}

std::string SockstatTcp() {
    std::ifstream in("/proc/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TCP:", 0) == 0) return line;
    }
    return "";
}

// One pass over every client: sends what its socket takes and, while
// bReading, reads what has come back. True when any byte moved.
bool Pass(std::vector<std::unique_ptr<TcpClient>>& clients, bool bReading) {
    static const std::string chunk(kChunk, 'x');
    static char sink[kChunk];
    bool bMoved = false;
    for (auto& client : clients) {
        const int fd = client->Fd();
        while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
            bMoved = true;
        while (bReading && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) bMoved = true;
    }
    return bMoved;
}

TEST_F(ServerTest, StoppedReadersPinABoundedBufferEach) {
    // Scaled to the machine: 50 clients per processor the test may use.
    const unsigned nClients = 50 * std::max(1u, std::thread::hardware_concurrency() / 4);
    Launch();
    StartServing();
    const std::string before = SockstatTcp();
    std::vector<std::unique_ptr<TcpClient>> clients;
    // The clients' own buffers are kept small: what the host's TCP memory
    // holds is then mostly the server's.
    const int nClientBuffer = 64 * 1024;
    for (unsigned i = 0; i < nClients; ++i) {
        clients.push_back(std::make_unique<TcpClient>(kEchoPort, nClientBuffer));
        ASSERT_TRUE(clients.back()->Connected()) << "client " << i;
        ASSERT_EQ(::setsockopt(clients.back()->Fd(), SOL_SOCKET, SO_SNDBUF, &nClientBuffer,
                               sizeof nClientBuffer),
                  0);
    }
    // Streaming, so that autotuning would grow the server's buffers.
    for (const auto end = Clock::now() + Millis(2000); Clock::now() < end;) Pass(clients, true);
    // Then no client reads: sending goes on until no socket takes more.
    auto lastMoved = Clock::now();
    for (const auto end = Clock::now() + Scaled(Millis(30000));
         Clock::now() < end && Clock::now() - lastMoved < Millis(1000);) {
        if (Pass(clients, false)) lastMoved = Clock::now();
        std::this_thread::sleep_for(Millis(20));
    }
    const std::vector<long> charged = ServerSocketMemory();
    ASSERT_EQ(charged.size(), nClients) << "ss did not list the server's connections";
    long nTotal = 0;
    for (long n : charged) nTotal += n;
    const long nMost = *std::max_element(charged.begin(), charged.end());
    std::cout << nClients << " stopped readers: server kernel memory per connection "
              << nTotal / 1024 / static_cast<long>(nClients) << " KiB on average, " << nMost / 1024
              << " KiB at most (bound " << kBoundPerConnection / 1024 << " KiB); " << before
              << " before, " << SockstatTcp() << " with them (pages, the host's)\n";
    EXPECT_LE(nMost, kBoundPerConnection);
    clients.clear();
    ExpectConnectionCount(0);
    ShutdownCleanly();
}

}  // namespace
}  // namespace e2e

// A whole server run as the console drives it: start, accept and echo on the
// service thread, shutdown from another thread.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <atomic>
#include <thread>

#include "units_fixture.h"
#include "fake_clock.h"
#include "networkcontroller.h"
#include "peer.h"
#include "wait.h"

namespace {

// A loopback port that nothing listens on any more.
u_short FreePort() {
    u_short nPort = 0;
    SOCKET listener = ListenOnEphemeralPort(&nPort);
    if (listener == INVALID_SOCKET) return 0;
    closesocket(listener);
    return nPort;
}

}  // namespace

// Shutdown closes the listener while the accept loop is busy setting up the
// clients that keep coming; the loop must end on its own and leave nothing
// running.
TEST(ServerLifecycle, ShutdownWhileClientsKeepConnectingEndsTheAcceptLoop) {
    UseRealTick();
    WSADATA wsd;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);
    const u_short nPort = FreePort();
    ASSERT_NE(nPort, 0);

    NetworkController server;
    server.ServiceThreadStarting();
    std::thread service([&] {
        if (server.StartServer(nPort)) server.AcceptProcess();
        server.ServiceThreadEnded();
    });

    // No ASSERT from here on: the threads must be ended whatever fails.
    int nPeerFd = -1;
    EXPECT_TRUE(Eventually([&] {
        nPeerFd = PeerConnect(nPort);
        return nPeerFd >= 0;
    }));
    EXPECT_TRUE(PeerSend(nPeerFd, "ping"));
    EXPECT_EQ(PeerRecv(nPeerFd, 4), "ping");

    std::atomic<bool> bStop{false};
    std::atomic<int> nConnected{0};
    std::thread connector([&] {
        for (int i = 0; i < 20000 && !bStop; ++i) {
            int fd = PeerConnect(nPort);
            if (fd >= 0) ++nConnected;
            PeerClose(fd);
        }
    });
    EXPECT_TRUE(Eventually([&] { return nConnected >= 50; }));
    server.ShutdownServer();
    service.join();
    bStop = true;
    connector.join();
    int nLateFd = PeerConnect(nPort);
    EXPECT_LT(nLateFd, 0);  // the listener is gone
    PeerClose(nLateFd);
    PeerClose(nPeerFd);
}

// Winsock calls outside the port: start-up, binding, accept and its end by
// closesocket, stale SOCKET values, options.
#include "loopback.h"
#include "under_wine.h"

#include <cstring>
#include <string>

namespace {

// Holds only while the process has no start-up outstanding. A count left above zero by an earlier
// test would let both calls succeed.
TEST(Winsock, CallsBeforeStartupFailWithNotInitialised) {
    EXPECT_EQ(WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

// The count goes 1, 2, then 1 after the first WSACleanup, so a socket can still be made. The
// second cleanup brings it to 0 and the third has nothing left to undo.
TEST(Winsock, StartupIsCounted) {
    WSADATA wsd;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);
    EXPECT_EQ(wsd.wVersion, MAKEWORD(2, 2));
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsd), 0);
    EXPECT_EQ(WSACleanup(), 0);
    SOCKET s = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    EXPECT_NE(s, INVALID_SOCKET);
    // Closed while the count is still 1, since closesocket itself needs Winsock started.
    closesocket(s);
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

class Sockets : public WinsockTest {};

TEST_F(Sockets, SecondBindOfAPortFailsWithAddressInUse) {
    u_short wPort = 0;
    SOCKET first = Listen(&wPort);
    SOCKET second = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in address = Loopback(wPort);
    EXPECT_EQ(bind(second, reinterpret_cast<sockaddr*>(&address), sizeof address), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(second);
    closesocket(first);
}

// The server closes first, so its side of the connection waits in TIME_WAIT;
// a new listener may still bind the port, as Windows allows.
TEST_F(Sockets, PortRebindsWhileAnOldConnectionWaits) {
    u_short wPort = 0;
    SOCKET listener = Listen(&wPort);
    SOCKET client = Connect(wPort);
    SOCKET server = accept(listener, NULL, NULL);
    ASSERT_NE(server, INVALID_SOCKET);
    closesocket(server);
    char c;
    EXPECT_EQ(recv(client, &c, 1, 0), 0);  // the server's FIN came
    // The client sends its own FIN only now, after reading the server's. That order takes the
    // server's end to TIME_WAIT and not the client's. With the listener closed too, the waiting
    // connection is all that is left on the port.
    closesocket(client);
    closesocket(listener);
    SOCKET again = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in address = Loopback(wPort);
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << WSAGetLastError();
    closesocket(again);
}

TEST_F(Sockets, AcceptReportsThePeer) {
    u_short wPort = 0;
    SOCKET listener = Listen(&wPort);
    SOCKET client = Connect(wPort);
    sockaddr_in peer{}, clientName{};
    int nPeerLength = sizeof peer, nNameLength = sizeof clientName;
    SOCKET server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &nPeerLength);
    ASSERT_NE(server, INVALID_SOCKET);
    // The length goes in as the size of the buffer and comes back as the size of the address
    // written, 16 bytes for an IPv4 sockaddr_in.
    EXPECT_EQ(nPeerLength, 16);
    EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
    // The client's own name gives the port to compare with, as accept must report the far end and
    // not the listener's address.
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&clientName), &nNameLength), 0);
    EXPECT_EQ(ntohs(peer.sin_port), ntohs(clientName.sin_port));
    closesocket(server);
    closesocket(client);
    closesocket(listener);
}

TEST_F(Sockets, AcceptBlockedWhenTheListenerClosesFailsWithInterrupted) {
    TODO_WINE("Wine fails the accept with 995");
    u_short wPort = 0;
    SOCKET listener = Listen(&wPort);
    // 0 is neither INVALID_SOCKET nor an error code, so a thread that stored nothing fails the
    // checks below.
    SOCKET accepted = 0;
    int nError = 0;
    Thread acceptor([&] {
        accepted = accept(listener, NULL, NULL);
        // The last error is kept per thread, so it has to be read here and not after the join.
        nError = WSAGetLastError();
    });
    Sleep(100);  // let it block
    EXPECT_EQ(closesocket(listener), 0);
    // The join also orders the memory: accepted and nError are plain variables and may be read
    // only once the thread has ended.
    ASSERT_TRUE(acceptor.Join());
    EXPECT_EQ(accepted, INVALID_SOCKET);
    EXPECT_EQ(nError, WSAEINTR);
    // The interruption belongs to the call that was blocked. A later accept finds no socket behind
    // the value and gets the other error.
    EXPECT_EQ(accept(listener, NULL, NULL), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Descriptor numbers are reused at once; a closed SOCKET must not reach the
// socket made after it.
TEST_F(Sockets, StaleSocketFailsAfterANewSocketIsMade) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows may hand a closed SOCKET value to the next socket";
#endif
    SOCKET stale = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_EQ(closesocket(stale), 0);
    SOCKET fresh = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(fresh, INVALID_SOCKET);
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(closesocket(stale), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    // Shows that neither stale call touched fresh: it is still open, and still unbound, since a
    // second bind of a bound socket fails.
    EXPECT_EQ(bind(fresh, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(closesocket(fresh), 0);
}

// Values that share a live socket's slot number but differ elsewhere name no
// socket, and leave the live one as it was.
TEST_F(Sockets, ValueSharingOnlyALiveSocketsNumberIsNoSocket) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows SOCKET values are handles of another form";
#endif
    SOCKET live = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(live, INVALID_SOCKET);
    // With live at 0x0000000300000005 these are 0x5, 0x0000000200000005, 0x8000000300000005 and
    // 0x0000000300100005. The first differs from live only because a live socket's upper half is
    // not zero.
    const SOCKET lookalikes[] = {
        live & 0xffffffffu,           // the number alone
        live ^ (SOCKET{1} << 32),     // another generation
        live | (SOCKET{1} << 63),     // a bit no SOCKET has
        live + (SOCKET{1} << 20),     // a number past the table's end
    };
    sockaddr_in address = Loopback(0);
    for (SOCKET s : lookalikes) {
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), SOCKET_ERROR)
            << std::hex << s;
        EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK) << std::hex << s;
        EXPECT_EQ(closesocket(s), SOCKET_ERROR) << std::hex << s;
    }
    // Had a lookalike reached the live socket, it would be bound or closed by now and this bind
    // would fail.
    EXPECT_EQ(bind(live, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(closesocket(live), 0);
}

// One option to set and read back. pszName becomes part of the test's name, so it must be unique
// and made of letters and digits.
struct IntOptionCase {
    const char* pszName;
    int nLevel, nOption, nValue;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// IntOptionCase. Without it a failure prints the struct's raw bytes.
void PrintTo(const IntOptionCase& c, std::ostream* pOut) { *pOut << c.pszName; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from Sockets.
class IntOptions : public Sockets, public ::testing::WithParamInterface<IntOptionCase> {};

// Zero buffer sizes read back as 0 (the server sets both).
TEST_P(IntOptions, ReadBackAsSet) {
    const IntOptionCase& c = GetParam();
    // Only the option's number is compared, not its level, which is enough while no SOL_SOCKET
    // case in the table has the same number.
    if (c.nOption == TCP_NODELAY) TODO_WINE("getsockopt(TCP_NODELAY) gives a 1-byte value");
    Connection conn;
    SetIntOption(conn.server, c.nLevel, c.nOption, c.nValue);
    // Starting at -1 makes the zero-size cases fail if getsockopt succeeds without writing a
    // value.
    int nValue = -1, nLength = sizeof nValue;
    ASSERT_EQ(
        getsockopt(conn.server, c.nLevel, c.nOption, reinterpret_cast<char*>(&nValue), &nLength),
        0);
    EXPECT_EQ(nLength, static_cast<int>(sizeof(int)));
    // A flag that is on may read back as any nonzero value, so flags are compared only as on or
    // off.
    EXPECT_EQ(nValue != 0, c.nValue != 0);
    // Sizes must match exactly. Linux itself reports twice the size set, so 16384 would come back
    // as 32768 if its answer were passed on unchanged.
    if (c.nOption == SO_RCVBUF || c.nOption == SO_SNDBUF) {
        EXPECT_EQ(nValue, c.nValue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Set, IntOptions,
    ::testing::Values(IntOptionCase{"ReceiveBufferZero", SOL_SOCKET, SO_RCVBUF, 0},
                      IntOptionCase{"SendBufferZero", SOL_SOCKET, SO_SNDBUF, 0},
                      IntOptionCase{"ReceiveBuffer", SOL_SOCKET, SO_RCVBUF, 16384},
                      IntOptionCase{"ReuseAddress", SOL_SOCKET, SO_REUSEADDR, 1},
                      IntOptionCase{"NoDelay", IPPROTO_TCP, TCP_NODELAY, 1}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(Sockets, LingerReadsBackAndBadOptionsFail) {
    Connection conn;
    SetAbortiveClose(conn.server);
    // Filled with 7s so that a call that writes nothing is caught by the l_linger check, which
    // wants 0.
    linger l{7, 7};
    int nLength = sizeof l;
    ASSERT_EQ(getsockopt(conn.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), &nLength),
              0);
    EXPECT_EQ(l.l_onoff != 0, true);
    EXPECT_EQ(l.l_linger, 0);
    int nValue = 0;
    EXPECT_EQ(setsockopt(conn.server, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&nValue),
                         sizeof nValue),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    // The option is known this time, but 2 bytes are too short for its int, which is a different
    // error from an unknown option.
    EXPECT_EQ(setsockopt(conn.server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&nValue), 2),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

// Linger on with a time of 0 makes closesocket send a reset in place of a FIN, so the peer's recv
// fails where a normal close would make it return 0.
TEST_F(Sockets, AbortiveCloseResetsThePeer) {
    TODO_WINE("SO_LINGER {1,0} then closesocket closes the connection normally");
    Connection conn;
    SetAbortiveClose(conn.server);
    ASSERT_EQ(closesocket(conn.server), 0);
    // The socket is closed already, so conn must not keep its value until the end of its scope.
    conn.server = INVALID_SOCKET;
    char c;
    EXPECT_EQ(recv(conn.client, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

}  // namespace

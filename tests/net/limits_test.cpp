// What the layer does not implement fails loudly instead of half working.
// POSIX layer only: Windows implements these forms.
#include "loopback.h"

#include <cstring>
#include <string>

namespace {

class Limits : public WinsockTest {};

// Each row is a call and the error it must report. The rows run in order against one connection,
// one port and the same OVERLAPPED, so a row can depend on what an earlier one left behind.
TEST_F(Limits, UnimplementedRequestFormsFail) {
    Connection conn;
    Port port;
    // Only the server end joins the port; the client end stays outside it for the "not associated"
    // row.
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conn.server), port.h, 2, 0), port.h);
    char buf[16];
    WSABUF one{sizeof buf, buf}, two[2] = {{8, buf}, {8, buf + 8}}, empty{0, buf};
    OVERLAPPED ov{}, ov2{};
    DWORD dwBytes = 0, dwFlags = 0;
    auto routine = [](DWORD, DWORD, LPWSAOVERLAPPED, DWORD) {};
    struct Case {
        const char* pszWhat;
        std::function<int()> fnCall;
        int nError;
    };
    // The last two rows belong together: nothing is ever sent, so the first receive stays pending,
    // and that is what makes the second one fail. The second gets ov2 because ov still belongs to
    // the pending request.
    const Case cases[] = {
        {"two buffers", [&] { return WSARecv(conn.server, two, 2, &dwBytes, &dwFlags, &ov, NULL); },
         WSAEINVAL},
        {"empty buffer", [&] { return WSASend(conn.server, &empty, 1, &dwBytes, 0, &ov, NULL); },
         WSAEINVAL},
        {"no OVERLAPPED", [&] { return WSASend(conn.server, &one, 1, &dwBytes, 0, NULL, NULL); },
         WSAEINVAL},
        {"completion routine",
         [&] { return WSARecv(conn.server, &one, 1, &dwBytes, &dwFlags, &ov, routine); },
         WSAEOPNOTSUPP},
        {"not associated",
         [&] { return WSARecv(conn.client, &one, 1, &dwBytes, &dwFlags, &ov, NULL); }, WSAEINVAL},
        {"first receive",
         [&] { return WSARecv(conn.server, &one, 1, &dwBytes, &dwFlags, &ov, NULL); },
         WSA_IO_PENDING},
        {"second receive",
         [&] { return WSARecv(conn.server, &one, 1, &dwBytes, &dwFlags, &ov2, NULL); },
         WSAEALREADY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // A pending request also returns SOCKET_ERROR, so the one accepted call fits the same
        // check as the refused ones.
        EXPECT_EQ(c.fnCall(), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), c.nError);
    }
}

// Runs without the fixture, whose own start-up would let WSASocket succeed. The refused start-up
// must leave Winsock unstarted, so there is no WSACleanup to balance.
TEST(LimitsNoFixture, OnlyWinsockTwoTwoStarts) {
    WSADATA wsd;
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &wsd), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED), INVALID_SOCKET);
}

TEST_F(Limits, PortsAreMadeAloneAndTakeOnlySockets) {
    Port port;
    SetLastError(0);
    // INVALID_HANDLE_VALUE asks for a new port, which cannot be combined with an existing one.
    EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port.h, 0, 0), static_cast<HANDLE>(NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HANDLE hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    EXPECT_EQ(CreateIoCompletionPort(hEvent, port.h, 2, 0), static_cast<HANDLE>(NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(hEvent);
    SOCKET s = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    // A valid socket with a NULL port would create a port and associate the socket in one call;
    // this form is refused too.
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), NULL, 2, 0),
              static_cast<HANDLE>(NULL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The SOCKET's number is its slot: small, as Windows' are.
    EXPECT_LT(static_cast<int>(s), 1 << 20);
    closesocket(s);
}

}  // namespace

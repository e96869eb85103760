// A send buffer of 0: a send to a peer that does not read stays outstanding
// once a bounded amount has been taken, and completes when the peer reads.
#include "loopback.h"

#include <cstring>
#include <iostream>
#include <vector>

namespace {

constexpr ULONG_PTR kKey = 0x5b0f;
constexpr ULONG kChunk = 65536;
// Far more than a bounded buffer takes, far less than Linux would take if
// it grew the send buffer by itself (up to 4 MB, plus the peer's window).
constexpr size_t kBound = 1 << 20;

class SendBuffer : public WinsockTest {};

TEST_F(SendBuffer, ZeroHoldsASendOutstandingOnceABoundedAmountIsTaken) {
    Connection conn;
    Port port;
    SetIntOption(conn.server, SOL_SOCKET, SO_SNDBUF, 0);
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(conn.server), port.h, kKey, 0),
              port.h);
    std::vector<char> chunk(kChunk, 's');
    OVERLAPPED ov;
    size_t nTaken = 0;
    bool bOutstanding = false;
    while (nTaken <= 8 * kBound) {
        std::memset(&ov, 0, sizeof ov);
        WSABUF buf{kChunk, chunk.data()};
        DWORD dwBytes = 0;
        int nResult = WSASend(conn.server, &buf, 1, &dwBytes, 0, &ov, NULL);
        if (nResult != 0) {
            ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        Dequeued d = Dequeue(port.h, 500);
        if (!d.bOk && d.pOverlapped == NULL && d.dwError == WAIT_TIMEOUT) {
            bOutstanding = true;
            break;
        }
        ASSERT_TRUE(d.bOk) << d.dwError;
        ASSERT_EQ(d.dwBytes, kChunk);
        nTaken += kChunk;
    }
    ASSERT_TRUE(bOutstanding) << nTaken << " bytes taken and no send outstanding";
    EXPECT_LT(nTaken, kBound);
    std::cout << "taken before a send stayed outstanding: " << nTaken << " bytes\n";

    // The peer reads: the outstanding send completes, and every byte arrives.
    size_t nRead = 0;
    std::vector<char> in(kChunk);
    Thread reader([&] {
        while (nRead < nTaken + kChunk) {
            int n = recv(conn.client, in.data(), static_cast<int>(in.size()), 0);
            if (n <= 0) return;
            nRead += static_cast<size_t>(n);
        }
    });
    Dequeued d = Dequeue(port.h);
    EXPECT_TRUE(d.bOk) << d.dwError;
    EXPECT_EQ(d.dwBytes, kChunk);
    EXPECT_EQ(d.pOverlapped, &ov);
    ASSERT_TRUE(reader.Join());
    EXPECT_EQ(nRead, nTaken + kChunk);
}

}  // namespace

// A NetworkController with its record pools and completion port but no
// listening socket (port 15000 stays free), reached through the friend
// declaration that the class grants this fixture.
#pragma once

#include <gtest/gtest.h>

#include <winsock2.h>

#include <optional>

#include "networkcontroller.h"

// A socket listening on 127.0.0.1 at a port the system picks (*pnPort), or
// INVALID_SOCKET.
SOCKET ListenOnEphemeralPort(u_short* pnPort);

class NetworkControllerTest : public ::testing::Test {
protected:
    // The fake clock stands at this tick unless a test moves it. The status
    // window's timer does nothing then (less than a second since its start
    // tick, 0); moving the clock to REFRESH_TICK makes the timer show the
    // totals as the averages, and every other field once.
    static const DWORD START_TICK = 500;
    static const DWORD REFRESH_TICK = 1500;

    void SetUp() override;
    void TearDown() override;

    // A client as the accept loop sets it up, on a real loopback connection:
    // records taken, the socket associated with the port when bAssociate,
    // no receive posted. *pnPeerFd receives the peer's end.
    PerSocketContext* OpenClient(int* pnPeerFd, bool bAssociate = true);

    PerSocketContext* AllocPerSocketContext(SOCKET s) {
        return m_pServer->AllocPerSocketContext(s);
    }
    void ReleasePerSocketContext(PerSocketContext* p) { m_pServer->ReleasePerSocketContext(p); }
    void ReleaseRecvIoContext(PerIoContext* p) { m_pServer->ReleaseRecvIoContext(p); }
    void ReleaseSendIoContext(PerIoContext* p) { m_pServer->ReleaseSendIoContext(p); }
    bool RecvPost(PerSocketContext* p) { return m_pServer->RecvPost(p); }
    bool SendPost(PerSocketContext* p) { return m_pServer->SendPost(p); }
    bool CloseClient(PerSocketContext* p) { return m_pServer->CloseClient(p, false); }
    void DropReference(PerSocketContext* p) { m_pServer->DropReference(p); }
    void HandleFailedRequest(PerSocketContext* p, PerIoContext* pIo) {
        m_pServer->HandleFailedRequest(p, pIo);
    }
    CRITICAL_SECTION* ClientLock() { return &m_pServer->m_cs; }
    void EndOfStream(PerSocketContext* p) { m_pServer->EndOfStream(p); }

    // The pools themselves, past the record operations.
    PerSocketContext* TakeSocketRecord() { return m_pServer->m_pSocketCtxPool->Alloc(); }
    PerIoContext* TakeRecvRecord() { return m_pServer->m_pRecvCtxPool->Alloc(); }
    PerIoContext* TakeSendRecord() { return m_pServer->m_pSendCtxPool->Alloc(); }
    void GiveBack(PerSocketContext* p, PerIoContext* pRecv, PerIoContext* pSend);
    // The pools hand out these three records next (they were given back).
    void ExpectNextRecords(PerSocketContext* p, PerIoContext* pRecv, PerIoContext* pSend);

    // The completion port, and workers running the real ProcessingLoop.
    BOOL Dequeue(PerSocketContext** ppCtx, PerIoContext** ppIo, DWORD* pdwBytes, DWORD* pErr);
    void Post(ULONG_PTR key, DWORD dwBytes, OVERLAPPED* pOverlapped);
    void StartWorkers(int nWorkers);
    LONG WorkersEnded() { return InterlockedCompareExchange(&m_pServer->m_lWorkersEnded, 0, 0); }
    // Waits until one worker has handled everything posted before: the
    // workers log a packet with no OVERLAPPED and carry on.
    void Settle();

    Statistics& ServerStatistics() { return m_pServer->m_statistics; }
    HWND StatusWindow();

private:
    // Held in place: the class has a virtual function but no virtual
    // destructor, and it is never deleted through a pointer.
    std::optional<NetworkController> m_server;
    NetworkController* m_pServer = nullptr;
    int m_nWorkers = 0;
};

// The fixture under the name gtest gives death tests.
using NetworkControllerDeathTest = NetworkControllerTest;

// The server's client units (records and pools, completion port, dispatch,
// statistics) as the server object wires them, with no listening socket
// (port 15000 stays free), driven through their own interfaces.
#pragma once

#include <gtest/gtest.h>

#include <winsock2.h>

#include <optional>

#include "clientrecords.h"
#include "completiondispatch.h"
#include "iocphandler.h"
#include "statistics.h"

// A socket listening on 127.0.0.1 at a port the system picks (*pnPort), or
// INVALID_SOCKET.
SOCKET ListenOnEphemeralPort(u_short* pnPort);

class ServerUnitsTest : public ::testing::Test {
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

    ClientRecords& Records() { return m_units->records; }
    PerSocketContext* AllocPerSocketContext(SOCKET s) { return Records().AllocPerSocketContext(s); }
    void ReleasePerSocketContext(PerSocketContext* p) { Records().ReleasePerSocketContext(p); }
    void ReleaseRecvIoContext(PerIoContext* p) { Records().ReleaseRecvIoContext(p); }
    void ReleaseSendIoContext(PerIoContext* p) { Records().ReleaseSendIoContext(p); }
    bool RecvPost(PerSocketContext* p) { return Records().RecvPost(p); }
    bool SendPost(PerSocketContext* p) { return Records().SendPost(p); }
    bool CloseClient(PerSocketContext* p) { return Records().CloseClient(p, false); }
    void DropReference(PerSocketContext* p) { Records().DropReference(p); }
    void HandleFailedRequest(PerSocketContext* p, PerIoContext* pIo) {
        m_units->dispatch.HandleFailedRequest(p, pIo);
    }
    void EndOfStream(PerSocketContext* p) { m_units->dispatch.EndOfStream(p); }

    // The records the pools hand out next, taken (the I/O records prepared)
    // and given back.
    void TakeRecords(PerSocketContext** pp, PerIoContext** ppRecv, PerIoContext** ppSend);
    void GiveBack(PerSocketContext* p) { ReleasePerSocketContext(p); }
    // The pools hand out these three records next (they were given back).
    void ExpectNextRecords(PerSocketContext* p, PerIoContext* pRecv, PerIoContext* pSend);

    // The completion port, and workers running the real dispatch.
    BOOL Dequeue(PerSocketContext** ppCtx, PerIoContext** ppIo, DWORD* pdwBytes, DWORD* pErr);
    void Post(ULONG_PTR key, DWORD dwBytes, OVERLAPPED* pOverlapped);
    void StartWorkers(int nWorkers);
    LONG WorkersEnded() { return InterlockedCompareExchange(&m_units->lWorkersEnded, 0, 0); }
    // Waits until one worker has handled everything posted before: the
    // workers log a packet with no OVERLAPPED and carry on.
    void Settle();

    Statistics& ServerStatistics() { return m_units->statistics; }
    HWND StatusWindow();

private:
    // The units in the server object's order; each worker runs the dispatch
    // and counts itself out, as the server's ProcessingLoop does.
    struct Units : IIocpProcessThread {
        IocpHandler iocpHandler;
        Statistics statistics;
        ClientRecords records;
        CompletionDispatch dispatch{iocpHandler, records, statistics};
        LONG lWorkersEnded = 0;
        void ProcessingLoop() override {
            dispatch.ProcessPackets();
            InterlockedIncrement(&lWorkersEnded);
        }
    };
    // Held in place: the class has a virtual function but no virtual
    // destructor, and it is never deleted through a pointer.
    std::optional<Units> m_units;
    int m_nWorkers = 0;
};

// The fixture under the name gtest gives death tests.
using ServerUnitsDeathTest = ServerUnitsTest;

// The completion loop of one worker: each dequeued packet of a client goes to
// its handler, a received block is echoed, and every end of a client, a
// failure included, closes it and counts it off once.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "clientrecords.h"
#include "iocphandler.h"
#include "statistics.h"

class CompletionDispatch {
public:
    CompletionDispatch(IocpHandler& iocpHandler, ClientRecords& records, Statistics& statistics);

    // Dequeues and handles packets until this worker's quit packet.
    void ProcessPackets();

    // A dequeued packet of the client, successful or failed.
    void HandleClientPacket(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx,
                            DWORD dwBytesTransferred);
    void HandleFailedRequest(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx);
    // The peer's end of stream, as a receive of 0 bytes brings it.
    void EndOfStream(PerSocketContext* pPerSocketCtx);
    // Closes the half-closed clients that waited too long; returns how long
    // the next dequeue may wait.
    DWORD CloseStaleHalfClosed();

private:
    void EndOfRequest(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx);
    bool RecvCompleteEvent(PerSocketContext* pPerSocketCtx, DWORD dwBytesTransferred);
    bool SendCompleteEvent(PerSocketContext* pPerSocketCtx, DWORD dwBytesTransferred);
    bool OtherCompleteEvent(PerSocketContext* pPerSocketCtx, DWORD dwBytesTransferred);
    // Flattened: both posts and the layer's calls under them are inlined into
    // the echo, which runs for every block, so it pays for one frame.
    [[gnu::flatten]] bool EchoBlock(PerSocketContext* pPerSocketCtx, DWORD dwBytes);
    void CloseAfterEcho(PerSocketContext* pPerSocketCtx);

    IocpHandler& m_iocpHandler;
    ClientRecords& m_records;
    Statistics& m_statistics;
};

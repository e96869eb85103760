#include "completiondispatch.h"

#include <cstring>

#include "trace.h"

CompletionDispatch::CompletionDispatch(IocpHandler& iocpHandler, ClientRecords& records,
                                       Statistics& statistics)
    : m_iocpHandler(iocpHandler), m_records(records), m_statistics(statistics) {}

void CompletionDispatch::ProcessPackets() {
    PerSocketContext* pPerSocketCtx = NULL;
    PerIoContext* pPerIoCtx = NULL;
    DWORD dwBytesTransferred = 0;
    DWORD ErrCode = 0;
    DWORD dwWaitTime = INFINITE;  // no client yet, none half-closed
    for (;;) {
        BOOL bSuccess = m_iocpHandler.GetCompletionStatus(
            reinterpret_cast<ULONG_PTR*>(&pPerSocketCtx), &dwBytesTransferred,
            reinterpret_cast<LPOVERLAPPED*>(&pPerIoCtx), &ErrCode, dwWaitTime);
        if (bSuccess && reinterpret_cast<ULONG_PTR>(pPerSocketCtx) == QUIT_KEY) return;
        if (pPerIoCtx == NULL) {
            // A timed wait that ran out is the time to look at half-closed clients.
            if (bSuccess || dwWaitTime == INFINITE || ErrCode != WAIT_TIMEOUT)
                TraceLog("Getting Completion Packet Failed %d\n", static_cast<int>(ErrCode));
        } else if (bSuccess) {
            HandleClientPacket(pPerSocketCtx, pPerIoCtx, dwBytesTransferred);
        } else {
            HandleFailedRequest(pPerSocketCtx, pPerIoCtx);
        }
        dwWaitTime = CloseStaleHalfClosed();
    }
}

// A receive of 0 bytes is the peer's end of stream (a FIN: `shutdown` of its
// sending side, as nc -N, socat or a piped file do), not a failure: the echo
// of what it sent is finished and the client closed gracefully (EndOfStream).
// Closing it abortively at once, as every other 0-byte packet and every
// failure still does, threw away the echo in flight and reset the peer.
void CompletionDispatch::HandleClientPacket(PerSocketContext* pPerSocketCtx,
                                            PerIoContext* pPerIoCtx, DWORD dwBytesTransferred) {
    try {
        if (dwBytesTransferred == 0) {
            // The socket the packet came from, even when another packet
            // has closed the client meanwhile.
            TraceLog("Client(%d) Connection Closed.\n",
                     static_cast<int>(pPerSocketCtx->acceptedSocket));
            if (pPerIoCtx != pPerSocketCtx->recvIoCtx) throw "dwBytestransferred==0\n";
            TraceLog("dwBytestransferred==0\n");
            EndOfStream(pPerSocketCtx);
        } else if (pPerIoCtx == pPerSocketCtx->recvIoCtx) {
            if (!RecvCompleteEvent(pPerSocketCtx, dwBytesTransferred))
                throw "RecvCompleteEvent Error\n";
        } else if (pPerIoCtx == pPerSocketCtx->sendIoCtx) {
            // A send's completion fails only in echoing a parked block, which
            // fails as that block's receive completion would have.
            if (!SendCompleteEvent(pPerSocketCtx, dwBytesTransferred))
                throw "RecvCompleteEvent Error\n";
        } else if (!OtherCompleteEvent(pPerSocketCtx, dwBytesTransferred)) {
            throw "OtherCompleteEvent Error\n";
        }
    } catch (const char* errText) {
        TraceLog("%s", errText);
        if (m_records.CloseClient(pPerSocketCtx, false)) m_statistics.DecreaseConnection();
    }
    EndOfRequest(pPerSocketCtx, pPerIoCtx);
}

void CompletionDispatch::HandleFailedRequest(PerSocketContext* pPerSocketCtx,
                                             PerIoContext* pPerIoCtx) {
    TraceLog("Client Connection Close, Socket will Close.\n");
    if (m_records.CloseClient(pPerSocketCtx, false)) m_statistics.DecreaseConnection();
    EndOfRequest(pPerSocketCtx, pPerIoCtx);
}

// A packet of one of the client's own records ends the request that held a
// reference; any other OVERLAPPED was never posted by the client.
void CompletionDispatch::EndOfRequest(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx) {
    if (pPerIoCtx == pPerSocketCtx->recvIoCtx || pPerIoCtx == pPerSocketCtx->sendIoCtx)
        m_records.DropReference(pPerSocketCtx);
}

// The echo, as ClientEcho's transitions say; the send record belongs to the
// system while its send is out, so a block that arrives meanwhile is parked in
// the receive record (no receive is posted then) and echoed by the send's
// completion.
bool CompletionDispatch::RecvCompleteEvent(PerSocketContext* pPerSocketCtx,
                                           DWORD dwBytesTransferred) {
    m_statistics.AddRecvBytes(dwBytesTransferred);
    if (pPerSocketCtx->echo.BlockReceived(dwBytesTransferred) == ECHO_PARK_BLOCK) return true;
    return EchoBlock(pPerSocketCtx, dwBytesTransferred);
}

bool CompletionDispatch::SendCompleteEvent(PerSocketContext* pPerSocketCtx,
                                           DWORD dwBytesTransferred) {
    m_statistics.AddSendBytes(dwBytesTransferred);
    DWORD dwParkedBytes = 0;
    EchoStep step = pPerSocketCtx->echo.SendCompleted(&dwParkedBytes);
    if (step == ECHO_SEND_BLOCK) return EchoBlock(pPerSocketCtx, dwParkedBytes);
    if (step == ECHO_CLOSE_GRACEFULLY) CloseAfterEcho(pPerSocketCtx);
    return true;
}

bool CompletionDispatch::OtherCompleteEvent(PerSocketContext* /*pPerSocketCtx*/,
                                            DWORD /*dwBytesTransferred*/) {
    TraceLog("Critical Error. Invalid Operation. Client Close!\n");
    return false;
}

// Sends the block in the receive record back as one send of exactly its bytes,
// then posts the next receive. The caller owns the send record. Afterwards the
// send buffer holds the block followed by zeros and the receive buffer only
// zeros, as if both had been cleared whole; only bytes that may be non-zero
// are cleared.
bool CompletionDispatch::EchoBlock(PerSocketContext* pPerSocketCtx, DWORD dwBytes) {
    PerIoContext* pRecvIoCtx = pPerSocketCtx->recvIoCtx;
    PerIoContext* pSendIoCtx = pPerSocketCtx->sendIoCtx;
    memcpy(pSendIoCtx->dataBuf, pRecvIoCtx->dataBuf, dwBytes);
    if (pPerSocketCtx->dwSendDirtyBytes > dwBytes)
        memset(pSendIoCtx->dataBuf + dwBytes, 0, pPerSocketCtx->dwSendDirtyBytes - dwBytes);
    pPerSocketCtx->dwSendDirtyBytes = dwBytes;
    pSendIoCtx->wsaBuf.len = dwBytes;
    DWORD dwRecvDirty =
        pPerSocketCtx->dwRecvDirtyBytes > dwBytes ? pPerSocketCtx->dwRecvDirtyBytes : dwBytes;
    memset(pRecvIoCtx->dataBuf, 0, dwRecvDirty);
    pPerSocketCtx->dwRecvDirtyBytes = 0;
    if (!m_records.SendPost(pPerSocketCtx)) return false;
    return m_records.RecvPost(pPerSocketCtx);
}

// A receive of 0 bytes: the peer has finished sending, and may still be
// reading. The client is closed gracefully once its last echo send has
// completed, so the peer reads every byte and then the end of the stream.
// The transition and the listing happen under the client lock, so a send
// completing meanwhile closes (and unlists) the client only after it has been
// listed. After the end of stream the echo can make one more step, the
// completion of that last send, which ends it; the send went out no later
// than the end of stream was read, so a wait counted from now is never
// shorter than the time the echo has gone without progress.
void CompletionDispatch::EndOfStream(PerSocketContext* pPerSocketCtx) {
    m_records.EnterClientLock();
    EchoStep step = pPerSocketCtx->echo.PeerFinished();
    if (step == ECHO_WAIT_HALF_CLOSED && LoadSocket(pPerSocketCtx) != INVALID_SOCKET)
        m_records.HalfClosed().Add(&pPerSocketCtx->halfClosed, GetTickCount());
    m_records.LeaveClientLock();
    if (step == ECHO_CLOSE_GRACEFULLY) CloseAfterEcho(pPerSocketCtx);
}

// Linger stays off: closesocket sends what the kernel still holds, then FIN.
void CompletionDispatch::CloseAfterEcho(PerSocketContext* pPerSocketCtx) {
    if (m_records.CloseClient(pPerSocketCtx, true)) m_statistics.DecreaseConnection();
}

// Closes abortively every half-closed client that has waited too long for
// its last echo send, and returns how long the next wait may last: INFINITE
// unless a half-closed client waits, which someone must look at. The workers
// call it after every packet. The close fails the send, whose packet then
// gives the records back.
DWORD CompletionDispatch::CloseStaleHalfClosed() {
    HalfClosedList& halfClosed = m_records.HalfClosed();
    if (halfClosed.IsEmpty()) return INFINITE;
    if (halfClosed.ClaimSweep(GetTickCount())) {
        m_records.EnterClientLock();
        // Read under the client lock, the lock clients are listed under, so no
        // listed tick is later than this one.
        DWORD dwNow = GetTickCount();
        HalfClosedLink* pStale;
        while ((pStale = halfClosed.OldestStale(dwNow)) != NULL)
            if (m_records.CloseClient(ClientOf(pStale), false)) m_statistics.DecreaseConnection();
        m_records.LeaveClientLock();
    }
    return HalfClosedList::CHECK_MS;
}

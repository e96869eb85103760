#include "acceptloop.h"

#include "trace.h"

namespace {

// Longest pause after a failed accept, so a lasting failure cannot spin.
const DWORD MAX_ACCEPT_BACKOFF_MS = 128;

}  // namespace

AcceptLoop::AcceptLoop(IocpHandler& iocpHandler, ClientRecords& records, Statistics& statistics)
    : m_iocpHandler(iocpHandler), m_records(records), m_statistics(statistics) {}

void AcceptLoop::AcceptClients(SOCKET listenSocket, LONG* plListenClosed) {
    int sockaddr_size = sizeof(sockaddr_in);
    DWORD dwBackoff = 0;
    for (;;) {
        sockaddr_in clientsockaddr;
        SOCKET clientsocket =
            accept(listenSocket, reinterpret_cast<sockaddr*>(&clientsockaddr), &sockaddr_size);
        if (clientsocket == INVALID_SOCKET) {
            int nErrCode = WSAGetLastError();
            // Closing the listener fails the blocked accept with WSAEINTR; a
            // close while a client was being set up, or Wine, gives other codes.
            if (nErrCode == WSAEINTR || InterlockedCompareExchange(plListenClosed, 0, 0)) return;
            TraceLog("Accepting Client Error: %d\n ", nErrCode);
            dwBackoff = dwBackoff == 0
                            ? 1
                            : (dwBackoff * 2 > MAX_ACCEPT_BACKOFF_MS ? MAX_ACCEPT_BACKOFF_MS
                                                                     : dwBackoff * 2);
            Sleep(dwBackoff);
            continue;
        }
        dwBackoff = 0;
        TraceLog("Client( IP: %s, Port: %d ) Connected\n", inet_ntoa(clientsockaddr.sin_addr),
                 static_cast<int>(ntohs(clientsockaddr.sin_port)));
        if (SetUpClient(clientsocket)) m_statistics.IncreaseConnection();
    }
}

bool AcceptLoop::SetUpClient(SOCKET clientsocket) {
    int nZero = 0;
    if (setsockopt(clientsocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&nZero),
                   sizeof(nZero)) == SOCKET_ERROR ||
        setsockopt(clientsocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&nZero),
                   sizeof(nZero)) == SOCKET_ERROR) {
        TraceLog("Change Buffer Size Error, %d\n", WSAGetLastError());
        closesocket(clientsocket);
        return false;
    }
    PerSocketContext* pPerSocketCtx = m_records.AllocPerSocketContext(clientsocket);
    if (pPerSocketCtx == NULL) {
        TraceLog("Socket Context Allocation Error\n");
        closesocket(clientsocket);
        return false;
    }
    DWORD ErrCode = 0;
    if (!m_iocpHandler.Associate(clientsocket, reinterpret_cast<ULONG_PTR>(pPerSocketCtx),
                                 &ErrCode)) {
        TraceLog("Associating Error: %d\n", static_cast<int>(ErrCode));
        m_records.CloseClient(pPerSocketCtx, false);
        return false;
    }
    // A failed first receive may be closed by a worker while RecvPost is
    // still returning: this thread holds a reference across the call.
    InterlockedIncrement(&pPerSocketCtx->lRefCount);
    bool bPosted = m_records.RecvPost(pPerSocketCtx);
    if (!bPosted) {
        TraceLog("Init RecvPost Error\n");
        m_records.CloseClient(pPerSocketCtx, false);
    }
    m_records.DropReference(pPerSocketCtx);
    return bPosted;
}

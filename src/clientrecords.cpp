#include "clientrecords.h"

#include <cassert>
#include <cstring>
#include <new>

#include "trace.h"

namespace {

const int SOCKET_CTX_POOL_SIZE = 3000;
const int IO_CTX_POOL_SIZE = 6000;
// The bit of lPostGuard that a close sets when it leaves the socket to the
// posts under way; below it, their count.
const LONG CLOSE_DEFERRED = 0x40000000;

PVOID volatile* SocketWord(PerSocketContext* pPerSocketCtx) {
    static_assert(sizeof(SOCKET) == sizeof(PVOID), "a SOCKET fills one pointer-sized word");
    return reinterpret_cast<PVOID volatile*>(&pPerSocketCtx->socket);
}

PerIoContext* PrepareIoContext(PerIoContext* pPerIoCtx) {
    if (pPerIoCtx == NULL) return NULL;
    pPerIoCtx->wsaBuf.buf = pPerIoCtx->dataBuf;
    pPerIoCtx->wsaBuf.len = MAX_BUFFER_SIZE;
    return pPerIoCtx;
}

}  // namespace

SOCKET LoadSocket(PerSocketContext* pPerSocketCtx) {
    return reinterpret_cast<SOCKET>(
        InterlockedCompareExchangePointer(SocketWord(pPerSocketCtx), NULL, NULL));
}

// The pools keep their memory until the process ends.
ClientRecords::ClientRecords()
    : m_pSocketCtxPool(NULL), m_pRecvCtxPool(NULL), m_pSendCtxPool(NULL) {
    InitializeCriticalSection(&m_cs);
}

ClientRecords::~ClientRecords() { DeleteCriticalSection(&m_cs); }

bool ClientRecords::CreateMemoryPools() {
    m_pSocketCtxPool = new (std::nothrow) MemPooler<PerSocketContext>(SOCKET_CTX_POOL_SIZE);
    m_pRecvCtxPool = new (std::nothrow) MemPooler<PerIoContext>(IO_CTX_POOL_SIZE);
    m_pSendCtxPool = new (std::nothrow) MemPooler<PerIoContext>(IO_CTX_POOL_SIZE);
    if (m_pSocketCtxPool == NULL || m_pRecvCtxPool == NULL || m_pSendCtxPool == NULL) return false;
    TraceLog("Memory Pool Create Success\n");
    return true;
}

PerSocketContext* ClientRecords::AllocPerSocketContext(SOCKET clientsocket) {
    PerSocketContext* pPerSocketCtx = m_pSocketCtxPool->Alloc();
    if (pPerSocketCtx == NULL) return NULL;
    pPerSocketCtx->socket = clientsocket;
    pPerSocketCtx->acceptedSocket = clientsocket;
    pPerSocketCtx->recvIoCtx = AllocRecvIoContext();
    pPerSocketCtx->sendIoCtx = AllocSendIoContext();
    pPerSocketCtx->lRefCount = 1;
    pPerSocketCtx->lPostGuard = 0;
    pPerSocketCtx->echo.Reset();
    // Records come from the pools as the last client left them.
    pPerSocketCtx->dwRecvDirtyBytes = MAX_BUFFER_SIZE;
    pPerSocketCtx->dwSendDirtyBytes = MAX_BUFFER_SIZE;
    HalfClosedList::Clear(&pPerSocketCtx->halfClosed);
    if (pPerSocketCtx->recvIoCtx == NULL || pPerSocketCtx->sendIoCtx == NULL) {
        // Cannot happen while each client holds one record of each pool.
        if (pPerSocketCtx->recvIoCtx != NULL) ReleaseRecvIoContext(pPerSocketCtx->recvIoCtx);
        if (pPerSocketCtx->sendIoCtx != NULL) ReleaseSendIoContext(pPerSocketCtx->sendIoCtx);
        BOOL bRet = m_pSocketCtxPool->Free(pPerSocketCtx);
        assert(bRet);
        return NULL;
    }
    return pPerSocketCtx;
}

PerIoContext* ClientRecords::AllocRecvIoContext() {
    return PrepareIoContext(m_pRecvCtxPool->Alloc());
}

PerIoContext* ClientRecords::AllocSendIoContext() {
    return PrepareIoContext(m_pSendCtxPool->Alloc());
}

void ClientRecords::ReleasePerSocketContext(PerSocketContext* pPerSocketCtx) {
    assert(pPerSocketCtx);
    ReleaseRecvIoContext(pPerSocketCtx->recvIoCtx);
    ReleaseSendIoContext(pPerSocketCtx->sendIoCtx);
    BOOL bRet = m_pSocketCtxPool->Free(pPerSocketCtx);
    assert(bRet);
}

void ClientRecords::ReleaseRecvIoContext(PerIoContext* pPerIoCtx) {
    assert(pPerIoCtx);
    BOOL bRet = m_pRecvCtxPool->Free(pPerIoCtx);
    assert(bRet);
}

void ClientRecords::ReleaseSendIoContext(PerIoContext* pPerIoCtx) {
    assert(pPerIoCtx);
    BOOL bRet = m_pSendCtxPool->Free(pPerIoCtx);
    assert(bRet);
}

void ClientRecords::DropReference(PerSocketContext* pPerSocketCtx) {
    if (InterlockedDecrement(&pPerSocketCtx->lRefCount) != 0) return;
    EnterCriticalSection(&m_cs);
    ReleasePerSocketContext(pPerSocketCtx);
    LeaveCriticalSection(&m_cs);
}

// The posted request holds a reference until its packet has been handled; a
// request that fails at once brings no packet, so it gives its reference back.
bool ClientRecords::RecvPost(PerSocketContext* pPerSocketCtx) {
    DWORD dwRecvBytes = 0;
    DWORD dwFlags = 0;
    PerIoContext* pRecvIoCtx = pPerSocketCtx->recvIoCtx;
    memset(&pRecvIoCtx->overlapped, 0, sizeof(OVERLAPPED));
    InterlockedIncrement(&pPerSocketCtx->lRefCount);
    int nRet = WSARecv(BeginPost(pPerSocketCtx), &pRecvIoCtx->wsaBuf, 1, &dwRecvBytes, &dwFlags,
                       &pRecvIoCtx->overlapped, NULL);
    int nErrCode = nRet == SOCKET_ERROR ? WSAGetLastError() : 0;
    EndPost(pPerSocketCtx);
    return PostOutcome(pPerSocketCtx, nErrCode,
                       "[%d] Recv Request Error(WSARecv Function Failed): %d\n");
}

bool ClientRecords::SendPost(PerSocketContext* pPerSocketCtx) {
    DWORD dwSendBytes = 0;
    PerIoContext* pSendIoCtx = pPerSocketCtx->sendIoCtx;
    memset(&pSendIoCtx->overlapped, 0, sizeof(OVERLAPPED));
    InterlockedIncrement(&pPerSocketCtx->lRefCount);
    int nRet = WSASend(BeginPost(pPerSocketCtx), &pSendIoCtx->wsaBuf, 1, &dwSendBytes, 0,
                       &pSendIoCtx->overlapped, NULL);
    int nErrCode = nRet == SOCKET_ERROR ? WSAGetLastError() : 0;
    EndPost(pPerSocketCtx);
    return PostOutcome(pPerSocketCtx, nErrCode,
                       "[%d] Send Request Error(WSASend Function Failed): %d\n");
}

// The socket a post may use: open until EndPost, or INVALID_SOCKET once the
// client is closed. CloseClient clears the socket word before it looks at
// the count, and a post counts itself before it loads the word, so either
// the close sees the post or the post sees the close.
SOCKET ClientRecords::BeginPost(PerSocketContext* pPerSocketCtx) {
    InterlockedIncrement(&pPerSocketCtx->lPostGuard);
    return LoadSocket(pPerSocketCtx);
}

// The last post to end after a close that found posts under way closes the
// socket; the compare-and-swap lets exactly one of them do it.
void ClientRecords::EndPost(PerSocketContext* pPerSocketCtx) {
    if (InterlockedDecrement(&pPerSocketCtx->lPostGuard) != CLOSE_DEFERRED) return;
    if (InterlockedCompareExchange(&pPerSocketCtx->lPostGuard, 0, CLOSE_DEFERRED) == CLOSE_DEFERRED)
        closesocket(pPerSocketCtx->acceptedSocket);
}

// Closes the socket now when no post is under way, else leaves it to the
// last post to end.
void ClientRecords::CloseOrDefer(PerSocketContext* pPerSocketCtx, SOCKET clientsocket) {
    LONG lPosts = InterlockedCompareExchange(&pPerSocketCtx->lPostGuard, 0, 0);
    for (;;) {
        if (lPosts == 0) {
            closesocket(clientsocket);
            return;
        }
        LONG lSeen =
            InterlockedCompareExchange(&pPerSocketCtx->lPostGuard, lPosts | CLOSE_DEFERRED, lPosts);
        if (lSeen == lPosts) return;
        lPosts = lSeen;
    }
}

// True when the request is under way or done (nErrCode 0 or WSA_IO_PENDING);
// otherwise logs the failure (pszFailureFormat takes the tick count and the
// error code) and gives the request's reference back.
bool ClientRecords::PostOutcome(PerSocketContext* pPerSocketCtx, int nErrCode,
                                const char* pszFailureFormat) {
    if (nErrCode == 0 || nErrCode == WSA_IO_PENDING) return true;
    DropReference(pPerSocketCtx);
    TraceLog(pszFailureFormat, static_cast<int>(GetTickCount()), nErrCode);
    TraceLog("Client will Close.\n");
    return false;
}

// The records go back to their pools once no request on them is outstanding
// (see lRefCount).
bool ClientRecords::CloseClient(PerSocketContext* pPerSocketCtx, bool bGraceful) {
    bool bRet = false;
    EnterCriticalSection(&m_cs);
    SOCKET clientsocket = pPerSocketCtx != NULL ? LoadSocket(pPerSocketCtx) : INVALID_SOCKET;
    if (clientsocket != INVALID_SOCKET) {
        if (!bGraceful) {
            LINGER LingerStruct;
            LingerStruct.l_onoff = 1;
            LingerStruct.l_linger = 0;
            int nRet = setsockopt(clientsocket, SOL_SOCKET, SO_LINGER,
                                  reinterpret_cast<char*>(&LingerStruct), sizeof(LingerStruct));
            assert(nRet != SOCKET_ERROR);
            (void)nRet;
        }
        InterlockedExchangePointer(SocketWord(pPerSocketCtx),
                                   reinterpret_cast<PVOID>(INVALID_SOCKET));
        CloseOrDefer(pPerSocketCtx, clientsocket);
        m_halfClosed.Remove(&pPerSocketCtx->halfClosed);
        DropReference(pPerSocketCtx);
        bRet = true;
    }
    LeaveCriticalSection(&m_cs);
    return bRet;
}

void ClientRecords::EnterClientLock() { EnterCriticalSection(&m_cs); }

void ClientRecords::LeaveClientLock() { LeaveCriticalSection(&m_cs); }

#include "clientrecords.h"

#include <cassert>
#include <cstring>
#include <new>

#include "trace.h"

namespace {

const int SOCKET_CTX_POOL_SIZE = 3000;
const int IO_CTX_POOL_SIZE = 6000;
// The bits of lRefCount. A post adds POST_UNIT + 1 (its request's reference
// and itself) in one interlocked operation and takes POST_UNIT off when the
// post call returns; CLIENT_CLOSED and CLOSE_DEFERRED are set once, by the
// close, under the client lock; the last post to end clears CLOSE_DEFERRED.
const LONG POST_UNIT = 0x00010000;  // bits 16-28: the posts under way
const LONG POST_MASK = 0x1FFF0000;
const LONG CLOSE_DEFERRED = 0x20000000;  // the socket is left to the last post
const LONG CLIENT_CLOSED = 0x40000000;   // posts from now on fail as on a closed socket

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

void ClientRecords::ReleaseUnderLock(PerSocketContext* pPerSocketCtx) {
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
    int nRet = WSARecv(BeginPost(pPerSocketCtx), &pRecvIoCtx->wsaBuf, 1, &dwRecvBytes, &dwFlags,
                       &pRecvIoCtx->overlapped, NULL);
    int nErrCode = nRet == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (EndPost(pPerSocketCtx)) EndDeferredClose(pPerSocketCtx);
    return PostOutcome(pPerSocketCtx, nErrCode,
                       "[%d] Recv Request Error(WSARecv Function Failed): %d\n");
}

bool ClientRecords::SendPost(PerSocketContext* pPerSocketCtx) {
    DWORD dwSendBytes = 0;
    PerIoContext* pSendIoCtx = pPerSocketCtx->sendIoCtx;
    memset(&pSendIoCtx->overlapped, 0, sizeof(OVERLAPPED));
    int nRet = WSASend(BeginPost(pPerSocketCtx), &pSendIoCtx->wsaBuf, 1, &dwSendBytes, 0,
                       &pSendIoCtx->overlapped, NULL);
    int nErrCode = nRet == SOCKET_ERROR ? WSAGetLastError() : 0;
    if (EndPost(pPerSocketCtx)) EndDeferredClose(pPerSocketCtx);
    return PostOutcome(pPerSocketCtx, nErrCode,
                       "[%d] Send Request Error(WSASend Function Failed): %d\n");
}

// Takes the request's reference, counts the post and gives the socket it may
// use: open until EndPost, or INVALID_SOCKET once the client is closed. The
// close marks the client closed and looks at the count in one interlocked
// operation on the same word, so either the close sees the post or the post
// sees the close.
SOCKET ClientRecords::BeginPost(PerSocketContext* pPerSocketCtx) {
    LONG lState = InterlockedExchangeAdd(&pPerSocketCtx->lRefCount, POST_UNIT + 1);
    SOCKET clientsocket = pPerSocketCtx->acceptedSocket;
    if (lState & CLIENT_CLOSED) clientsocket = INVALID_SOCKET;
    return clientsocket;
}

// True when a close has left the socket to the posts under way: the caller
// then sees whether it is the last (EndDeferredClose).
bool ClientRecords::EndPost(PerSocketContext* pPerSocketCtx) {
    return (InterlockedExchangeAdd(&pPerSocketCtx->lRefCount, -POST_UNIT) & CLOSE_DEFERRED) != 0;
}

// Closes the socket after a close that found posts under way, unless a
// later post is now under way (its end closes it then) or another post's end
// has closed it; the compare-and-swap lets exactly one of them do it.
void ClientRecords::EndDeferredClose(PerSocketContext* pPerSocketCtx) {
    LONG lState = InterlockedCompareExchange(&pPerSocketCtx->lRefCount, 0, 0);
    while ((lState & (POST_MASK | CLOSE_DEFERRED)) == CLOSE_DEFERRED) {
        LONG lSeen =
            InterlockedCompareExchange(&pPerSocketCtx->lRefCount, lState & ~CLOSE_DEFERRED, lState);
        if (lSeen == lState) {
            closesocket(pPerSocketCtx->acceptedSocket);
            return;
        }
        lState = lSeen;
    }
}

// Marks the client closed; closes the socket now when no post is under way,
// else leaves it to the last post to end.
void ClientRecords::CloseOrDefer(PerSocketContext* pPerSocketCtx, SOCKET clientsocket) {
    LONG lState = InterlockedCompareExchange(&pPerSocketCtx->lRefCount, 0, 0);
    for (;;) {
        bool bPostsUnderWay = (lState & POST_MASK) != 0;
        LONG lClosed = lState | CLIENT_CLOSED | (bPostsUnderWay ? CLOSE_DEFERRED : 0);
        LONG lSeen = InterlockedCompareExchange(&pPerSocketCtx->lRefCount, lClosed, lState);
        if (lSeen == lState) {
            if (!bPostsUnderWay) closesocket(clientsocket);
            return;
        }
        lState = lSeen;
    }
}

// True when the request is under way or done (nErrCode 0 or WSA_IO_PENDING);
// otherwise PostFailed.
bool ClientRecords::PostOutcome(PerSocketContext* pPerSocketCtx, int nErrCode,
                                const char* pszFailureFormat) {
    if (nErrCode == 0 || nErrCode == WSA_IO_PENDING) return true;
    PostFailed(pPerSocketCtx, nErrCode, pszFailureFormat);
    return false;
}

// Logs why a request failed at once (pszFailureFormat takes the tick count
// and the error code) and gives its reference back. Apart from the posts, so
// that their common path stays short.
void ClientRecords::PostFailed(PerSocketContext* pPerSocketCtx, int nErrCode,
                               const char* pszFailureFormat) {
    DropReference(pPerSocketCtx);
    TraceLog(pszFailureFormat, static_cast<int>(GetTickCount()), nErrCode);
    TraceLog("Client will Close.\n");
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

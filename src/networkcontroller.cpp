#include "networkcontroller.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "trace.h"

namespace {

const int SOCKET_CTX_POOL_SIZE = 3000;
const int IO_CTX_POOL_SIZE = 6000;
// How long the destructor waits for the threads that use the server object.
const DWORD THREAD_END_WAIT_MS = 10000;
// Longest pause after a failed accept, so a lasting failure cannot spin.
const DWORD MAX_ACCEPT_BACKOFF_MS = 128;

}  // namespace

// ---- construction, start-up, shutdown ------------------------------------

NetworkController::NetworkController()
    : m_listenSocket(INVALID_SOCKET),
      m_pSocketCtxPool(NULL),
      m_pRecvCtxPool(NULL),
      m_pSendCtxPool(NULL),
      m_lServerState(SERVER_IDLE),
      m_lListenClosed(0),
      m_lServiceThreads(0),
      m_lWorkersEnded(0) {
    InitializeCriticalSection(&m_cs);
    InitializeCriticalSection(&m_csStartup);
}

NetworkController::~NetworkController() {
    WaitForThreads();
    if (m_listenSocket != INVALID_SOCKET) {
        closesocket(m_listenSocket);
        m_listenSocket = INVALID_SOCKET;
    }
    WSACleanup();
    DeleteCriticalSection(&m_csStartup);
    DeleteCriticalSection(&m_cs);
}

bool NetworkController::StartServer(u_short nPort) {
    EnterCriticalSection(&m_csStartup);
    bool bRet = false;
    LONG lState = InterlockedCompareExchange(&m_lServerState, SERVER_STARTING, SERVER_IDLE);
    if (lState == SERVER_IDLE) {
        bRet = StartListening(nPort) && StartCompletionPort() && CreateMemoryPools();
        // A start-up that failed before it had a listening socket left nothing
        // behind and may be tried again; a later failure keeps what it made
        // until shutdown, so another try could only leak it.
        bool bNothingLeft = m_listenSocket == INVALID_SOCKET;
        InterlockedExchange(&m_lServerState,
                            bRet ? SERVER_RUNNING : (bNothingLeft ? SERVER_IDLE : SERVER_FAILED));
    } else if (lState == SERVER_STARTING || lState == SERVER_RUNNING) {
        TraceLog("Server Already Running\n");
    } else {
        TraceLog("Server Start Refused\n");
    }
    LeaveCriticalSection(&m_csStartup);
    return bRet;
}

bool NetworkController::StartListening(u_short nPort) {
    WSADATA wsd;
    if (WSAStartup(MAKEWORD(2, 2), &wsd) != 0) {
        TraceLog("WSAStartup Failed: %d\n", WSAGetLastError());
        return false;
    }
    m_listenSocket = WSASocket(AF_INET, SOCK_STREAM, 0, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (m_listenSocket == INVALID_SOCKET) {
        TraceLog("Listen Socket Creation Failed: %d\n", WSAGetLastError());
        return false;
    }
    sockaddr_in serverSockAddr;
    memset(&serverSockAddr, 0, sizeof(serverSockAddr));
    serverSockAddr.sin_family = AF_INET;
    serverSockAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    serverSockAddr.sin_port = htons(nPort);
    if (bind(m_listenSocket, reinterpret_cast<sockaddr*>(&serverSockAddr),
             sizeof(serverSockAddr)) != 0) {
        TraceLog("Bind Failed: %d\n", WSAGetLastError());
        closesocket(m_listenSocket);
        m_listenSocket = INVALID_SOCKET;
        return false;
    }
    if (listen(m_listenSocket, SOMAXCONN) == SOCKET_ERROR) {
        TraceLog("Change to Listen Mode Error: %d\n", WSAGetLastError());
        closesocket(m_listenSocket);
        m_listenSocket = INVALID_SOCKET;
        return false;
    }
    TraceLog("\nSocket Initiation Success\n");
    return true;
}

bool NetworkController::StartCompletionPort() {
    DWORD ErrCode = 0;
    if (!m_iocpHandler.Create(0, &ErrCode)) {
        TraceLog("Create IO Completion Port Error: %d\n", static_cast<int>(ErrCode));
        return false;
    }
    if (!m_iocpHandler.CreateThreadPool(this, 0)) {
        TraceLog("Create Thread Pool Failed\n");
        return false;
    }
    TraceLog("IOCP Initiation Success\n");
    return true;
}

bool NetworkController::CreateMemoryPools() {
    m_pSocketCtxPool = new (std::nothrow) MemPooler<PerSocketContext>(SOCKET_CTX_POOL_SIZE);
    m_pRecvCtxPool = new (std::nothrow) MemPooler<PerIoContext>(IO_CTX_POOL_SIZE);
    m_pSendCtxPool = new (std::nothrow) MemPooler<PerIoContext>(IO_CTX_POOL_SIZE);
    if (m_pSocketCtxPool == NULL || m_pRecvCtxPool == NULL || m_pSendCtxPool == NULL) return false;
    TraceLog("Memory Pool Create Success\n");
    return true;
}

void NetworkController::ShutdownServer() {
    EnterCriticalSection(&m_csStartup);
    InterlockedExchange(&m_lServerState, SERVER_CLOSED);
    m_iocpHandler.StopThreadPool();
    if (m_listenSocket != INVALID_SOCKET) {
        InterlockedExchange(&m_lListenClosed, 1);
        closesocket(m_listenSocket);
    }
    m_listenSocket = INVALID_SOCKET;
    TraceLog("Server Close!\n");
    LeaveCriticalSection(&m_csStartup);
}

void NetworkController::ServiceThreadStarting() { InterlockedIncrement(&m_lServiceThreads); }

void NetworkController::ServiceThreadEnded() { InterlockedDecrement(&m_lServiceThreads); }

// The service thread and the workers run detached; the object must outlive
// them. Each worker leaves after its one quit packet, so all have ended once
// as many have left as started (one that failed to start takes none).
void NetworkController::WaitForThreads() {
    DWORD dwStart = GetTickCount();
    for (;;) {
        bool bServiceDone = InterlockedCompareExchange(&m_lServiceThreads, 0, 0) == 0;
        bool bWorkersDone = InterlockedCompareExchange(&m_lWorkersEnded, 0, 0) >=
                            m_iocpHandler.GetNumOfStartedThread();
        if (bServiceDone && bWorkersDone) return;
        if (GetTickCount() - dwStart >= THREAD_END_WAIT_MS) break;
        Sleep(10);
    }
    // A thread is stuck: destroying the object under it would be worse than
    // leaving at once.
    TraceLog("Server Threads Still Running, Exit Anyway\n");
    std::_Exit(0);
}

// ---- client records ---------------------------------------------------------

// One worker may close a client while another posts on it or logs it, so
// once a client is set up its socket is read and written only with
// interlocked operations; CloseClient writes it under m_cs.
static PVOID volatile* SocketWord(PerSocketContext* pPerSocketCtx) {
    static_assert(sizeof(SOCKET) == sizeof(PVOID), "a SOCKET fills one pointer-sized word");
    return reinterpret_cast<PVOID volatile*>(&pPerSocketCtx->socket);
}

static SOCKET LoadSocket(PerSocketContext* pPerSocketCtx) {
    return reinterpret_cast<SOCKET>(
        InterlockedCompareExchangePointer(SocketWord(pPerSocketCtx), NULL, NULL));
}

PerSocketContext* NetworkController::AllocPerSocketContext(SOCKET clientsocket) {
    PerSocketContext* pPerSocketCtx = m_pSocketCtxPool->Alloc();
    if (pPerSocketCtx == NULL) return NULL;
    pPerSocketCtx->socket = clientsocket;
    pPerSocketCtx->recvIoCtx = AllocRecvIoContext();
    pPerSocketCtx->sendIoCtx = AllocSendIoContext();
    pPerSocketCtx->lRefCount = 1;
    pPerSocketCtx->echo.Reset();
    // Records come from the pools as the last client left them.
    pPerSocketCtx->dwRecvDirtyBytes = MAX_BUFFER_SIZE;
    pPerSocketCtx->dwSendDirtyBytes = MAX_BUFFER_SIZE;
    HalfClosedList::Clear(pPerSocketCtx);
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

static PerIoContext* PrepareIoContext(PerIoContext* pPerIoCtx) {
    if (pPerIoCtx == NULL) return NULL;
    pPerIoCtx->wsaBuf.buf = pPerIoCtx->dataBuf;
    pPerIoCtx->wsaBuf.len = MAX_BUFFER_SIZE;
    return pPerIoCtx;
}

PerIoContext* NetworkController::AllocRecvIoContext() {
    return PrepareIoContext(m_pRecvCtxPool->Alloc());
}

PerIoContext* NetworkController::AllocSendIoContext() {
    return PrepareIoContext(m_pSendCtxPool->Alloc());
}

void NetworkController::ReleasePerSocketContext(PerSocketContext* pPerSocketCtx) {
    assert(pPerSocketCtx);
    ReleaseRecvIoContext(pPerSocketCtx->recvIoCtx);
    ReleaseSendIoContext(pPerSocketCtx->sendIoCtx);
    BOOL bRet = m_pSocketCtxPool->Free(pPerSocketCtx);
    assert(bRet);
}

void NetworkController::ReleaseRecvIoContext(PerIoContext* pPerIoCtx) {
    assert(pPerIoCtx);
    BOOL bRet = m_pRecvCtxPool->Free(pPerIoCtx);
    assert(bRet);
}

void NetworkController::ReleaseSendIoContext(PerIoContext* pPerIoCtx) {
    assert(pPerIoCtx);
    BOOL bRet = m_pSendCtxPool->Free(pPerIoCtx);
    assert(bRet);
}

void NetworkController::DropReference(PerSocketContext* pPerSocketCtx) {
    if (InterlockedDecrement(&pPerSocketCtx->lRefCount) != 0) return;
    EnterCriticalSection(&m_cs);
    ReleasePerSocketContext(pPerSocketCtx);
    LeaveCriticalSection(&m_cs);
}

// The posted request holds a reference until its packet has been handled; a
// request that fails at once brings no packet, so it gives its reference back.
bool NetworkController::RecvPost(PerSocketContext* pPerSocketCtx) {
    DWORD dwRecvBytes = 0;
    DWORD dwFlags = 0;
    PerIoContext* pRecvIoCtx = pPerSocketCtx->recvIoCtx;
    memset(&pRecvIoCtx->overlapped, 0, sizeof(OVERLAPPED));
    InterlockedIncrement(&pPerSocketCtx->lRefCount);
    int nRet = WSARecv(LoadSocket(pPerSocketCtx), &pRecvIoCtx->wsaBuf, 1, &dwRecvBytes, &dwFlags,
                       &pRecvIoCtx->overlapped, NULL);
    return PostOutcome(pPerSocketCtx, nRet,
                       "[%d] Recv Request Error(WSARecv Function Failed): %d\n");
}

bool NetworkController::SendPost(PerSocketContext* pPerSocketCtx) {
    DWORD dwSendBytes = 0;
    PerIoContext* pSendIoCtx = pPerSocketCtx->sendIoCtx;
    memset(&pSendIoCtx->overlapped, 0, sizeof(OVERLAPPED));
    InterlockedIncrement(&pPerSocketCtx->lRefCount);
    int nRet = WSASend(LoadSocket(pPerSocketCtx), &pSendIoCtx->wsaBuf, 1, &dwSendBytes, 0,
                       &pSendIoCtx->overlapped, NULL);
    return PostOutcome(pPerSocketCtx, nRet,
                       "[%d] Send Request Error(WSASend Function Failed): %d\n");
}

// True when the request is under way or done; otherwise logs the failure
// (pszFailureFormat takes the tick count and the error code) and gives the
// request's reference back.
bool NetworkController::PostOutcome(PerSocketContext* pPerSocketCtx, int nRet,
                                    const char* pszFailureFormat) {
    if (nRet != SOCKET_ERROR) return true;
    int nErrCode = WSAGetLastError();
    if (nErrCode == WSA_IO_PENDING) return true;
    DropReference(pPerSocketCtx);
    TraceLog(pszFailureFormat, static_cast<int>(GetTickCount()), nErrCode);
    TraceLog("Client will Close.\n");
    return false;
}

// True only for the call that closed an open socket. The records go back to
// their pools once no request on them is outstanding (see lRefCount).
bool NetworkController::CloseClient(PerSocketContext* pPerSocketCtx, bool bGraceful) {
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
        closesocket(clientsocket);
        InterlockedExchangePointer(SocketWord(pPerSocketCtx),
                                   reinterpret_cast<PVOID>(INVALID_SOCKET));
        m_halfClosed.Remove(pPerSocketCtx);
        DropReference(pPerSocketCtx);
        bRet = true;
    }
    LeaveCriticalSection(&m_cs);
    return bRet;
}

// Closes abortively every half-closed client that has waited too long for
// its last echo send, and returns how long the next wait may last: INFINITE
// unless a half-closed client waits, which someone must look at. The workers
// call it after every packet. The close fails the send, whose packet then
// gives the records back.
DWORD NetworkController::CloseStaleHalfClosed() {
    if (m_halfClosed.IsEmpty()) return INFINITE;
    if (m_halfClosed.ClaimSweep(GetTickCount())) {
        EnterCriticalSection(&m_cs);
        // Read under m_cs, the lock clients are listed under, so no listed
        // tick is later than this one.
        DWORD dwNow = GetTickCount();
        PerSocketContext* pStale;
        while ((pStale = m_halfClosed.OldestStale(dwNow)) != NULL)
            if (CloseClient(pStale, false)) m_statistics.DecreaseConnection();
        LeaveCriticalSection(&m_cs);
    }
    return HalfClosedList::CHECK_MS;
}

// ---- accept loop ------------------------------------------------------------

void NetworkController::AcceptProcess() {
    TraceLog("Accept Process Start\n");
    m_statistics.ResetTick();
    // ShutdownServer resets the member under the start-up lock while this
    // loop runs; the loop keeps its own copy. A copy taken after the close
    // fails accept, and m_lListenClosed ends the loop.
    EnterCriticalSection(&m_csStartup);
    SOCKET listenSocket = m_listenSocket;
    LeaveCriticalSection(&m_csStartup);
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
            if (nErrCode == WSAEINTR || InterlockedCompareExchange(&m_lListenClosed, 0, 0)) return;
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

// Buffer sizes, records, association and the first receive; a failure undoes
// only this client.
bool NetworkController::SetUpClient(SOCKET clientsocket) {
    int nZero = 0;
    if (setsockopt(clientsocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&nZero),
                   sizeof(nZero)) == SOCKET_ERROR ||
        setsockopt(clientsocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&nZero),
                   sizeof(nZero)) == SOCKET_ERROR) {
        TraceLog("Change Buffer Size Error, %d\n", WSAGetLastError());
        closesocket(clientsocket);
        return false;
    }
    PerSocketContext* pPerSocketCtx = AllocPerSocketContext(clientsocket);
    if (pPerSocketCtx == NULL) {
        TraceLog("Socket Context Allocation Error\n");
        closesocket(clientsocket);
        return false;
    }
    DWORD ErrCode = 0;
    if (!m_iocpHandler.Associate(clientsocket, reinterpret_cast<ULONG_PTR>(pPerSocketCtx),
                                 &ErrCode)) {
        TraceLog("Associating Error: %d\n", static_cast<int>(ErrCode));
        CloseClient(pPerSocketCtx, false);
        return false;
    }
    if (!RecvPost(pPerSocketCtx)) {
        TraceLog("Init RecvPost Error\n");
        CloseClient(pPerSocketCtx, false);
        return false;
    }
    return true;
}

// ---- completion loop --------------------------------------------------------

void NetworkController::ProcessingLoop() {
    PerSocketContext* pPerSocketCtx = NULL;
    PerIoContext* pPerIoCtx = NULL;
    DWORD dwBytesTransferred = 0;
    DWORD ErrCode = 0;
    DWORD dwWaitTime = INFINITE;  // no client yet, none half-closed
    for (;;) {
        BOOL bSuccess = m_iocpHandler.GetCompletionStatus(
            reinterpret_cast<ULONG_PTR*>(&pPerSocketCtx), &dwBytesTransferred,
            reinterpret_cast<LPOVERLAPPED*>(&pPerIoCtx), &ErrCode, dwWaitTime);
        if (bSuccess && reinterpret_cast<ULONG_PTR>(pPerSocketCtx) == QUIT_KEY) {
            InterlockedIncrement(&m_lWorkersEnded);
            return;
        }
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
void NetworkController::HandleClientPacket(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx,
                                           DWORD dwBytesTransferred) {
    try {
        if (dwBytesTransferred == 0) {
            TraceLog("Client(%d) Connection Closed.\n",
                     static_cast<int>(LoadSocket(pPerSocketCtx)));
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
        if (CloseClient(pPerSocketCtx, false)) m_statistics.DecreaseConnection();
    }
    EndOfRequest(pPerSocketCtx, pPerIoCtx);
}

void NetworkController::HandleFailedRequest(PerSocketContext* pPerSocketCtx,
                                            PerIoContext* pPerIoCtx) {
    TraceLog("Client Connection Close, Socket will Close.\n");
    if (CloseClient(pPerSocketCtx, false)) m_statistics.DecreaseConnection();
    EndOfRequest(pPerSocketCtx, pPerIoCtx);
}

// A packet of one of the client's own records ends the request that held a
// reference; any other OVERLAPPED was never posted by the client.
void NetworkController::EndOfRequest(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx) {
    if (pPerIoCtx == pPerSocketCtx->recvIoCtx || pPerIoCtx == pPerSocketCtx->sendIoCtx)
        DropReference(pPerSocketCtx);
}

// The echo, as ClientEcho's transitions say; the send record belongs to the
// system while its send is out, so a block that arrives meanwhile is parked in
// the receive record (no receive is posted then) and echoed by the send's
// completion.
bool NetworkController::RecvCompleteEvent(PerSocketContext* pPerSocketCtx,
                                          DWORD dwBytesTransferred) {
    m_statistics.AddRecvBytes(dwBytesTransferred);
    if (pPerSocketCtx->echo.BlockReceived(dwBytesTransferred) == ECHO_PARK_BLOCK) return true;
    return EchoBlock(pPerSocketCtx, dwBytesTransferred);
}

bool NetworkController::SendCompleteEvent(PerSocketContext* pPerSocketCtx,
                                          DWORD dwBytesTransferred) {
    m_statistics.AddSendBytes(dwBytesTransferred);
    DWORD dwParkedBytes = 0;
    EchoStep step = pPerSocketCtx->echo.SendCompleted(&dwParkedBytes);
    if (step == ECHO_SEND_BLOCK) return EchoBlock(pPerSocketCtx, dwParkedBytes);
    if (step == ECHO_CLOSE_GRACEFULLY) CloseAfterEcho(pPerSocketCtx);
    return true;
}

// A receive of 0 bytes: the peer has finished sending, and may still be
// reading. The client is closed gracefully once its last echo send has
// completed, so the peer reads every byte and then the end of the stream.
// The transition and the listing happen under m_cs, so a send completing
// meanwhile closes (and unlists) the client only after it has been listed.
// After the end of stream the echo can make one more step, the completion of
// that last send, which ends it; the send went out no later than the end of
// stream was read, so a wait counted from now is never shorter than the time
// the echo has gone without progress.
void NetworkController::EndOfStream(PerSocketContext* pPerSocketCtx) {
    EnterCriticalSection(&m_cs);
    EchoStep step = pPerSocketCtx->echo.PeerFinished();
    if (step == ECHO_WAIT_HALF_CLOSED && LoadSocket(pPerSocketCtx) != INVALID_SOCKET)
        m_halfClosed.Add(pPerSocketCtx, GetTickCount());
    LeaveCriticalSection(&m_cs);
    if (step == ECHO_CLOSE_GRACEFULLY) CloseAfterEcho(pPerSocketCtx);
}

// Linger stays off: closesocket sends what the kernel still holds, then FIN.
void NetworkController::CloseAfterEcho(PerSocketContext* pPerSocketCtx) {
    if (CloseClient(pPerSocketCtx, true)) m_statistics.DecreaseConnection();
}

bool NetworkController::OtherCompleteEvent(PerSocketContext* /*pPerSocketCtx*/,
                                           DWORD /*dwBytesTransferred*/) {
    TraceLog("Critical Error. Invalid Operation. Client Close!\n");
    return false;
}

// Sends the block in the receive record back as one send of exactly its bytes,
// then posts the next receive. The caller owns the send record. Afterwards the
// send buffer holds the block followed by zeros and the receive buffer only
// zeros, as if both had been cleared whole; only bytes that may be non-zero
// are cleared.
bool NetworkController::EchoBlock(PerSocketContext* pPerSocketCtx, DWORD dwBytes) {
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
    if (!SendPost(pPerSocketCtx)) return false;
    return RecvPost(pPerSocketCtx);
}

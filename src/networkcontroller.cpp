#include "networkcontroller.h"

#include <cstdlib>
#include <cstring>

#include "trace.h"

namespace {

// How long the destructor waits for the threads that use the server object.
const DWORD THREAD_END_WAIT_MS = 10000;

}  // namespace

NetworkController::NetworkController()
    : m_listenSocket(INVALID_SOCKET),
      m_dispatch(m_iocpHandler, m_records, m_statistics),
      m_acceptLoop(m_iocpHandler, m_records, m_statistics),
      m_lServerState(SERVER_IDLE),
      m_lListenClosed(0),
      m_lServiceThreads(0),
      m_lWorkersEnded(0) {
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
}

bool NetworkController::StartServer(u_short nPort) {
    EnterCriticalSection(&m_csStartup);
    bool bRet = false;
    LONG lState = InterlockedCompareExchange(&m_lServerState, SERVER_STARTING, SERVER_IDLE);
    if (lState == SERVER_IDLE) {
        bRet = StartListening(nPort) && StartCompletionPort() && m_records.CreateMemoryPools();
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

void NetworkController::AcceptProcess() {
    TraceLog("Accept Process Start\n");
    m_statistics.ResetTick();
    // ShutdownServer resets the member under the start-up lock while the
    // loop runs; the loop keeps its own copy. A copy taken after the close
    // fails accept, and m_lListenClosed ends the loop.
    EnterCriticalSection(&m_csStartup);
    SOCKET listenSocket = m_listenSocket;
    LeaveCriticalSection(&m_csStartup);
    m_acceptLoop.AcceptClients(listenSocket, &m_lListenClosed);
}

void NetworkController::ProcessingLoop() {
    m_dispatch.ProcessPackets();
    InterlockedIncrement(&m_lWorkersEnded);
}

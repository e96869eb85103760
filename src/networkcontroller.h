// The server object: start-up and shutdown, client records, the accept loop
// and the completion loop that echoes every received block.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "clientecho.h"
#include "halfclosedlist.h"
#include "iocphandler.h"
#include "mempooler.h"
#include "statistics.h"

const int MAX_BUFFER_SIZE = 4096;
const u_short SERVER_PORT = 15000;

// One kind of request of one client. `overlapped` comes first, so the OVERLAPPED
// address of a completion packet is the address of the record that posted it.
struct PerIoContext {
    OVERLAPPED overlapped;
    WSABUF wsaBuf;  // buf always points at dataBuf
    char dataBuf[MAX_BUFFER_SIZE];
};

// One connected client; its address is the completion key of its socket.
struct PerSocketContext {
    SOCKET socket;  // INVALID_SOCKET once closed; read and written whole (LoadSocket)
    PerIoContext* recvIoCtx;
    PerIoContext* sendIoCtx;
    // 1 while the socket is open, plus 1 for every posted request whose packet
    // has not yet been handled. Whoever brings it to 0 gives the records back,
    // so no record is reused while the system may still write into it.
    LONG lRefCount;
    ClientEcho echo;
    // Leading bytes of each data buffer that may be non-zero; every byte past
    // them is zero. Lets the echo clear only what the last block wrote.
    DWORD dwRecvDirtyBytes;
    DWORD dwSendDirtyBytes;
    HalfClosedLink halfClosed;
};

class NetworkController : public IIocpProcessThread {
public:
    NetworkController();
    ~NetworkController();

    bool StartServer(u_short nPort);
    void ShutdownServer();
    void AcceptProcess();
    void ProcessingLoop() override;

    // The console counts every service thread it starts, so the destructor can
    // wait until each has ended.
    void ServiceThreadStarting();
    void ServiceThreadEnded();

private:
    friend class NetworkControllerTest;

    enum ServerState : LONG {
        SERVER_IDLE,
        SERVER_STARTING,
        SERVER_RUNNING,
        SERVER_FAILED,
        SERVER_CLOSED
    };
    bool StartListening(u_short nPort);
    bool StartCompletionPort();
    bool CreateMemoryPools();
    bool SetUpClient(SOCKET clientsocket);

    PerSocketContext* AllocPerSocketContext(SOCKET clientsocket);
    PerIoContext* AllocRecvIoContext();
    PerIoContext* AllocSendIoContext();
    void ReleasePerSocketContext(PerSocketContext* pPerSocketCtx);
    void ReleaseRecvIoContext(PerIoContext* pPerIoCtx);
    void ReleaseSendIoContext(PerIoContext* pPerIoCtx);
    void DropReference(PerSocketContext* pPerSocketCtx);
    bool RecvPost(PerSocketContext* pPerSocketCtx);
    bool SendPost(PerSocketContext* pPerSocketCtx);
    bool PostOutcome(PerSocketContext* pPerSocketCtx, int nRet, const char* pszFailureFormat);
    bool CloseClient(PerSocketContext* pPerSocketCtx, bool bGraceful);
    DWORD CloseStaleHalfClosed();

    void HandleClientPacket(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx,
                            DWORD dwBytesTransferred);
    void HandleFailedRequest(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx);
    void EndOfRequest(PerSocketContext* pPerSocketCtx, PerIoContext* pPerIoCtx);
    bool RecvCompleteEvent(PerSocketContext* pPerSocketCtx, DWORD dwBytesTransferred);
    bool SendCompleteEvent(PerSocketContext* pPerSocketCtx, DWORD dwBytesTransferred);
    bool OtherCompleteEvent(PerSocketContext* pPerSocketCtx, DWORD dwBytesTransferred);
    bool EchoBlock(PerSocketContext* pPerSocketCtx, DWORD dwBytes);
    void EndOfStream(PerSocketContext* pPerSocketCtx);
    void CloseAfterEcho(PerSocketContext* pPerSocketCtx);

    void WaitForThreads();

    SOCKET m_listenSocket;  // INVALID_SOCKET when there is none; written under
                            // m_csStartup; the accept loop reads a copy
    IocpHandler m_iocpHandler;
    Statistics m_statistics;
    // Lock order: m_csStartup, then m_cs, then a pool's lock; each is left
    // before anything of a lower rank is given up. Statistics' lock is a leaf.
    CRITICAL_SECTION m_cs;         // closing and releasing clients
    CRITICAL_SECTION m_csStartup;  // orders StartServer against ShutdownServer
    MemPooler<PerSocketContext>* m_pSocketCtxPool;
    MemPooler<PerIoContext>* m_pRecvCtxPool;
    MemPooler<PerIoContext>* m_pSendCtxPool;
    HalfClosedList m_halfClosed;  // under m_cs but its unlocked checks
    LONG m_lServerState;
    LONG m_lListenClosed;    // set before ShutdownServer closes the listener
    LONG m_lServiceThreads;  // service threads started and not yet ended
    LONG m_lWorkersEnded;    // workers that have left ProcessingLoop
};

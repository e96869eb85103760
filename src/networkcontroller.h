// The server object: start-up and shutdown of the listening socket, the
// completion port with its workers and the client records; it owns the accept
// loop that the service thread runs and the dispatch that every worker runs.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "acceptloop.h"
#include "clientrecords.h"
#include "completiondispatch.h"
#include "iocphandler.h"
#include "statistics.h"

const u_short SERVER_PORT = 15000;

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
    enum ServerState : LONG {
        SERVER_IDLE,
        SERVER_STARTING,
        SERVER_RUNNING,
        SERVER_FAILED,
        SERVER_CLOSED
    };
    bool StartListening(u_short nPort);
    bool StartCompletionPort();
    void WaitForThreads();

    SOCKET m_listenSocket;  // INVALID_SOCKET when there is none; written under
                            // m_csStartup; the accept loop reads a copy
    IocpHandler m_iocpHandler;
    Statistics m_statistics;
    // Lock order: m_csStartup, then the records' client lock (see
    // ClientRecords); Statistics' lock is a leaf.
    CRITICAL_SECTION m_csStartup;  // orders StartServer against ShutdownServer
    ClientRecords m_records;
    CompletionDispatch m_dispatch;
    AcceptLoop m_acceptLoop;
    LONG m_lServerState;
    LONG m_lListenClosed;    // set before ShutdownServer closes the listener
    LONG m_lServiceThreads;  // service threads started and not yet ended
    LONG m_lWorkersEnded;    // workers that have left ProcessingLoop
};

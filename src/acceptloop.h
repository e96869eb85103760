// The accept loop: every connection on the listening socket becomes a client
// with its records, associated with the completion port, its first receive
// posted and counted in.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "clientrecords.h"
#include "iocphandler.h"
#include "statistics.h"

class AcceptLoop {
public:
    AcceptLoop(IocpHandler& iocpHandler, ClientRecords& records, Statistics& statistics);

    // Accepts on listenSocket until it is closed: the accept then fails with
    // WSAEINTR, or with another code once *plListenClosed is set.
    void AcceptClients(SOCKET listenSocket, LONG* plListenClosed);
    // Buffer sizes, records, association and the first receive; a failure
    // undoes only this client.
    bool SetUpClient(SOCKET clientsocket);

private:
    IocpHandler& m_iocpHandler;
    ClientRecords& m_records;
    Statistics& m_statistics;
};

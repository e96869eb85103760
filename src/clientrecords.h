// The records of the connected clients: the three pools they come from, the
// requests posted with them, and the closing of a client, which gives them
// back once no request on them is outstanding.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "clientecho.h"
#include "halfclosedlist.h"
#include "mempooler.h"

const int MAX_BUFFER_SIZE = 4096;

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
    // The client's state word (the bits in clientrecords.cpp): its references
    // (1 while the socket is open, plus 1 for every posted request whose
    // packet has not yet been handled: whoever brings them to 0 gives the
    // records back, so no record is reused while the system may still write
    // into it), the posts under way, and whether the client is closed and
    // its socket left to the last post under way. So a post never reaches a
    // handle value that the system may already have given to a new socket.
    LONG lRefCount;
    // The socket the client was set up with, kept after the close: every
    // packet of the client came from it, the log names it, and posts use it
    // while the client is open.
    SOCKET acceptedSocket;
    ClientEcho echo;
    // Leading bytes of each data buffer that may be non-zero; every byte past
    // them is zero. Lets the echo clear only what the last block wrote.
    DWORD dwRecvDirtyBytes;
    DWORD dwSendDirtyBytes;
    HalfClosedLink halfClosed;
};

// The client a half-closed list's link belongs to.
inline PerSocketContext* ClientOf(HalfClosedLink* pLink) {
    return pLink != NULL ? CONTAINING_RECORD(pLink, PerSocketContext, halfClosed) : NULL;
}

// One worker may close a client while another posts on it or logs it, so
// once a client is set up its socket is read with this interlocked load;
// CloseClient writes it under the client lock.
SOCKET LoadSocket(PerSocketContext* pPerSocketCtx);

// Lock order: the client lock, then a pool's lock; the client lock is left
// before anything of a lower rank is given up.
class ClientRecords {
public:
    ClientRecords();
    ~ClientRecords();

    // The pools of 3000 clients; false when their memory cannot be had.
    bool CreateMemoryPools();

    // A client's three records, set up for clientsocket, or NULL when a pool
    // is empty (nothing is taken then).
    PerSocketContext* AllocPerSocketContext(SOCKET clientsocket);
    PerIoContext* AllocRecvIoContext();
    PerIoContext* AllocSendIoContext();
    void ReleasePerSocketContext(PerSocketContext* pPerSocketCtx);
    void ReleaseRecvIoContext(PerIoContext* pPerIoCtx);
    void ReleaseSendIoContext(PerIoContext* pPerIoCtx);
    // Ends one reference (see lRefCount); the last gives the records back.
    // Inline: every packet of a client's request ends one.
    void DropReference(PerSocketContext* pPerSocketCtx) {
        if ((InterlockedDecrement(&pPerSocketCtx->lRefCount) & REFERENCE_MASK) != 0) return;
        ReleaseUnderLock(pPerSocketCtx);
    }

    // Post a receive with recvIoCtx, a send with sendIoCtx. True when the
    // request is under way; false after logging why it failed, as on a closed
    // socket once the client is closed. The caller holds a reference (see
    // lRefCount) across the call.
    bool RecvPost(PerSocketContext* pPerSocketCtx);
    bool SendPost(PerSocketContext* pPerSocketCtx);
    // True only for the call that closed an open socket (abortively unless
    // bGraceful); the client leaves the half-closed list then. A post under
    // way meanwhile keeps the socket open until it returns.
    bool CloseClient(PerSocketContext* pPerSocketCtx, bool bGraceful);

    // The client lock, which orders closing against the half-closed list.
    void EnterClientLock();
    void LeaveClientLock();
    HalfClosedList& HalfClosed() { return m_halfClosed; }

private:
    // Bits 0-15 of lRefCount: the references (the other bits: clientrecords.cpp).
    static const LONG REFERENCE_MASK = 0x0000FFFF;

    void ReleaseUnderLock(PerSocketContext* pPerSocketCtx);
    SOCKET BeginPost(PerSocketContext* pPerSocketCtx);
    bool EndPost(PerSocketContext* pPerSocketCtx);
    void CloseOrDefer(PerSocketContext* pPerSocketCtx, SOCKET clientsocket);
    void EndDeferredClose(PerSocketContext* pPerSocketCtx);
    bool PostOutcome(PerSocketContext* pPerSocketCtx, int nErrCode, const char* pszFailureFormat);
    // Cold: kept out of the posts (and their stack frames) even when inlining.
    [[gnu::cold]] void PostFailed(PerSocketContext* pPerSocketCtx, int nErrCode,
                                  const char* pszFailureFormat);

    CRITICAL_SECTION m_cs;  // closing and releasing clients
    MemPooler<PerSocketContext>* m_pSocketCtxPool;
    MemPooler<PerIoContext>* m_pRecvCtxPool;
    MemPooler<PerIoContext>* m_pSendCtxPool;
    HalfClosedList m_halfClosed;  // under m_cs but its unlocked checks
};

/*
 * Wraps one I/O completion port and starts the detached threads that wait on it. Create must
 * succeed first. Associate then ties a socket or handle to the port under a key, and its finished
 * requests, like packets posted by hand, come out of GetCompletionStatus in one of the waiting
 * workers. StopThreadPool ends the workers through the same queue, with packets that carry
 * QUIT_KEY.
 */
#include "iocphandler.h"

#include <process.h>

#include <cassert>

namespace {

void StoreLastError(DWORD* ErrCode) {
    if (ErrCode != NULL) *ErrCode = GetLastError();
}

unsigned __stdcall PooledThreadEntry(void* pArg) {
    static_cast<IIocpProcessThread*>(pArg)->ProcessingLoop();
    return 0;
}

}  // namespace

IocpHandler::IocpHandler() : m_hIOCP(NULL), m_nNumOfPooledThread(0), m_nNumOfStartedThread(0) {}

IocpHandler::~IocpHandler() {
    if (m_hIOCP != NULL) CloseHandle(m_hIOCP);
}

bool IocpHandler::Create(DWORD dwNumOfConcurrentThreads, DWORD* ErrCode) {
    m_hIOCP = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, dwNumOfConcurrentThreads);
    if (m_hIOCP == NULL) {
        StoreLastError(ErrCode);
        return false;
    }
    return true;
}

bool IocpHandler::Associate(SOCKET hSocket, ULONG_PTR CompletionKey, DWORD* ErrCode) {
    assert(hSocket!=INVALID_SOCKET);
    return Associate(reinterpret_cast<HANDLE>(hSocket), CompletionKey, ErrCode);
}

bool IocpHandler::Associate(HANDLE hDevice, ULONG_PTR CompletionKey, DWORD* ErrCode) {
    assert(hDevice!=INVALID_HANDLE_VALUE);
    assert(CompletionKey!=0);
    HANDLE hRet = CreateIoCompletionPort(hDevice, m_hIOCP, CompletionKey, 0);
    // On success the call returns the port it was given, so a different value, NULL included,
    // means failure.
    if (hRet != m_hIOCP) {
        StoreLastError(ErrCode);
        return false;
    }
    return true;
}

BOOL IocpHandler::PostCompletionStatus(ULONG_PTR CompletionKey, DWORD dwBytesTransferred,
                                       LPOVERLAPPED pOverlapped, DWORD* ErrCode) {
    BOOL bRet = PostQueuedCompletionStatus(m_hIOCP, dwBytesTransferred, CompletionKey, pOverlapped);
    if (!bRet) StoreLastError(ErrCode);
    return bRet;
}

BOOL IocpHandler::GetCompletionStatus(ULONG_PTR* pCompletionKey, LPDWORD pdwBytesTransferred,
                                      LPOVERLAPPED* ppOverlapped, DWORD* ErrCode,
                                      DWORD dwWaitingTime) {
    BOOL bRet = GetQueuedCompletionStatus(m_hIOCP, pdwBytesTransferred, pCompletionKey,
                                          ppOverlapped, dwWaitingTime);
    // FALSE covers both a timeout and a dequeued packet of a failed request; only the latter sets
    // *ppOverlapped to non-null, so callers must test it.
    if (!bRet) StoreLastError(ErrCode);
    return bRet;
}

bool IocpHandler::CreateThreadPool(IIocpProcessThread* piProcessThread, int nNumOfPooledThread) {
    assert(piProcessThread);
    assert(nNumOfPooledThread>=0);
    if (nNumOfPooledThread == 0) {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        // With 4 processors this gives 4 * 2 + 2 = 10 workers.
        nNumOfPooledThread = static_cast<int>(si.dwNumberOfProcessors) * 2 + 2;
    }
    m_nNumOfPooledThread = nNumOfPooledThread;

    bool bAllStarted = true;
    for (int i = 0; i < nNumOfPooledThread; ++i) {
        unsigned dwThreadId = 0;
        HANDLE hThread = reinterpret_cast<HANDLE>(
            _beginthreadex(NULL, 0, PooledThreadEntry, piProcessThread, 0, &dwThreadId));
        if (hThread == NULL) {
            bAllStarted = false;
            continue;
        }
        // Closing the handle leaves the thread running, but it can no longer be joined through it.
        CloseHandle(hThread);
        ++m_nNumOfStartedThread;
    }
    return bAllStarted;
}

void IocpHandler::StopThreadPool() {
    // If 10 workers were set out and 9 started, 10 packets are posted and one stays queued, as
    // each worker leaves after one.
    for (int i = 0; i < m_nNumOfPooledThread; ++i) PostCompletionStatus(QUIT_KEY, 0, NULL, NULL);
}

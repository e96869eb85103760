// One I/O completion port and the pool of worker threads that wait on it.
#pragma once

#include <winsock2.h>
#include <windows.h>

// Completion key of the packet that ends one worker thread.
const ULONG_PTR QUIT_KEY = 1;

// What every worker thread runs: the loop returns when its thread is to end.
struct IIocpProcessThread {
    virtual void ProcessingLoop() = 0;
};

class IocpHandler {
public:
    IocpHandler();
    ~IocpHandler();

    // ErrCode, where given, receives GetLastError() when a call fails.
    bool Create(DWORD dwNumOfConcurrentThreads, DWORD* ErrCode);
    bool Associate(SOCKET hSocket, ULONG_PTR CompletionKey, DWORD* ErrCode);
    bool Associate(HANDLE hDevice, ULONG_PTR CompletionKey, DWORD* ErrCode);
    BOOL PostCompletionStatus(ULONG_PTR CompletionKey, DWORD dwBytesTransferred,
                              LPOVERLAPPED pOverlapped, DWORD* ErrCode);
    BOOL GetCompletionStatus(ULONG_PTR* pCompletionKey, LPDWORD pdwBytesTransferred,
                             LPOVERLAPPED* ppOverlapped, DWORD* ErrCode, DWORD dwWaitingTime);

    // Starts nNumOfPooledThread detached workers (0: 2 x processors + 2), each
    // running piProcessThread->ProcessingLoop(); true when every start worked.
    bool CreateThreadPool(IIocpProcessThread* piProcessThread, int nNumOfPooledThread);
    // Posts one quit packet per worker that CreateThreadPool set out to start.
    void StopThreadPool();

    // The workers that did start: the ones that will take a quit packet.
    int GetNumOfStartedThread() const { return m_nNumOfStartedThread; }

private:
    HANDLE m_hIOCP;
    int m_nNumOfPooledThread;
    int m_nNumOfStartedThread;
};

// POSIX side. Threads: CreateThread and _beginthreadex on detached pthreads,
// thread ids, Sleep. The handle is an object signalled when the thread ends;
// the thread holds its own reference, so closing the handle leaves it running.
#include <process.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "critical_section.h"
#include "fault.h"
#include "object_ref.h"
#include "process_setup.h"
#include "service_notify.h"
#include "waitable_state.h"

PAL_LINK_PROCESS_SETUP();

namespace pal {

// Ids are handed out from 1 in order and never reused; a thread that the
// layer did not start takes the next one the first time it asks.
__thread DWORD t_dwThreadId = kNoThreadId;

namespace {

std::atomic<DWORD> g_dwNextThreadId{1};

class thread final : public object {
public:
    thread(LPTHREAD_START_ROUTINE pfnStart, LPVOID pParameter)
        : m_pfnStart(pfnStart), m_pParameter(pParameter), m_dwThreadId(g_dwNextThreadId++) {}

    DWORD id() const { return m_dwThreadId; }
    DWORD wait(DWORD dwMilliseconds) override {
        return m_ended.wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    // The pthread's body; takes over the thread's reference.
    static void* run(void* pvThread);

private:
    const LPTHREAD_START_ROUTINE m_pfnStart;
    const LPVOID m_pParameter;
    const DWORD m_dwThreadId;
    waitable_state m_ended{true, false};
};

void* thread::run(void* pvThread) {
    auto* pThread = static_cast<thread*>(pvThread);
    object_ref pOwnRef(pThread);
    t_dwThreadId = pThread->m_dwThreadId;
    pThread->m_pfnStart(pThread->m_pParameter);
    pThread->m_ended.set();
    return nullptr;
}

struct thread_attributes {
    pthread_attr_t attr;
    thread_attributes() { pthread_attr_init(&attr); }
    ~thread_attributes() { pthread_attr_destroy(&attr); }
};

// Starts the pthread detached, with the stop signals blocked from its first
// instruction so that they reach the main thread. Returns an errno.
int start_detached(thread* pThread, SIZE_T dwStackSize) {
    thread_attributes attrs;
    pthread_attr_setdetachstate(&attrs.attr, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        const SIZE_T dwPage = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
        SIZE_T dwSize = std::max<SIZE_T>(dwStackSize, PTHREAD_STACK_MIN);
        dwSize = (dwSize + dwPage - 1) / dwPage * dwPage;
        if (int nErr = pthread_attr_setstacksize(&attrs.attr, dwSize)) return nErr;
    }
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    for (int nSignal : pal::process_setup::k_stopSignals) sigaddset(&stopSignals, nSignal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    pthread_t tid;
    int nErr = pthread_create(&tid, &attrs.attr, &thread::run, pThread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return nErr;
}

HANDLE start_thread(SIZE_T dwStackSize, LPTHREAD_START_ROUTINE pfnStart, LPVOID pParameter,
                    LPDWORD pdwThreadId) {
    if (pfnStart == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* pThread = new (std::nothrow) thread(pfnStart, pParameter);
    if (pThread == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE hThread = publish(pThread);
    pThread->add_ref();  // the running thread's own reference
    if (int nErr = start_detached(pThread, dwStackSize)) {
        pThread->release();
        unpublish(hThread);
        SetLastError(nErr == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (pdwThreadId != nullptr) *pdwThreadId = pThread->id();
    return hThread;
}

}  // namespace
}  // namespace pal

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpThreadAttributes != nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DWORD dwFault = pal::fault::injected("CreateThread")) {
        SetLastError(dwFault);
        return nullptr;
    }
    return pal::start_thread(dwStackSize, lpStartAddress, lpParameter, lpThreadId);
}

std::uintptr_t _beginthreadex(void* security, unsigned stack_size,
                              unsigned(__stdcall* start_address)(void*), void* arglist,
                              unsigned initflag, unsigned* thrdaddr) {
    HANDLE hThread = nullptr;
    if (security != nullptr || initflag != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (DWORD dwFault = pal::fault::injected("_beginthreadex")) {
        SetLastError(dwFault);
    } else {
        hThread = pal::start_thread(stack_size, start_address, arglist, thrdaddr);
    }
    // The worker pool's threads start so: one that does not fails the start.
    if (hThread == nullptr)
        pal::service_notify::start_step_failed("_beginthreadex", GetLastError(), 0);
    return reinterpret_cast<std::uintptr_t>(hThread);
}

DWORD GetCurrentThreadId() {
    if (pal::t_dwThreadId == pal::kNoThreadId) pal::t_dwThreadId = pal::g_dwNextThreadId++;
    return pal::t_dwThreadId;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
    } else if (dwMilliseconds == INFINITE) {
        for (;;) pause();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
    }
}

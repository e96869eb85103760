// POSIX side. The kernel32 calls the server uses: threads, waits, critical
// sections, interlocked operations, memory, time, debugger output and the
// I/O completion port.
#pragma once

#include <pal/base.h>

// ---- last error -----------------------------------------------------------
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// ---- handles, threads, events, waits --------------------------------------
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_FAILED 0xFFFFFFFFu

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD GetCurrentThreadId();

namespace pal {
// This thread's GetCurrentThreadId, or kNoThreadId until the thread first
// asks for it (thread.cpp): one load for the inline critical section calls.
// kNoThreadId is never an id, so such a thread never matches an owner.
constexpr DWORD kNoThreadId = 0xFFFFFFFFu;
extern __thread DWORD t_dwThreadId;
}  // namespace pal

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);
void Sleep(DWORD dwMilliseconds);

// ---- system information ---------------------------------------------------
typedef struct _SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF
#define PROCESSOR_AMD_X8664 8664

void GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// ---- critical sections ----------------------------------------------------
// A recursive lock on one futex word; the layout is the layer's own.
typedef struct _CRITICAL_SECTION {
    LONG LockWord;        // the futex word lock (lock_word below): 0 free
    LONG RecursionCount;  // times the owner has entered
    DWORD OwningThread;   // GetCurrentThreadId of the owner, 0 when free
    DWORD SpinCount;      // tries before sleeping on the futex
    DWORD DebugInfo;      // 0x1e1ec7ed while initialised, to catch misuse
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

namespace pal {

// The uncontended halves of the layer's futex word lock (src/kernel/
// lock_word.h), here so that critical sections inline them. Bit 0 of the
// word is set while the lock is held, bit 1 while a thread may sleep on it.
namespace lock_word {

constexpr std::int32_t kHeld = 1;
constexpr std::int32_t kSleepers = 2;

// One locked bit-test-and-set: a held word is left as it was, a free one is
// this thread's, marked for sleepers still if it was.
inline bool try_lock(std::int32_t* pWord) {
    return (__atomic_fetch_or(pWord, kHeld, __ATOMIC_ACQUIRE) & kHeld) == 0;
}

// Spins up to nSpins times while the word is held, then sleeps on it until
// it is this thread's. Both stay out of line (also under link-time
// optimization), so the uncontended lock and unlock inline small.
[[gnu::noinline]] void lock_contended(std::int32_t* pWord, std::uint32_t nSpins);
[[gnu::noinline]] void unlock_contended(std::int32_t* pWord);

// One locked decrement clears the held bit; what is left is the sleepers bit.
inline void unlock(std::int32_t* pWord) {
    if (__atomic_sub_fetch(pWord, kHeld, __ATOMIC_RELEASE) != 0) unlock_contended(pWord);
}

}  // namespace lock_word

// Enter and leave inline what an uncontended lock needs; the rest is out of
// line in critical_section.cpp.
namespace critical_section {

constexpr DWORD kLive = 0x1e1ec7ed;  // DebugInfo from initialise to delete

// Everything but the first enter of a free section by a thread with an id:
// the checks, recursion, a held section, the thread's first id.
[[gnu::noinline]] void enter_slow(LPCRITICAL_SECTION lpCriticalSection);
// Stops the program with the check that a leave failed.
[[noreturn, gnu::noinline]] void leave_misused(LPCRITICAL_SECTION lpCriticalSection);

}  // namespace critical_section
}  // namespace pal

// OwningThread is written only by the owner and read only to compare with the
// reader's own id (no thread but the owner can find its id there); it is
// atomic because non-owners read it.
[[gnu::always_inline]] inline void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD dwSelf = pal::t_dwThreadId;
    if (__builtin_expect(lpCriticalSection != nullptr &&
                             lpCriticalSection->DebugInfo == pal::critical_section::kLive &&
                             dwSelf != pal::kNoThreadId &&
                             pal::lock_word::try_lock(&lpCriticalSection->LockWord),
                         true)) {
        __atomic_store_n(&lpCriticalSection->OwningThread, dwSelf, __ATOMIC_RELAXED);
        lpCriticalSection->RecursionCount = 1;
        return;
    }
    pal::critical_section::enter_slow(lpCriticalSection);
}

[[gnu::always_inline]] inline void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr ||
        lpCriticalSection->DebugInfo != pal::critical_section::kLive ||
        __atomic_load_n(&lpCriticalSection->OwningThread, __ATOMIC_RELAXED) != pal::t_dwThreadId) {
        pal::critical_section::leave_misused(lpCriticalSection);
    }
    if (__builtin_expect(lpCriticalSection->RecursionCount != 1, false)) {
        --lpCriticalSection->RecursionCount;
        return;
    }
    lpCriticalSection->RecursionCount = 0;
    __atomic_store_n(&lpCriticalSection->OwningThread, 0, __ATOMIC_RELAXED);
    pal::lock_word::unlock(&lpCriticalSection->LockWord);
}

// ---- interlocked operations (full barriers, as on Windows) ----------------
inline LONG InterlockedIncrement(LONG volatile* lpAddend) {
    return __atomic_add_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* lpAddend) {
    return __atomic_sub_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return Comperand;
}

// ---- memory ---------------------------------------------------------------
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_RELEASE 0x00008000
#define PAGE_READWRITE 0x04

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);

// ---- time -----------------------------------------------------------------
// Milliseconds since the system started, 32 bits, wrapping after 49.7 days.
DWORD GetTickCount();

// ---- debugger output ------------------------------------------------------
void OutputDebugStringA(LPCSTR lpOutputString);

// ---- modules --------------------------------------------------------------
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
#define ERROR_MOD_NOT_FOUND 126L
HMODULE GetModuleHandleA(LPCSTR lpModuleName);

// ---- I/O completion ports -------------------------------------------------
HANDLE CreateIoCompletionPort(HANDLE FileHandle, HANDLE ExistingCompletionPort,
                              ULONG_PTR CompletionKey, DWORD NumberOfConcurrentThreads);
BOOL GetQueuedCompletionStatus(HANDLE CompletionPort, LPDWORD lpNumberOfBytesTransferred,
                               PULONG_PTR lpCompletionKey, LPOVERLAPPED* lpOverlapped,
                               DWORD dwMilliseconds);
BOOL PostQueuedCompletionStatus(HANDLE CompletionPort, DWORD dwNumberOfBytesTransferred,
                                ULONG_PTR dwCompletionKey, LPOVERLAPPED lpOverlapped);

/*
 * Answers tick reads from a stored value or from steady_clock, as atomic flags decide, and can
 * hold a reader in an endless sleep.
 */
#include "fake_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<bool> g_bFrozen(false);
std::atomic<DWORD> g_dwFrozenTick(0);
std::atomic<bool> g_bBlocking(false);
std::thread::id g_testThread;  // written before g_bBlocking is set
std::atomic<int> g_nBlocked(0);
thread_local unsigned t_nCalls = 0;
}  // namespace

void BlockTheUiThreadInUpdateDisplay() {
    g_testThread = std::this_thread::get_id();
    g_bBlocking = true;
}

bool WaitForABlockedTickReader() {
    for (int i = 0; i < 1000 && g_nBlocked == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return g_nBlocked > 0;
}

void SetFakeTick(DWORD dwTick) {
    // Stored before the flag, so a reader that finds the clock newly frozen cannot get the earlier
    // value.
    g_dwFrozenTick = dwTick;
    g_bFrozen = true;
}

void UseRealTick() { g_bFrozen = false; }

DWORD GetTickCount() {
    ++t_nCalls;
    // The count is per thread and includes this call: a thread's 4th call can stop here, its 5th
    // cannot.
    if (g_bBlocking && std::this_thread::get_id() != g_testThread && t_nCalls % 2 == 0) {
        ++g_nBlocked;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (g_bFrozen) return g_dwFrozenTick;
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

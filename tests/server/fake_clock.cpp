#include "fake_clock.h"

#include <atomic>
#include <chrono>

namespace {
std::atomic<bool> g_bFrozen(false);
std::atomic<DWORD> g_dwFrozenTick(0);
}  // namespace

void SetFakeTick(DWORD dwTick) {
    g_dwFrozenTick = dwTick;
    g_bFrozen = true;
}

void UseRealTick() { g_bFrozen = false; }

DWORD GetTickCount() {
    if (g_bFrozen) return g_dwFrozenTick;
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

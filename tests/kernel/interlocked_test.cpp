// Interlocked operations on a pointer-sized word, the width of a SOCKET on
// either Windows: what each returns, and that concurrent updates lose nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "bounds.h"

namespace {

PVOID AsPointer(std::uintptr_t value) { return reinterpret_cast<PVOID>(value); }

TEST(InterlockedPointer, ExchangeAndCompareExchangeReturnTheOldWord) {
    const std::uintptr_t kAllOnes = ~std::uintptr_t(0);  // INVALID_SOCKET's bits
    PVOID volatile word = AsPointer(7);
    EXPECT_EQ(InterlockedExchangePointer(&word, AsPointer(kAllOnes)), AsPointer(7));
    EXPECT_EQ(word, AsPointer(kAllOnes));

    const struct {
        std::uintptr_t comperand;
        std::uintptr_t after;  // the word once the call is done
    } cases[] = {{8, kAllOnes}, {kAllOnes, 9}};  // no match: unchanged; match: swapped
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comperand);
        PVOID pvBefore = word;
        EXPECT_EQ(InterlockedCompareExchangePointer(&word, AsPointer(9), AsPointer(c.comperand)),
                  pvBefore);
        EXPECT_EQ(word, AsPointer(c.after));
    }
}

struct shared_word {
    PVOID volatile pvCount = nullptr;
    int nIterations = 0;
};

// Adds one by compare-and-swap, retrying when another thread got in first.
DWORD WINAPI CountByCompareExchange(LPVOID pvShared) {
    auto* pShared = static_cast<shared_word*>(pvShared);
    for (int i = 0; i < pShared->nIterations; ++i) {
        PVOID pvSeen = InterlockedCompareExchangePointer(&pShared->pvCount, nullptr, nullptr);
        for (;;) {
            PVOID pvNext = AsPointer(reinterpret_cast<std::uintptr_t>(pvSeen) + 1);
            PVOID pvFound = InterlockedCompareExchangePointer(&pShared->pvCount, pvNext, pvSeen);
            if (pvFound == pvSeen) break;
            pvSeen = pvFound;
        }
    }
    return 0;
}

TEST(InterlockedPointer, ConcurrentCompareExchangesLoseNoUpdate) {
    constexpr int kThreads = 8;
    shared_word shared;
    shared.nIterations = 20000;
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(CreateThread(nullptr, 0, CountByCompareExchange, &shared, 0, nullptr));
        ASSERT_NE(threads.back(), nullptr);
    }
    for (HANDLE hThread : threads) {
        EXPECT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
        CloseHandle(hThread);
    }
    EXPECT_EQ(shared.pvCount, AsPointer(std::uintptr_t(kThreads) * shared.nIterations));
}

}  // namespace

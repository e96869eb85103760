// The slot lock keeps one holder at a time under contention, and a thread
// that went to sleep on it is woken when the holder gives it back.
#include "net/socket_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(SlotLock, ContendedIncrementsLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 100000;
    pal::net::slot_lock lock;
    long nCount = 0;  // guarded by lock only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::lock_guard<pal::net::slot_lock> hold(lock);
                ++nCount;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(nCount, long{kThreads} * kRounds);
}

TEST(SlotLock, SleeperIsWokenWhenTheHolderLeaves) {
    pal::net::slot_lock lock;
    lock.lock();
    bool bEntered = false;
    std::thread waiter([&] {
        std::lock_guard<pal::net::slot_lock> hold(lock);
        bEntered = true;
    });
    // Long past the spins: the waiter sleeps on the word by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.unlock();
    waiter.join();
    std::lock_guard<pal::net::slot_lock> hold(lock);
    EXPECT_TRUE(bEntered);
}

}  // namespace

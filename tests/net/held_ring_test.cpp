// A thread's ring has one consumer at a time: the thread in the port's code,
// or a standby that held it out while it was in its handler. Packets the
// thread pushes from its handler while it is held out are neither lost nor
// taken twice.
#include "kernel/cpu_relax.h"
#include "net/port/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using pal::net::packet;
using pal::net::worker;

TEST(HeldRing, EveryPacketIsTakenOnceByTheThreadOrTheStandby) {
    constexpr std::uintptr_t kPackets = 200000;
    constexpr int kTakesWanted = 200;
    worker self;
    std::vector<std::uintptr_t> popped, taken;
    std::atomic<bool> bDone{false};
    std::atomic<int> nTakes{0};

    std::thread standby([&] {
        while (!bDone.load()) {
            const std::uint32_t nSeen = self.word(std::memory_order_relaxed);
            if (worker::place_of(nSeen) != worker::kHandling || !self.hold_out(nSeen)) continue;
            const std::size_t nBefore = taken.size();
            for (packet p; self.local.pop(p);) taken.push_back(p.key);
            self.let_in();
            if (taken.size() != nBefore) nTakes.fetch_add(1);
        }
    });
    // The thread's dequeues: its own packets, then a handler that completes
    // one request at once, until the standby has taken often enough.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uintptr_t nPushed = 0;
    while ((nPushed < kPackets || nTakes.load() < kTakesWanted) &&
           std::chrono::steady_clock::now() < end) {
        self.enter_port();
        for (packet p; self.local.pop(p);) popped.push_back(p.key);
        self.set_place(worker::kHandling, std::memory_order_release);
        if (self.local.push(packet{nPushed, 0, nullptr, 0})) ++nPushed;
        for (int i = 0; i < 50; ++i) pal::cpu_relax();
    }
    bDone = true;
    standby.join();
    self.enter_port();
    for (packet p; self.local.pop(p);) popped.push_back(p.key);

    EXPECT_GE(nTakes.load(), kTakesWanted);
    // Each side sees the packets in the order pushed; together, each once.
    std::vector<int> nSeen(nPushed, 0);
    for (const std::vector<std::uintptr_t>* pKeys : {&popped, &taken}) {
        for (std::size_t i = 0; i < pKeys->size(); ++i) {
            ASSERT_LT((*pKeys)[i], nPushed);
            if (i > 0) {
                ASSERT_LT((*pKeys)[i - 1], (*pKeys)[i]);
            }
            ++nSeen[(*pKeys)[i]];
        }
    }
    for (std::uintptr_t i = 0; i < nPushed; ++i) ASSERT_EQ(nSeen[i], 1) << "packet " << i;
}

}  // namespace

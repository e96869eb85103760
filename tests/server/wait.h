// Bounded polling: every wait in these tests ends, met or not.
#pragma once

#include <chrono>
#include <thread>

// Generous bound for anything another thread has to do; a slow or loaded
// machine still finishes far inside it.
const int WAIT_BOUND_MS = 10000;

// Polls pred every few milliseconds until it holds or nMilliseconds pass;
// the result is the last value of pred.
template <typename Pred>
bool WaitUntil(Pred pred, int nMilliseconds = WAIT_BOUND_MS) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Bounded waiting for the end-to-end tests. Every wait is scaled by
// IOCP_ECHO_TEST_TIMEOUT_SCALE (a positive number, default 1) so that slow
// machines can stretch all limits at once without editing the tests.
#pragma once

#include <chrono>
#include <thread>

namespace e2e {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

double TimeoutScale();

// `base` stretched by the time-out scale.
Millis Scaled(Millis base);

// Polls `done` every `step` until it returns true or `timeout` (already
// scaled by the caller) has passed; the result is the last look at `done`,
// taken once more at the deadline so a condition met during the last sleep
// still counts.
template <class Pred>
bool WaitUntil(Pred done, Millis timeout, Millis step = Millis(20)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return done();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace e2e

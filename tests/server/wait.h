// Bounded polling for the server's tests, on the end-to-end tests' helper, so
// that IOCP_ECHO_TEST_TIMEOUT_SCALE stretches these bounds too: every wait
// ends, met or not.
#pragma once

#include "../e2e/support/wait.h"

// Generous bound for anything another thread has to do; a slow or loaded
// machine still finishes far inside it.
inline e2e::Millis WaitBound() { return e2e::Scaled(e2e::Millis(10000)); }
inline int WaitBoundMs() { return static_cast<int>(WaitBound().count()); }

// Polls pred every 2 ms (these tests wait often, and briefly) until it holds
// or the bound has passed; the result is the last value of pred.
template <typename Pred>
bool Eventually(Pred pred) {
    return e2e::WaitUntil(pred, WaitBound(), e2e::Millis(2));
}

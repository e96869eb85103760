// Whether this kernel sets up an io_uring for the test itself (a sandbox or
// kernel.io_uring_disabled may refuse it): a ring set up the one way the
// layer sets its own up (header only).
#pragma once

#include "../../../pal/src/net/port/uring_mapping.h"

namespace e2e {

inline bool KernelAllowsIoUring() {
    io_uring_params params{};
    pal::net::uring_mapping ring;
    return ring.open(2, params) == 0;
}

}  // namespace e2e

// Whether this kernel sets up an io_uring for the test itself (a sandbox or
// kernel.io_uring_disabled may refuse it).
#pragma once

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace e2e {

inline bool KernelAllowsIoUring() {
    io_uring_params params{};
    const long fd = syscall(__NR_io_uring_setup, 2, &params);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

}  // namespace e2e

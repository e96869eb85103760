// POSIX side. Which backend the process's ports run on: IOCP_ECHO_PORT_BACKEND
// (epoll or io_uring) when set, else io_uring where the kernel allows it
// (a probe: seccomp filters and kernel.io_uring_disabled refuse it) and epoll
// otherwise. Decided at the first port and said once in the debug output.
#pragma once

#include "backend.h"

#include <memory>

namespace pal::net {

// Null with errno set when the backend asked for is unknown (EINVAL) or
// refused (EOPNOTSUPP); the debug output says why, in a text that says Error
// (so the journal gives it priority err).
std::unique_ptr<backend> make_backend(unsigned nShards);

}  // namespace pal::net

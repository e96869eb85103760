// POSIX side. Which backend the process's ports run on: IOCP_ECHO_PORT_BACKEND
// (epoll or io_uring) when set, else io_uring where the kernel serves it and
// epoll otherwise. Decided at the first port, on a trial of what its rings
// need (seccomp filters, kernel.io_uring_disabled and memory can refuse any
// of it), and said once in the debug output, with the call refused.
#pragma once

#include "backend.h"

#include <memory>

namespace pal::net {

// Null with errno set when the backend asked for is unknown (EINVAL) or
// refused (EOPNOTSUPP); the debug output says why, in a text that says Error
// (so the journal gives it priority err).
std::unique_ptr<backend> make_backend(unsigned nShards);

}  // namespace pal::net

// POSIX side. What closing a socket does to its overlapped requests.
#pragma once

#include "socket_table.h"

namespace pal::net {

// Completes the socket's pending requests as aborted (ECANCELED) and gives
// up its port; called with the slot's lock held, before fd is closed.
void end_requests(slot& s);

}  // namespace pal::net

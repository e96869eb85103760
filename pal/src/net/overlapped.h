// POSIX side. What closing a socket does to its overlapped requests.
#pragma once

#include "socket_table.h"

namespace pal::net {

// Ends the socket's pending requests as aborted (ECANCELED) and, once none
// is left in the kernel, gives up its port; called with the slot's lock held
// and the slot closed. True when its descriptor may be closed now; false
// when the end of its last request closes it.
bool end_requests(slot& s);

}  // namespace pal::net

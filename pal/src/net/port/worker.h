// POSIX side. A thread's state on the port it waits on (one per thread).
#pragma once

#include "local_ring.h"
#include "parked_stack.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace pal::net {

class port;

struct worker {
    port* pPort = nullptr;        // holds a reference while set
    std::vector<unsigned> owned;  // shards it polls; the owners' table says whether still its own
    // Where the thread is: in its handler, in the port's code, or asleep in
    // epoll_wait/poll on its shards (posters and the standby read it).
    enum : int { kHandling, kInPort, kInWait };
    std::atomic<int> nState{kHandling};
    int nTid = 0;  // the kernel's id of the thread, for the standby's look at it
    std::atomic<std::uint32_t> nSeq{0};  // moved on by every dequeue (the standby watches it)
    bool bSpareRunning = false;          // counted in the port's running spares
    local_ring local;
    waiter parked;

    // Leaves the port, flushing the kept packets to its shared queue, so none
    // is stranded when the thread ends.
    ~worker();
};

}  // namespace pal::net

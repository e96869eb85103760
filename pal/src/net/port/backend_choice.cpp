// POSIX side. The choice of the ports' backend, made once per process.
#include "backend_choice.h"

#include "epoll_backend.h"
#include "uring_backend.h"
#include "uring_mapping.h"

#include <windows.h>

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pal::net {
namespace {

enum class kind { epoll, io_uring, none };

struct choice {
    kind backend;
    int nErr;  // with none: EINVAL for an unknown name, EOPNOTSUPP for a refusal
};

// Why io_uring cannot serve: the call the kernel refused and its errno
// value; nErr 0 when it can.
struct refusal {
    const char* pszCall;
    int nErr;
};

// What the io_uring backend needs of the kernel: a ring set up as it sets
// its own up, completions kept back rather than dropped, waits with a time
// limit, cancels without a completion of their own, and its four requests.
refusal probe_io_uring() {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    params.cq_entries = 4;
    uring_mapping ring;
    if (const int nErr = ring.open(2, params)) return {"io_uring_setup", nErr};
    const int fd = ring.fd;
    constexpr unsigned kFeatures =
        IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG | IORING_FEAT_CQE_SKIP;
    refusal r{"io_uring_setup", (params.features & kFeatures) == kFeatures ? 0 : EOPNOTSUPP};
    constexpr unsigned kOps = IORING_OP_LAST;
    alignas(
        io_uring_probe) char buffer[sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op)] = {};
    auto* pProbe = reinterpret_cast<io_uring_probe*>(buffer);
    if (r.nErr == 0 &&
        syscall(__NR_io_uring_register, fd, IORING_REGISTER_PROBE, pProbe, kOps) < 0) {
        r = {"io_uring_register", errno};
    }
    for (unsigned op : {IORING_OP_NOP, IORING_OP_RECV, IORING_OP_SEND, IORING_OP_ASYNC_CANCEL}) {
        if (r.nErr == 0 &&
            (op > pProbe->last_op || !(pProbe->ops[op].flags & IO_URING_OP_SUPPORTED))) {
            r = {"io_uring_register", EOPNOTSUPP};
        }
    }
    return r;
}

// The port's own rings, made as its backend makes them (every shard's, at
// their sizes), and the first entered as the shards' waits enter: a no-op
// submitted and waited for with a time limit. A system-call filter may
// allow the probe's small ring and refuse these, or refuse only the enter;
// memory may run short only at the real sizes.
refusal try_rings(unsigned nShards) {
    std::unique_ptr<uring_ring[]> rings(new uring_ring[nShards]);
    for (unsigned i = 0; i < nShards; ++i) {
        if (int nErr = rings[i].open(g_ringSizes.nSqEntries, g_ringSizes.nCqEntries))
            return {"io_uring_setup", nErr};
    }
    io_uring_sqe nop{};
    nop.opcode = IORING_OP_NOP;
    rings[0].push(nop);
    __kernel_timespec limit{1, 0};
    io_uring_getevents_arg arg{};
    arg.ts = reinterpret_cast<std::uint64_t>(&limit);
    if (syscall(__NR_io_uring_enter, rings[0].fd(), 1, 1,
                IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof arg) < 0) {
        return {"io_uring_enter", errno};
    }
    return {"io_uring_enter", 0};
}

refusal try_io_uring(unsigned nShards) {
    const refusal r = probe_io_uring();
    return r.nErr != 0 ? r : try_rings(nShards);
}

void say(const char* pszFormat, const char* pszDetail) {
    char szText[200];
    std::snprintf(szText, sizeof szText, pszFormat, pszDetail);
    OutputDebugStringA(szText);
}

// The variable's answer, and the trial's where it is needed; said once.
choice choose(unsigned nShards) {
    const char* pszAsked = std::getenv("IOCP_ECHO_PORT_BACKEND");
    if (pszAsked != nullptr && *pszAsked == '\0') pszAsked = nullptr;  // empty: as unset
    if (pszAsked != nullptr && std::strcmp(pszAsked, "epoll") == 0) {
        say("Completion port backend: epoll (%s)\n", "IOCP_ECHO_PORT_BACKEND");
        return {kind::epoll, 0};
    }
    const bool bForced = pszAsked != nullptr && std::strcmp(pszAsked, "io_uring") == 0;
    if (pszAsked != nullptr && !bForced) {
        say("Completion Port Backend Error: IOCP_ECHO_PORT_BACKEND must be epoll or io_uring, "
            "not \"%.64s\"\n",
            pszAsked);
        return {kind::none, EINVAL};
    }
    if (const refusal r = try_io_uring(nShards); r.nErr != 0) {
        char szWhy[120];
        std::snprintf(szWhy, sizeof szWhy, "%s: %s", r.pszCall, std::strerror(r.nErr));
        if (bForced) {
            say("Completion Port Backend Error: the kernel refuses io_uring (%s)\n", szWhy);
            return {kind::none, EOPNOTSUPP};
        }
        say("Completion port backend: epoll (io_uring refused: %s)\n", szWhy);
        return {kind::epoll, 0};
    }
    say("Completion port backend: io_uring%s\n", bForced ? " (IOCP_ECHO_PORT_BACKEND)" : "");
    return {kind::io_uring, 0};
}

}  // namespace

std::unique_ptr<backend> make_backend(unsigned nShards) {
    static const choice s_choice = choose(nShards);
    switch (s_choice.backend) {
        case kind::epoll:
            return std::make_unique<epoll_backend>(nShards);
        case kind::io_uring:
            return std::make_unique<uring_backend>(nShards);
        case kind::none:
            break;
    }
    errno = s_choice.nErr;
    return nullptr;
}

}  // namespace pal::net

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

// What the io_uring backend needs of the kernel: a ring set up as it sets
// its own up, completions kept back rather than dropped, waits with a time
// limit, cancels without a completion of their own, and its four requests.
// 0, or why not.
int probe_io_uring() {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    params.cq_entries = 4;
    uring_mapping ring;
    if (const int nErr = ring.open(2, params)) return nErr;
    const int fd = ring.fd;
    constexpr unsigned kFeatures =
        IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG | IORING_FEAT_CQE_SKIP;
    int nErr = (params.features & kFeatures) == kFeatures ? 0 : EOPNOTSUPP;
    constexpr unsigned kOps = IORING_OP_LAST;
    alignas(
        io_uring_probe) char buffer[sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op)] = {};
    auto* pProbe = reinterpret_cast<io_uring_probe*>(buffer);
    if (nErr == 0 && syscall(__NR_io_uring_register, fd, IORING_REGISTER_PROBE, pProbe, kOps) < 0) {
        nErr = errno;
    }
    for (unsigned op : {IORING_OP_NOP, IORING_OP_RECV, IORING_OP_SEND, IORING_OP_ASYNC_CANCEL}) {
        if (nErr == 0 &&
            (op > pProbe->last_op || !(pProbe->ops[op].flags & IO_URING_OP_SUPPORTED))) {
            nErr = EOPNOTSUPP;
        }
    }
    return nErr;
}

void say(const char* pszFormat, const char* pszDetail) {
    char szText[200];
    std::snprintf(szText, sizeof szText, pszFormat, pszDetail);
    OutputDebugStringA(szText);
}

// The variable's answer, and the probe's where it is needed; said once.
choice choose() {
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
    if (const int nErr = probe_io_uring()) {
        if (bForced) {
            say("Completion Port Backend Error: the kernel refuses io_uring: %s\n",
                std::strerror(nErr));
            return {kind::none, EOPNOTSUPP};
        }
        say("Completion port backend: epoll (io_uring refused: %s)\n", std::strerror(nErr));
        return {kind::epoll, 0};
    }
    say("Completion port backend: io_uring%s\n", bForced ? " (IOCP_ECHO_PORT_BACKEND)" : "");
    return {kind::io_uring, 0};
}

}  // namespace

std::unique_ptr<backend> make_backend(unsigned nShards) {
    static const choice s_choice = choose();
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

// refuse-syscall NAME ERRNO PROGRAM [ARG...]: runs PROGRAM under a seccomp
// filter that fails the system call NAME with ERRNO (a number) and allows
// every other, as a container runtime's profile refuses io_uring.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this build"
#endif

struct named_call {
    const char* pszName;
    int nNumber;
};

constexpr named_call kCalls[] = {{"io_uring_setup", __NR_io_uring_setup},
                                 {"io_uring_enter", __NR_io_uring_enter},
                                 {"io_uring_register", __NR_io_uring_register}};

int number_of(const char* pszName) {
    for (const named_call& call : kCalls) {
        if (std::strcmp(call.pszName, pszName) == 0) return call.nNumber;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // With fewer than four arguments argv[1] and argv[2] are left unread, and the -1 leads to the
    // usage message, as an unknown name does.
    const int nCall = argc >= 4 ? number_of(argv[1]) : -1;
    const int nErr = argc >= 4 ? std::atoi(argv[2]) : 0;
    // SECCOMP_RET_DATA masks the low 16 bits of a filter's verdict; a larger number would spill
    // into the action bits. Text that is no number becomes 0 in atoi and is refused here too.
    if (nCall < 0 || nErr <= 0 || nErr > static_cast<int>(SECCOMP_RET_DATA)) {
        std::fprintf(
            stderr,
            "usage: refuse-syscall io_uring_{setup,enter,register} ERRNO PROGRAM [ARG...]\n");
        return 2;
    }
    // Jump offsets count instructions to skip: a matching architecture skips the kill, a different
    // call number skips the errno verdict and reaches the allow. The architecture is checked first
    // because call numbers mean different calls on different architectures.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nCall), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(nErr)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("refuse-syscall: seccomp");
        return 2;
    }
    // The filter survives exec, so PROGRAM starts under it. PROGRAM becomes its own argv[0], PATH
    // is not searched, and the lines below run only when exec fails.
    execv(argv[3], argv + 3);
    std::perror("refuse-syscall: exec");
    return 127;
}

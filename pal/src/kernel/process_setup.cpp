// POSIX side. Process set-up, run by a static initialiser before main:
// - the soft descriptor limit is raised to the hard one (3000 clients do not
//   fit under the common default of 1024);
// - SIGPIPE is ignored, so a send on a reset socket fails instead of killing;
// - SIGHUP, SIGINT and SIGTERM make standard input read as ended: the handler
//   puts /dev/null on descriptor 0, so the console's blocked read returns
//   (EINTR or end of input) and the program shuts down as at the end of its
//   input. The handler is reset on delivery, so a second signal ends the
//   program at once. Threads started by the layer block these signals; they
//   reach the main thread.
// - SIGUSR1 reopens the debug output file (after a rotation renamed it). It
//   restarts interrupted calls, so the console's read goes on.
#include "process_setup.h"

#include "debug_output.h"
#include "journal_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pal::process_setup {

const int link_anchor = 0;

namespace {

int g_fdDevNull = -1;  // opened before the handlers are installed, never closed

void end_standard_input(int) {
    const int nSavedErrno = errno;
    dup2(g_fdDevNull, STDIN_FILENO);  // async-signal-safe
    errno = nSavedErrno;
}

void note_failure(const char* pszWhat) {
    const int nErr = errno;  // before the journal check can change it
    std::fprintf(stderr, "%sprocess set-up: %s failed: %s\n",
                 pal::journal_output::stream_failure_prefix(), pszWhat, std::strerror(nErr));
}

void raise_descriptor_limit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return note_failure("getrlimit(RLIMIT_NOFILE)");
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) note_failure("setrlimit(RLIMIT_NOFILE)");
}

void end_input_on_stop_signals() {
    g_fdDevNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (g_fdDevNull < 0) return note_failure("open(/dev/null)");
    struct sigaction action {};
    action.sa_handler = end_standard_input;
    action.sa_flags = SA_RESETHAND;  // and no SA_RESTART: the blocked read must return
    sigemptyset(&action.sa_mask);
    for (int nSignal : k_stopSignals) {
        if (sigaction(nSignal, &action, nullptr) != 0) note_failure("sigaction");
    }
}

void reopen_debug_output(int) {
    const int nSavedErrno = errno;
    pal::debug_output::reopen();
    errno = nSavedErrno;
}

void reopen_debug_output_on_sigusr1() {
    struct sigaction action {};
    action.sa_handler = reopen_debug_output;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0) note_failure("sigaction");
}

struct setup {
    setup() {
        raise_descriptor_limit();
        signal(SIGPIPE, SIG_IGN);
        end_input_on_stop_signals();
        reopen_debug_output_on_sigusr1();
    }
};

const setup g_setup;

}  // namespace
}  // namespace pal::process_setup

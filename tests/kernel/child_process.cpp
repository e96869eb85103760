/*
 * Starts a program with fork and execve, feeds it a pipe as standard input and collects its output
 * in two files of a scratch directory. start prepares arguments, environment and descriptors
 * before the fork, and BecomeChild applies the limits and redirections in the child. The waiting
 * methods poll every 10 ms, re-reading the output file or asking waitpid. m_pid is positive only
 * while there is a child to reap, and the destructor relies on that.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bounds.h"

extern char** environ;

namespace {

std::vector<std::string> ChildEnvironment(const child_options& options) {
    std::vector<std::string> env;
    for (char** ppsz = environ; *ppsz != nullptr; ++ppsz) {
        std::string entry(*ppsz);
        // Inherited entries named in the overrides are dropped here, so the loop below can add the
        // new value without a duplicate; a nullopt is just not added back.
        if (options.overrides.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : options.overrides) {
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// The result borrows the strings' buffers, so `strings` must stay alive and unchanged until exec.
// The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the forked child: async-signal-safe calls only, then exec.
[[noreturn]] void BecomeChild(const child_options& options, int fdInput, int fdOut, int fdErr,
                              char** argv, char** envp) {
    // Exit code 126 means a set-up step failed, 127 that the exec itself did.
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    if (options.nofile_soft != 0) {
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        // Only the soft limit changes. A value above the hard limit makes setrlimit fail for an
        // unprivileged process.
        limit.rlim_cur = options.nofile_soft;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    if (options.one_cpu) {
        cpu_set_t allowed, one;
        sched_getaffinity(0, sizeof allowed, &allowed);
        CPU_ZERO(&one);
        // CPU 0 may be outside the allowed set: where only 4 to 7 are allowed, this picks 4.
        for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
            if (CPU_ISSET(nCpu, &allowed)) {
                CPU_SET(nCpu, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(126);
    }
    // dup2 leaves close-on-exec off on the copy, so descriptors 0 to 2 survive the exec while the
    // originals close.
    dup2(fdInput, STDIN_FILENO);
    dup2(fdOut, STDOUT_FILENO);
    dup2(fdErr, STDERR_FILENO);
    execve(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string make_scratch_directory() {
    char szTemplate[] = "/tmp/kernel-test-XXXXXX";
    const char* pszDir = mkdtemp(szTemplate);
    EXPECT_NE(pszDir, nullptr);
    return pszDir ? pszDir : "/tmp";
}

child_process::child_process(const child_options& options) : m_directory(make_scratch_directory()) {
    start(options);
}

void child_process::start(const child_options& options) {
    std::vector<std::string> args = options.args;
    std::vector<std::string> env = ChildEnvironment(options);
    std::vector<char*> argv = Pointers(args), envp = Pointers(env);
    int fdsInput[2];
    // With O_CLOEXEC the child does not keep the write end of its own input, which would stop it
    // from ever seeing end of file.
    ASSERT_EQ(pipe2(fdsInput, O_CLOEXEC), 0);
    const int fdOut = open((m_directory + "/stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int fdErr = open((m_directory + "/stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fdOut, 0);
    ASSERT_GE(fdErr, 0);
    m_pid = fork();
    if (m_pid == 0) BecomeChild(options, fdsInput[0], fdOut, fdErr, argv.data(), envp.data());
    close(fdsInput[0]);
    close(fdOut);
    close(fdErr);
    m_fdInput = fdsInput[1];
    // Checked only after the child's ends are closed and the write end is stored, so a failed fork
    // leaks no descriptor.
    ASSERT_GT(m_pid, 0);
}

child_process::~child_process() {
    // The kill comes first so that the blocking waitpid returns.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_fdInput >= 0) close(m_fdInput);
    std::filesystem::remove_all(m_directory);
}

bool child_process::wait_for_output(const std::string& text) const {
    for (DWORD dwWaited = 0; dwWaited < kGenerousWaitMs; dwWaited += 10) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void child_process::send(int nSignal) const { kill(m_pid, nSignal); }

int child_process::wait() {
    int nStatus = 0;
    for (DWORD dwWaited = 0; dwWaited < kGenerousWaitMs; dwWaited += 10) {
        if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
            // Once reaped, the process id may be reused; clearing it keeps the destructor from
            // killing a stranger.
            m_pid = -1;
            return nStatus;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;  // the destructor kills it
}

std::string child_process::output() const { return read_file(m_directory + "/stdout"); }
std::string child_process::errors() const { return read_file(m_directory + "/stderr"); }

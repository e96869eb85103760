/*
 * Runs the server as a child process in a fresh temporary folder, with pipes on its standard input
 * and output and a file for its standard error. Construction prepares the arguments and
 * environment, forks, and leaves the parent with its ends of the pipes. Output is gathered
 * whenever a caller asks for it or waits for the exit, and the exit status is stored once the
 * child is reaped. The destructor kills a child that is still running before it removes the
 * folder.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace e2e {
namespace {

// The environment variable takes precedence over the path compiled in.
std::string BinaryPath() {
    if (const char* path = std::getenv("IOCP_ECHO_BINARY")) return path;
    return IOCP_ECHO_BINARY;
}

std::string MakeRunDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/iocp-echo-e2e-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The test's environment without the program's own settings, then ours.
std::vector<std::string> ChildEnvironment(const std::string& logPath, std::uint16_t statusPort,
                                          const ServerOptions& options) {
    const std::string& faults = options.faults;
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.rfind("IOCP_ECHO_DEBUG_OUTPUT=", 0) == 0) continue;
        if (text.rfind("IOCP_ECHO_STATUS_ADDR=", 0) == 0) continue;
        if (text.rfind("IOCP_ECHO_FAULTS=", 0) == 0) continue;
        // An inherited backend choice is dropped only when the test sets its own; otherwise it
        // reaches the program, so a whole test run can be pointed at one backend from outside.
        if (options.portBackend && text.rfind("IOCP_ECHO_PORT_BACKEND=", 0) == 0) continue;
        env.emplace_back(text);
    }
    if (options.portBackend) env.push_back("IOCP_ECHO_PORT_BACKEND=" + *options.portBackend);
    if (!faults.empty()) env.push_back("IOCP_ECHO_FAULTS=" + faults);
    env.push_back("IOCP_ECHO_DEBUG_OUTPUT=" + logPath);
    env.push_back("IOCP_ECHO_STATUS_ADDR=" +
                  (statusPort ? "127.0.0.1:" + std::to_string(statusPort) : std::string("off")));
    return env;
}

// Builds the null-terminated array that execve expects. The pointers lead into `texts`, which must
// outlive the result and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void ExecChild(int in, int out, int err, const std::optional<rlim_t>& nofile,
                            char** argv, char** envp) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    if (nofile) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The soft limit may not exceed the hard one: asking for 4096 under a hard limit of 1024
        // sets 1024.
        limit.rlim_cur = *nofile < limit.rlim_max ? *nofile : limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The tests ignore SIGPIPE; the program must not inherit that.
    ::signal(SIGPIPE, SIG_DFL);
    // A blocked-signal mask survives execve, so it is emptied here to let the program receive its
    // signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// Fills either the code or the signal, which is how callers tell a normal exit from a kill.
ExitStatus Decode(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::string Describe(const std::optional<ExitStatus>& status) {
    if (!status) return "still running";
    if (status->code) return "exit code " + std::to_string(*status->code);
    if (status->signal) return std::string("killed by ") + ::strsignal(*status->signal);
    return "unknown";
}

ServerProcess::ServerProcess(const ServerOptions& options)
    : m_dir(MakeRunDir()), m_log(m_dir + "/debug-output.log") {
    ::signal(SIGPIPE, SIG_IGN);
    Spawn(options);
}

void ServerProcess::Spawn(const ServerOptions& options) {
    if (options.statusPage) m_statusPort = PickFreeLoopbackPort();
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of other programs the test starts; the copies dup2
    // makes in the child at 0, 1 and 2 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    UniqueFd err(::open((m_dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::vector<std::string> argvText{BinaryPath()};
    argvText.insert(argvText.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> envText =
        ChildEnvironment(options.debugOutput.value_or(m_log.Path()), m_statusPort, options);
    // Both arrays are built before the fork, because allocating memory in the child is not
    // async-signal-safe.
    auto argv = Pointers(argvText);
    auto envp = Pointers(envText);
    m_pid = ::fork();
    if (m_pid == 0)
        ExecChild(in[0], out[1], err.Get(), options.nofileSoftLimit, argv.data(), envp.data());
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's input and the read end of its output. Its
    // copies of the other ends are closed above, so that the child's exit shows as an end of file.
    m_stdin.Reset(in[1]);
    m_stdout.Reset(out[0]);
    // Checked only after the pipe ends have their owners, so the exception does not leak them.
    if (m_pid < 0) throw std::runtime_error("fork failed");
    ::fcntl(m_stdout.Get(), F_SETFL, O_NONBLOCK);
}

ServerProcess::~ServerProcess() {
    if (Running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Reaps the killed child so that no zombie is left, trying again when a signal interrupts
        // the wait.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Any value, even an empty one, keeps the folder and prints its path.
    if (std::getenv("IOCP_ECHO_KEEP_LOGS") != nullptr) {
        std::fprintf(stderr, "iocp-echo run kept in %s\n", m_dir.c_str());
        return;
    }
    std::remove(m_log.Path().c_str());
    // The folder can be removed only once it is empty, so both files go first.
    std::remove((m_dir + "/stderr.txt").c_str());
    ::rmdir(m_dir.c_str());
}

// Writes all of the input, continuing after partial writes; false means the pipe is closed or
// broken. SIGPIPE is ignored since construction, so a program that has gone shows as a failed
// write instead of killing the test.
bool ServerProcess::Send(std::string_view input) {
    while (!input.empty()) {
        if (!m_stdin.Valid()) return false;
        const ssize_t n = ::write(m_stdin.Get(), input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        input.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Takes what the pipe holds now without blocking. End of file resets the descriptor, which ends
// the loop and makes later calls do nothing.
void ServerProcess::DrainStdout() {
    char buffer[4096];
    while (m_stdout.Valid()) {
        const ssize_t n = ::read(m_stdout.Get(), buffer, sizeof buffer);
        if (n > 0) {
            m_stdoutText.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            m_stdout.Reset();
        } else if (errno != EINTR) {
            // Usually EAGAIN: the pipe is empty for now, and a later call reads on.
            return;
        }
    }
}

const std::string& ServerProcess::Stdout() {
    DrainStdout();
    return m_stdoutText;
}

bool ServerProcess::WaitForStdout(std::string_view text, Millis timeout, std::size_t times) {
    // Each try drains the pipe first, which also keeps a talkative program from blocking on a full
    // one.
    return WaitUntil([&] { return CountOccurrences(Stdout(), text) >= times; }, timeout);
}

std::string ServerProcess::Stderr() const { return ReadFile(m_dir + "/stderr.txt"); }

bool ServerProcess::Signal(int sig) const { return Running() && ::kill(m_pid, sig) == 0; }

std::optional<ExitStatus> ServerProcess::WaitExit(Millis timeout) {
    WaitUntil(
        [&] {
            int status = 0;
            // A child can be reaped only once, so a stored status answers all later calls.
            if (m_exit) return true;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_exit = Decode(status);
            return m_exit.has_value();
        },
        timeout, Millis(5));
    // Picks up what the program wrote just before it ended, which outlives it in the pipe.
    DrainStdout();
    return m_exit;
}

long ServerProcess::VmRssKiB() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Skips the six characters of "VmRSS:"; strtol passes over the blanks and stops at the
        // unit. -1 means the line was not found.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::string ServerProcess::Diagnostics() {
    const std::string log = m_log.Read();
    const std::size_t tail = 3000;
    std::ostringstream out;
    // Describes the stored status only, so a program that has ended but was not waited for still
    // reads as running.
    out << "program: " << Describe(m_exit) << "\nstdout: [" << Stdout() << "]\nstderr: ["
        << Stderr() << "]\nlog (" << log.size() << " bytes, tail): ["
        << (log.size() > tail ? log.substr(log.size() - tail) : log) << "]";
    return out.str();
}

std::uint16_t PickFreeLoopbackPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address leaves the port at 0, which lets the kernel choose a free one; getsockname then
    // tells which.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free loopback port");
    return ntohs(addr.sin_port);
}

}  // namespace e2e

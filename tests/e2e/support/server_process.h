// One run of the real iocp-echo binary: standard input and output on pipes,
// standard error into a file, its own debug output file and status port.
// The destructor kills and reaps a program that is still running, so a failed
// test never leaves a server behind holding port 15000.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_file.h"
#include "unique_fd.h"
#include "wait.h"

namespace e2e {

struct ServerOptions {
    bool statusPage = true;
    // Soft RLIMIT_NOFILE the program starts with (as a service manager would
    // give it); unset: inherited from the test.
    std::optional<rlim_t> nofileSoftLimit;
    // Failures the platform layer injects (IOCP_ECHO_FAULTS); empty: none.
    std::string faults;
    // The completion port backend asked for (IOCP_ECHO_PORT_BACKEND); unset:
    // as the test's environment says.
    std::optional<std::string> portBackend;
    // Command-line arguments after the program's name; empty: none.
    std::vector<std::string> arguments;
    // IOCP_ECHO_DEBUG_OUTPUT in place of the run's own log file (which Log()
    // still names, and which then stays empty).
    std::optional<std::string> debugOutput;
};

// How a process ended: `code` for a normal exit, `signal` when killed.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
};

std::string Describe(const std::optional<ExitStatus>& status);

class ServerProcess {
public:
    explicit ServerProcess(const ServerOptions& options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    const LogFile& Log() const { return m_log; }
    // 0 when the status page is off.
    std::uint16_t StatusPort() const { return m_statusPort; }

    // Writes to the program's standard input; false once the pipe is gone.
    bool Send(std::string_view input);
    void CloseStdin() { m_stdin.Reset(); }

    // Everything the program has written to standard output so far.
    const std::string& Stdout();
    bool WaitForStdout(std::string_view text, Millis timeout, std::size_t times = 1);
    std::string Stderr() const;

    bool Signal(int sig) const;
    std::optional<ExitStatus> WaitExit(Millis timeout);
    bool Running() const { return m_pid > 0 && !m_exit; }

    // Resident set size from /proc/<pid>/status, in KiB; -1 if unreadable.
    long VmRssKiB() const;

    // A readable summary of stdout, stderr and the log tail for failures.
    std::string Diagnostics();

private:
    void Spawn(const ServerOptions& options);
    void DrainStdout();

    std::string m_dir;
    LogFile m_log;
    std::uint16_t m_statusPort = 0;
    pid_t m_pid = -1;
    std::optional<ExitStatus> m_exit;
    UniqueFd m_stdin;
    UniqueFd m_stdout;
    std::string m_stdoutText;
};

// A loopback port that was free a moment ago (for the status page).
std::uint16_t PickFreeLoopbackPort();

}  // namespace e2e

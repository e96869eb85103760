// POSIX side. The Prometheus exposition of the traffic totals and of the
// process figures, named and typed as Prometheus' own clients name them.
#include "user32/traffic_metrics.h"

#include "kernel/debug_output.h"
#include "net/readiness.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace pal::user32 {
namespace {

// One metric of one sample; `pszLabels` is the text between the sample's
// braces, none when empty.
void add_metric(std::string& out, const char* pszName, const char* pszType, const char* pszHelp,
                const std::string& value, const char* pszLabels = "") {
    out += std::string("# HELP ") + pszName + " " + pszHelp + "\n";
    out += std::string("# TYPE ") + pszName + " " + pszType + "\n";
    out += pszName;
    if (*pszLabels != '\0') out += std::string("{") + pszLabels + "}";
    out += " " + value + "\n";
}

// Kept apart from real so that byte counts print as exact integers; a double is exact only up to
// 2^53.
std::string whole(std::uint64_t qwValue) { return std::to_string(qwValue); }

// Fixed notation with six decimals: 2.5 gives 2.500000, and a start time of ten whole digits is
// not shortened to an exponent.
std::string real(double dValue) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "%.6f", dValue);
    return sz;
}

std::uint64_t count_open_fds() {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) return 0;
    std::uint64_t n = 0;
    // Skips the entries "." and ".."; the rest are named by descriptor number.
    while (const dirent* pEntry = readdir(pDir))
        if (pEntry->d_name[0] != '.') ++n;
    closedir(pDir);
    // The test for zero keeps the unsigned subtraction from wrapping round to a huge count.
    return n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
}

// Seconds since the epoch at which the system booted: the real-time clock
// less the boot-time clock, the clock /proc/self/stat's starttime counts on.
// Taken once, so the start time does not wander from scrape to scrape.
// (/proc/stat's btime says the same, but a sandbox with ProcSubset=pid hides
// that file, and only /proc/self is needed here.)
double boot_time() {
    static const double s_dBoot = [] {
        timespec real{}, boot{};
        clock_gettime(CLOCK_REALTIME, &real);
        clock_gettime(CLOCK_BOOTTIME, &boot);
        return static_cast<double>(real.tv_sec - boot.tv_sec) +
               static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
    }();
    return s_dBoot;
}

}  // namespace

// The version parameter is that of the text format, by which a scraper chooses how to parse. It
// has to agree with the layout add_metric writes.
const char k_szMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

process_figures read_process_figures() {
    process_figures f;
    const double dTicks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double dPage = static_cast<double>(sysconf(_SC_PAGESIZE));
    // The process's CPU clock counts in nanoseconds; /proc's utime and stime
    // count in ticks, and read 0 for a process younger than its first tick.
    timespec cpu{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0)
        f.dCpuSeconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    // /proc/self/stat: fields after the command's closing parenthesis, from
    // field 3 (state); starttime is field 22.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int nField = 3; fields >> field; ++nField) {
            if (nField == 22) f.dStartTimeSeconds = boot_time() + std::stod(field) / dTicks;
        }
    }
    std::ifstream statm("/proc/self/statm");
    std::uint64_t qwSize = 0, qwResident = 0;
    if (statm >> qwSize >> qwResident) {
        f.qwVirtualBytes = static_cast<std::uint64_t>(qwSize * dPage);
        f.qwResidentBytes = static_cast<std::uint64_t>(qwResident * dPage);
    }
    f.qwOpenFds = count_open_fds();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) f.qwMaxFds = limit.rlim_cur;
    f.qwDebugMessagesDropped = pal::debug_output::dropped_total();
    return f;
}

std::string metrics_text(const pal::net::traffic::totals& t, const process_figures& p) {
    std::string out;
    add_metric(out, "iocp_echo_received_bytes_total", "counter",
               "Bytes of overlapped receives that completed.", whole(t.qwReceivedBytes));
    add_metric(out, "iocp_echo_sent_bytes_total", "counter",
               "Bytes of overlapped sends that completed.", whole(t.qwSentBytes));
    add_metric(out, "iocp_echo_connections", "gauge", "Accepted connections being served now.",
               std::to_string(t.nConnections));
    add_metric(out, "iocp_echo_connections_accepted_total", "counter", "Connections accepted.",
               whole(t.qwAccepted));
    add_metric(out, "iocp_echo_connections_refused_total", "counter",
               "Accepted connections closed before they were served (no records left).",
               whole(t.qwRefused));
    add_metric(out, "iocp_echo_listening", "gauge",
               "1 while the echo listener's accept loop runs on a working completion port "
               "(also GET /readyz), else 0.",
               pal::net::readiness::serving() ? "1" : "0");
    add_metric(out, "iocp_echo_build_info", "gauge", "The program's version, as a label; always 1.",
               "1", "version=\"" IOCP_ECHO_VERSION "\"");
    add_metric(out, "iocp_echo_debug_messages_dropped_total", "counter",
               "Debug output messages dropped because the output did not take them in time.",
               whole(p.qwDebugMessagesDropped));
    add_metric(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", real(p.dCpuSeconds));
    add_metric(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               whole(p.qwResidentBytes));
    add_metric(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               whole(p.qwVirtualBytes));
    add_metric(out, "process_open_fds", "gauge", "Number of open file descriptors.",
               whole(p.qwOpenFds));
    add_metric(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               whole(p.qwMaxFds));
    add_metric(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", real(p.dStartTimeSeconds));
    return out;
}

}  // namespace pal::user32

/*
 * Turns the command line into a checked options value, or ends the process. The loop reads flags
 * and their values over the defaults, with numbers range-checked by to_number. Rules that join
 * several flags run after the loop, so flag order does not matter. The thread count comes last,
 * since its cap depends on the final number of connections.
 */
#include "options.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace echoload {

namespace {

const char kUsage[] =
    "usage: echo-load [--host ADDR] [--port N] [--connections N] [--size BYTES]\n"
    "                 [--depth N] [--seconds S] [--warmup S] [--threads N]\n"
    "                 [--messages N] [--hold-seconds S] [--connect-seconds S]\n"
    "                 [--mode messages|stream]\n"
    "Keeps DEPTH messages of SIZE bytes in flight on each connection, checks every\n"
    "echoed byte, prints one 'name: value unit' line per figure. Exit 0 only when no\n"
    "connection failed, closed early or echoed a wrong byte. --mode stream writes\n"
    "and reads each connection continuously (SIZE bytes a write, no DEPTH) and\n"
    "also fails a connection that was not echoed in the measured time. With\n"
    "--messages, a connection that had its echoes stays open until every one had\n"
    "its, and --hold-seconds longer.\n";

[[noreturn]] void usage_error(const char* pszWhat) {
    std::fprintf(stderr, "echo-load: %s\n%s", pszWhat, kUsage);
    std::exit(2);
}

// Callers that need an integer truncate the result, so "--connections 2.9" gives 2.
double to_number(const char* pszFlag, const char* pszValue, double lo, double hi) {
    char* pEnd = nullptr;
    const double v = std::strtod(pszValue, &pEnd);
    // Missing digits, trailing text as in "10x" and values out of range all fail. The range test
    // is negated as a whole so that NaN, for which both comparisons are false, fails too.
    if (pEnd == pszValue || *pEnd != '\0' || !(v >= lo && v <= hi)) {
        static char szMsg[160];
        std::snprintf(szMsg, sizeof szMsg, "%s wants a number in [%g, %g], got '%s'", pszFlag, lo,
                      hi, pszValue);
        usage_error(szMsg);
    }
    return v;
}

// Counts the CPUs this thread may run on, which taskset or a cpuset can make fewer than the
// machine has; 1 when the call fails.
int affinity_cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

}  // namespace

options parse_options(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        const char* pszFlag = argv[i];
        // Tested before the check for a value because --help takes none.
        if (std::strcmp(pszFlag, "--help") == 0) {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) usage_error("every flag takes a value");
        const char* pszValue = argv[++i];
        auto is = [&](const char* pszName) { return std::strcmp(pszFlag, pszName) == 0; };
        if (is("--host"))
            opt.host = pszValue;
        else if (is("--port"))
            opt.port = uint16_t(to_number(pszFlag, pszValue, 1, 65535));
        else if (is("--connections"))
            opt.connections = int(to_number(pszFlag, pszValue, 1, 100000));
        else if (is("--size"))
            opt.size = int(to_number(pszFlag, pszValue, 1, 1 << 20));
        else if (is("--depth"))
            opt.depth = int(to_number(pszFlag, pszValue, 0, 1024));
        else if (is("--seconds"))
            opt.seconds = to_number(pszFlag, pszValue, 0.1, 3600);
        else if (is("--warmup"))
            opt.warmup = to_number(pszFlag, pszValue, 0, 600);
        else if (is("--threads"))
            opt.threads = int(to_number(pszFlag, pszValue, 1, 1024));
        else if (is("--messages"))
            opt.messages = uint64_t(to_number(pszFlag, pszValue, 1, 1e12));
        else if (is("--hold-seconds"))
            opt.hold_seconds = to_number(pszFlag, pszValue, 0, 600);
        else if (is("--connect-seconds"))
            opt.connect_seconds = to_number(pszFlag, pszValue, 0.1, 600);
        else if (is("--mode") && std::strcmp(pszValue, "messages") == 0)
            opt.stream = false;
        else if (is("--mode") && std::strcmp(pszValue, "stream") == 0)
            opt.stream = true;
        else
            usage_error("unknown flag");
    }
    // At depth 0 nothing is sent, so no echo target could be reached.
    if (opt.messages != 0 && opt.depth == 0) usage_error("--messages needs --depth of at least 1");
    if (opt.stream && opt.messages != 0) usage_error("--mode stream runs for --seconds only");
    if (opt.hold_seconds > 0 && opt.messages == 0) usage_error("--hold-seconds needs --messages");
    // Keeps each target at 1 or more: a connection compares its count with the target only after
    // an echo, so one with target 0 would stay live until the time limit.
    if (opt.messages != 0 && opt.messages < uint64_t(opt.connections))
        usage_error("--messages must be at least --connections");
    if (opt.threads == 0) opt.threads = affinity_cpus();
    // A worker beyond the number of connections would get none; 16 CPUs and 4 connections give 4
    // threads.
    if (opt.threads > opt.connections) opt.threads = opt.connections;
    return opt;
}

}  // namespace echoload

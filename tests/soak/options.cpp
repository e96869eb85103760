/*
 * Reads the command line as pairs of flag and value into an Options that starts with the defaults.
 * A flag left out keeps its default, and of a repeated flag the last value counts. ParseOptions
 * has no error result: what it refuses goes to Usage, which ends the process.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace soak {
namespace {

// A null complaint, as for --help, prints the usage text alone; the exit status is 2 in that case
// too.
[[noreturn]] void Usage(const char* complaint) {
    if (complaint) std::fprintf(stderr, "iocp-echo-soak: %s\n", complaint);
    std::fprintf(stderr,
                 "usage: iocp-echo-soak [--seconds S] [--verified N] [--chaos N] [--hold N]\n"
                 "       [--extra N] [--hold-seconds S] [--shutdown-clients N]\n"
                 "       [--rss-limit-mib M] [--rss-growth-mib M] [--seed N]\n"
                 "Runs the iocp-echo binary named by IOCP_ECHO_BINARY (default: the one\n"
                 "built beside it) on port 15000; run it in a network namespace of its own.\n");
    std::exit(2);
}

double Number(const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // end == text means no number was found, as in an empty argument; a character left at end
    // refuses input such as "10s". Both bounds are themselves allowed.
    if (end == text || *end != '\0' || value < low || value > high) Usage("bad number");
    return value;
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help") Usage(nullptr);
        // Comes after --help, which takes no value, and before the flag's name is looked at: an
        // unknown flag in last place is reported as a missing value.
        if (i + 1 >= argc) Usage("missing value");
        const char* value = argv[++i];
        // Counts are parsed as double and then cut, so 2.9 gives 2. The seed's bound of 1e15 lies
        // below 2^53, so every whole seed up to it is held exactly.
        if (flag == "--seconds")
            opt.seconds = Number(value, 0, 86400);
        else if (flag == "--verified")
            opt.verified = int(Number(value, 0, 2500));
        else if (flag == "--chaos")
            opt.chaos = int(Number(value, 0, 64));
        else if (flag == "--hold")
            opt.hold = int(Number(value, 0, 3000));
        else if (flag == "--extra")
            opt.extra = int(Number(value, 0, 1000));
        else if (flag == "--hold-seconds")
            opt.holdSeconds = Number(value, 0, 3600);
        else if (flag == "--shutdown-clients")
            opt.shutdownClients = int(Number(value, 0, 2500));
        else if (flag == "--rss-limit-mib")
            opt.rssLimitMiB = long(Number(value, 1, 1 << 20));
        else if (flag == "--rss-growth-mib")
            opt.rssGrowthMiB = long(Number(value, 0, 1 << 20));
        else if (flag == "--seed")
            opt.seed = std::uint64_t(Number(value, 0, 1e15));
        else
            Usage("unknown flag");
    }
    return opt;
}

}  // namespace soak

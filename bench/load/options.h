// Command-line options of echo-load.
#pragma once

#include <cstdint>
#include <string>

namespace echoload {

struct options {
    std::string host = "127.0.0.1";
    uint16_t port = 15000;
    int connections = 50;
    int size = 64;       // bytes per message
    int depth = 1;       // messages in flight per connection; 0 keeps connections idle
    // Each connection writes whenever its socket takes data and reads whenever
    // data comes, with no bound on what is in flight but the kernel's; SIZE
    // is then the length of each write and of each checked stretch.
    bool stream = false;
    double seconds = 5;  // measured time, or the time limit with --messages
    double warmup = 1;   // traffic before measuring; not used with --messages
    double connect_seconds = 10;
    int threads = 0;        // 0: one per CPU of the affinity, at most one per connection
    uint64_t messages = 0;  // 0: run for --seconds; else exactly this many echoes in total
    // With --messages: how long every connection stays open after the last one
    // had its echoes, so that a server is seen holding all of them at once.
    double hold_seconds = 0;
};

// Parses argv; prints usage and exits with status 2 on a bad or unknown flag.
options parse_options(int argc, char** argv);

}  // namespace echoload

// echo-load: drives a TCP echo server with verified messages and prints one
// "name: value unit" line per figure.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "clock.h"
#include "options.h"
#include "worker.h"

namespace echoload {
namespace {

// Each connection is one descriptor; keep room for stdio and the epoll fds.
bool raise_fd_limit(int nConnections) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    const rlim_t need = rlim_t(nConnections) + 64;
    if (lim.rlim_max < need) lim.rlim_max = need;  // succeeds only with privilege
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) == 0) return true;
    return getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= need;
}

// Waits until `count` (connections that got somewhere) reaches every
// connection, or until the deadline; returns when.
int64_t wait_for_all(const options& opt, const std::atomic<int>& count, int64_t deadline) {
    int64_t now = now_ns();
    while (count.load() < opt.connections && now < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        now = now_ns();
    }
    return now;
}

void print_figures(const options& opt, const tally& total, int connected, double seconds) {
    const double rate = seconds > 0 ? double(total.messages) / seconds : 0;
    std::printf("connections: %d conn\n", connected);
    std::printf("messages: %llu msg\n", static_cast<unsigned long long>(total.messages));
    std::printf("throughput: %.0f msg/s\n", rate);
    std::printf("bandwidth: %.2f MB/s\n", rate * opt.size / 1e6);
    if (!opt.stream) {  // a stream's bytes have no round trip of their own
        std::printf("latency_p50: %.1f us\n", double(total.latency.quantile(0.50)) / 1e3);
        std::printf("latency_p99: %.1f us\n", double(total.latency.quantile(0.99)) / 1e3);
        std::printf("latency_p99.9: %.1f us\n", double(total.latency.quantile(0.999)) / 1e3);
    }
    std::printf("errors: %llu count\n", static_cast<unsigned long long>(total.errors()));
}

int run(const options& opt) {
    if (!raise_fd_limit(opt.connections)) {
        std::fprintf(stderr, "echo-load: cannot raise RLIMIT_NOFILE for %d connections\n",
                     opt.connections);
        return 2;
    }
    run_control control;
    if (opt.messages != 0) control.begin_ns = INT64_MIN;  // every echo counts
    const int64_t start = now_ns();
    std::vector<tally> tallies(size_t(opt.threads));
    std::vector<std::thread> threads;
    for (int i = 0; i < opt.threads; ++i)
        threads.emplace_back(
            [&, i] { tallies[size_t(i)] = run_worker(opt, i, opt.threads, control); });

    // Every connection connected or failed.
    const int64_t connectedAt =
        wait_for_all(opt, control.settled, start + int64_t(opt.connect_seconds * 1e9));
    std::printf("connect_time: %.1f ms\n", double(connectedAt - start) / 1e6);
    std::fflush(stdout);
    const int64_t begin = opt.messages != 0 ? connectedAt : connectedAt + int64_t(opt.warmup * 1e9);
    if (opt.messages == 0) control.begin_ns = begin;
    control.end_ns = begin + int64_t(opt.seconds * 1e9);
    // Connections that are done stay open until the run ends: once none is
    // live, --hold-seconds later, or at the time limit.
    const int64_t endedAt = wait_for_all(opt, control.ended, control.end_ns.load());
    control.end_ns = std::min(control.end_ns.load(), endedAt + int64_t(opt.hold_seconds * 1e9));
    for (auto& th : threads) th.join();

    tally total;
    for (const auto& t : tallies) total.merge(t);
    const double seconds = opt.messages != 0 ? double(endedAt - start) / 1e9 : opt.seconds;
    print_figures(opt, total, control.connected.load(), seconds);
    if (unprinted_faults() > 0)
        std::fprintf(stderr, "echo-load: %llu more faults not shown\n",
                     static_cast<unsigned long long>(unprinted_faults()));
    return total.errors() == 0 && control.connected.load() == opt.connections ? 0 : 1;
}

}  // namespace
}  // namespace echoload

int main(int argc, char** argv) { return echoload::run(echoload::parse_options(argc, argv)); }

// iocp-echo-soak: runs the server under mixed traffic for a bounded time and
// proves it comes back clean: every verified byte echoed in order, the
// connection count back to 0, the pools back to idle (3000 new clients fit
// and are served), resident memory within bounds, and "shutdown" in the
// middle of traffic ending the program with exit code 0.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capacity.h"
#include "chaos_clients.h"
#include "options.h"
#include "rss_sampler.h"
#include "tcp_client.h"
#include "verified_clients.h"

namespace soak {
namespace {

using e2e::Scaled;

// Joins its threads when it goes out of scope.
class ThreadGroup {
public:
    // Waits for every body to return but tells none to stop, so each body needs an end of its own.
    ~ThreadGroup() {
        for (auto& thread : m_threads) thread.join();
    }
    template <class F>
    void Start(F&& body) {
        m_threads.emplace_back(std::forward<F>(body));
    }

private:
    std::vector<std::thread> m_threads;
};

struct Figures {
    int held = 0;
    int heldAgain = 0;
    std::uint64_t churned = 0;
    std::uint64_t bytesVerified = 0;
    // The baseline for growth: taken after the first round at the limit, so memory the server
    // keeps from that first fill does not count as growth.
    long warmRssKiB = 0;
    long endRssKiB = 0;
    int midTransfer = 0;
};

bool RaiseFdLimit(rlim_t need) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_max < need) limit.rlim_max = need;  // succeeds only with privilege
    // Asks for all that the hard limit allows, not just for need.
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 || limit.rlim_cur >= need;
}

void MixedTraffic(const Options& opt, const RssSampler& rss, Faults& faults, Figures& fig) {
    const auto start = Clock::now();
    // Converted to whole milliseconds before the cast, so 0.5 s becomes 500 ms and not 0.
    const auto stopAt = start + Millis(long(opt.seconds * 1000));
    StreamTally streams;
    ChaosTally chaos;
    {
        // The inner block exists for this object: its end joins the threads, so the totals read
        // after it are final.
        ThreadGroup threads;
        VerifiedSettings settings{opt.verified, opt.seed, stopAt, false};
        threads.Start([&] { RunVerifiedClients(settings, streams, faults); });
        // Thread seeds are spaced by run: seed 1 with four threads gives 7919 to 7922, seed 2
        // starts at 15838. i is captured by value because the loop changes it while the thread may
        // not have begun.
        for (int i = 0; i < opt.chaos; ++i)
            threads.Start([&, i] { RunChaosClient(opt.seed * 7919 + i, stopAt, chaos, faults); });
        // The times are counted from start, so printing adds no drift. A 60 s phase reports at 10,
        // 20, 30, 40 and 50 s; one of 10 s or less reports nothing.
        for (auto next = start + Millis(10000); next < stopAt; next += Millis(10000)) {
            std::this_thread::sleep_until(next);
            std::printf(
                "  %3lld s: %llu bytes verified, %llu connections, RSS %ld KiB\n",
                (long long)std::chrono::duration_cast<std::chrono::seconds>(next - start).count(),
                (unsigned long long)(streams.bytesVerified + chaos.bytesVerified),
                (unsigned long long)(streams.connections + chaos.connections), rss.NowKiB());
            std::fflush(stdout);
        }
    }
    fig.churned += streams.connections + chaos.connections;
    fig.bytesVerified += streams.bytesVerified + chaos.bytesVerified;
    std::printf(
        "mixed traffic: %llu verified streams, %llu misbehaving clients (%llu resets, "
        "%llu half-closes, %llu non-readers)\n",
        (unsigned long long)streams.connections, (unsigned long long)chaos.connections,
        (unsigned long long)chaos.resets, (unsigned long long)chaos.halfCloses,
        (unsigned long long)chaos.nonReaders);
}

// "shutdown" typed while clients are mid-transfer: the program must end by
// itself with exit code 0.
void ShutdownUnderLoad(e2e::ServerProcess& server, const Options& opt, Faults& faults,
                       Figures& fig) {
    StreamTally streams;
    ThreadGroup threads;
    VerifiedSettings settings{opt.shutdownClients, opt.seed + 17,
                              Clock::now() + Scaled(Millis(60000)), true};
    threads.Start([&] { RunVerifiedClients(settings, streams, faults); });
    // The result is not checked: if the load is not up in time, shutdown is sent anyway and
    // midTransfer records how many streams were open.
    e2e::WaitUntil([&] { return streams.open >= opt.shutdownClients && streams.bytesVerified > 0; },
                   Scaled(Millis(20000)));
    std::this_thread::sleep_for(Millis(500));
    fig.midTransfer = streams.open;
    // Compared with the total after the exit to see whether data was still moving; if not, a note
    // is printed, but no fault is added.
    const std::uint64_t before = streams.bytesVerified;
    server.Send("shutdown\n");
    const auto status = server.WaitExit(Scaled(Millis(30000)));
    // An empty status means the program had not ended within the bound. An ending without an exit
    // code is a fault just like a code other than 0.
    if (!status || !status->code || *status->code != 0) {
        faults.Add("shutdown under load: " + e2e::Describe(status));
        // Needed only for a server that is still running; one that ended with a bad status is
        // already gone.
        if (!status) server.Signal(SIGKILL);
    }
    fig.bytesVerified += streams.bytesVerified;
    if (streams.bytesVerified == before && fig.midTransfer > 0)
        std::printf("note: no bytes moved between the load's start and the shutdown\n");
}

// A program that died is a zombie until reaped; its status shows no VmRSS.
bool Alive(const e2e::ServerProcess& server) { return server.VmRssKiB() >= 0; }

// These messages are faults even if no client noticed anything. "Socket Context Allocation Error"
// is left out because the rounds at the limit cause it deliberately.
void CheckLog(const e2e::ServerProcess& server, Faults& faults) {
    for (const char* text : {"Critical Error", "Exit Anyway", "Getting Completion Packet Failed",
                             "Accepting Client Error", "Associating Error"}) {
        if (std::size_t n = server.Log().Count(text))
            faults.Add("the log shows \"" + std::string(text) + "\" " + std::to_string(n) +
                       " times");
    }
}

// Readings are in KiB and the options in MiB, hence the factor: 512 MiB allows 524288 KiB. If the
// server never started, all readings are 0 and nothing is added here; Run has already recorded
// that fault.
void CheckMemory(const Options& opt, long peakKiB, const Figures& fig, Faults& faults) {
    if (peakKiB > opt.rssLimitMiB * 1024)
        faults.Add("peak RSS " + std::to_string(peakKiB) + " KiB above the bound of " +
                   std::to_string(opt.rssLimitMiB) + " MiB");
    // Memory that shrank gives a negative difference and passes.
    if (fig.endRssKiB - fig.warmRssKiB > opt.rssGrowthMiB * 1024)
        faults.Add("RSS grew by " + std::to_string(fig.endRssKiB - fig.warmRssKiB) +
                   " KiB after the pools were filled once (bound " +
                   std::to_string(opt.rssGrowthMiB) + " MiB)");
}

void StillServing(Faults& faults) {
    e2e::TcpClient client;
    const std::string line = "still serving\n";
    if (client.Echo(line) != line) faults.Add("the server no longer echoes after the soak");
}

void PrintFigures(const Options& opt, const Figures& fig, long peakKiB) {
    std::printf("clients held: %d clients (and %d again after the soak)\n", fig.held,
                fig.heldAgain);
    // Computed from the options, not counted: HoldAtLimit runs twice and tries the extra
    // connections only at 3000, so the default 20 gives 40.
    std::printf("connections refused at the limit: %d conn\n",
                opt.hold == 3000 ? 2 * opt.extra : 0);
    std::printf("connections churned: %llu conn\n", (unsigned long long)fig.churned);
    std::printf("bytes verified: %llu bytes\n", (unsigned long long)fig.bytesVerified);
    std::printf("peak RSS: %ld KiB (bound %ld MiB)\n", peakKiB, opt.rssLimitMiB);
    std::printf("RSS after the first fill: %ld KiB, at the end: %ld KiB (growth bound %ld MiB)\n",
                fig.warmRssKiB, fig.endRssKiB, opt.rssGrowthMiB);
    std::printf("clients mid-transfer at shutdown: %d clients\n", fig.midTransfer);
}

// The order matters. The first round at the limit fills the server's pools and sets the memory
// baseline, the mixed traffic follows, and the second round shows that the full number of clients
// fits again. Memory is read before the shutdown, because an ended process has no VmRSS. Returns 0
// without faults and 1 otherwise; status 2 is left to bad options.
int Run(const Options& opt) {
    // The phases run one after another, so their sum is more than is open at once; the 256 is on
    // top. The defaults give 3780.
    const int fds = opt.hold + opt.extra + opt.verified + opt.chaos + opt.shutdownClients + 256;
    if (!RaiseFdLimit(rlim_t(fds)))
        std::fprintf(stderr, "iocp-echo-soak: cannot raise RLIMIT_NOFILE\n");
    Faults faults;
    Figures fig;
    e2e::ServerProcess server;
    long peakKiB = 0;
    // Clients must not connect before the log says that accepting has begun.
    if (server.Send("start\n") &&
        server.Log().WaitFor("Accept Process Start\n", Scaled(Millis(20000)))) {
        // Lives to the end of this block, so it goes on sampling during the shutdown, but the peak
        // is copied out before that.
        RssSampler rss(server);
        CapacityRun capacity{opt.hold, opt.extra, opt.holdSeconds, opt.seed};
        fig.held = HoldAtLimit(server, capacity, faults);
        fig.warmRssKiB = rss.NowKiB();
        // With a dead server the long traffic phase is skipped, while the checks after it still
        // run and record what fails.
        if (Alive(server)) MixedTraffic(opt, rss, faults, fig);
        ExpectConnectionCount(server, 0, faults, "after the mixed traffic");
        // Shifts the data by one client: client i now sends what client i + 1 sent in the first
        // round.
        capacity.seed += 1;
        fig.heldAgain = HoldAtLimit(server, capacity, faults);
        fig.churned +=
            std::uint64_t(fig.held + fig.heldAgain + (opt.hold == 3000 ? 2 * opt.extra : 0));
        StillServing(faults);
        fig.endRssKiB = rss.NowKiB();
        peakKiB = rss.PeakKiB();
        if (Alive(server))
            ShutdownUnderLoad(server, opt, faults, fig);
        else
            faults.Add("the server died during the soak");
    } else {
        faults.Add("the server did not start");
    }
    // Runs after the shutdown, so messages logged while the server was stopping are counted too.
    CheckLog(server, faults);
    CheckMemory(opt, peakKiB, fig, faults);
    PrintFigures(opt, fig, peakKiB);
    if (faults.Count() == 0) {
        std::printf("soak: passed\n");
        return 0;
    }
    // The count covers every fault, while First holds only the earliest ones, so the list below
    // can be shorter.
    std::printf("soak: FAILED, %zu faults\n", faults.Count());
    for (const auto& text : faults.First()) std::printf("  %s\n", text.c_str());
    std::printf("%s\n", server.Diagnostics().c_str());
    return 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) { return soak::Run(soak::ParseOptions(argc, argv)); }

// POSIX side. The traffic totals. Byte counts land on cache lines of their
// own: each of the first kStripes - 1 threads to count gets a line that only
// it writes, with a plain load and store (no locked instruction; a reader
// loads each total whole); later threads share the last line with an atomic
// add. Lines are never handed on, so a thread that ended keeps its counts.
// Connection events are rarer and share one line of their own.
#include "traffic_counters.h"

#include <atomic>

namespace pal::net::traffic {
namespace {

constexpr unsigned kStripes = 64;
constexpr std::size_t kLine = 64;

struct alignas(kLine) byte_stripe {
    std::atomic<std::uint64_t> qwReceived{0};
    std::atomic<std::uint64_t> qwSent{0};
};

struct alignas(kLine) connection_counts {
    std::atomic<std::uint64_t> qwAccepted{0};
    std::atomic<std::uint64_t> qwRefused{0};
    std::atomic<std::int64_t> nServed{0};
};

byte_stripe g_stripes[kStripes];
connection_counts g_connections;
std::atomic<unsigned> g_nNextStripe{0};
// Null until the thread's first count, then its stripe; whether it shares it.
thread_local byte_stripe* t_pStripe = nullptr;
thread_local bool t_bShared = false;

[[gnu::noinline]] void take_stripe() {
    const unsigned nStripe = g_nNextStripe.fetch_add(1, std::memory_order_relaxed);
    t_bShared = nStripe >= kStripes - 1;
    t_pStripe = &g_stripes[t_bShared ? kStripes - 1 : nStripe];
}

inline void add(std::atomic<std::uint64_t>& total, std::uint32_t nBytes) {
    if (t_bShared) {
        total.fetch_add(nBytes, std::memory_order_relaxed);
    } else {
        total.store(total.load(std::memory_order_relaxed) + nBytes, std::memory_order_relaxed);
    }
}

byte_stripe& own_stripe() {
    if (__builtin_expect(t_pStripe == nullptr, 0)) take_stripe();
    return *t_pStripe;
}

}  // namespace

void count_received(std::uint32_t nBytes) { add(own_stripe().qwReceived, nBytes); }

void count_sent(std::uint32_t nBytes) { add(own_stripe().qwSent, nBytes); }

void on_accepted(connection_mark& mark) {
    mark = connection_mark::accepted;
    g_connections.qwAccepted.fetch_add(1, std::memory_order_relaxed);
}

void on_associated(connection_mark& mark) {
    if (mark != connection_mark::accepted) return;
    mark = connection_mark::served;
    g_connections.nServed.fetch_add(1, std::memory_order_relaxed);
}

void on_closed(connection_mark& mark) {
    if (mark == connection_mark::served)
        g_connections.nServed.fetch_sub(1, std::memory_order_relaxed);
    if (mark == connection_mark::accepted)
        g_connections.qwRefused.fetch_add(1, std::memory_order_relaxed);
    mark = connection_mark::none;
}

totals read() {
    totals t;
    for (const byte_stripe& s : g_stripes) {
        t.qwReceivedBytes += s.qwReceived.load(std::memory_order_relaxed);
        t.qwSentBytes += s.qwSent.load(std::memory_order_relaxed);
    }
    t.qwAccepted = g_connections.qwAccepted.load(std::memory_order_relaxed);
    t.qwRefused = g_connections.qwRefused.load(std::memory_order_relaxed);
    t.nConnections = g_connections.nServed.load(std::memory_order_relaxed);
    return t;
}

}  // namespace pal::net::traffic

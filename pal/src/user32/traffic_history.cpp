// POSIX side. The traffic history and the thread that samples it.
#include "user32/traffic_history.h"

#include <chrono>
#include <cstdio>

namespace pal::user32 {
namespace {

// Turns running byte totals into rates, keeps a bounded window of them and writes it out as JSON.
// The sampler's thread calls add once a beat, and json may run on another thread meanwhile, so
// both take the history's lock. json splits the samples into one array per key, and index i of
// each array belongs to the same sample. The sampler's own lock serves only to stop it, and the
// two locks are not held together.
template <class Field>
void add_series(std::string& out, const char* pszName, const Field& field, bool bFirst) {
    out += bFirst ? "\"" : ",\"";
    out += pszName;
    out += "\":[";
    for (std::size_t i = 0; i < field.size(); ++i) {
        char sz[40];
        // Fifteen significant digits keep a Unix time of ten whole digits exact to about five
        // decimals. The longest result, with comma, sign, point and exponent, stays well under 40
        // characters.
        std::snprintf(sz, sizeof sz, "%s%.15g", i ? "," : "", field[i]);
        out += sz;
    }
    out += "]";
}

// The wall clock is used because samples carry Unix times. Unlike the steady clock that paces the
// sampler, it can be set back, which add has to allow for.
double unix_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Rates are divided by the time measured between two calls, not by an assumed second: from 1000
// bytes at time 10 to 4000 bytes at time 12 gives 3000 / 2 = 1500 bytes a second.
void traffic_history::add(const pal::net::traffic::totals& now, double dUnixTime) {
    std::lock_guard<std::mutex> hold(m_lock);
    const double dSeconds = dUnixTime - m_dBaseTime;
    // If the clock stood still or went back, the division would give an infinite or negative rate,
    // so no sample is stored. The base is still replaced below, and the next call measures from
    // there.
    if (m_bHaveBase && dSeconds > 0) {
        m_samples.push_back(sample{
            dUnixTime, static_cast<double>(now.qwReceivedBytes - m_base.qwReceivedBytes) / dSeconds,
            static_cast<double>(now.qwSentBytes - m_base.qwSentBytes) / dSeconds, now.nConnections});
        // Each call adds at most one sample, so dropping one from the front is enough to keep the
        // newest kSamples, oldest first.
        if (m_samples.size() > kSamples) m_samples.pop_front();
    }
    m_bHaveBase = true;
    m_base = now;
    m_dBaseTime = dUnixTime;
}

std::string traffic_history::json() const {
    std::deque<double> times, received, sent, connections;
    {
        // The lock covers only the copying; the slower formatting works on the copies and does not
        // hold up the sampler.
        std::lock_guard<std::mutex> hold(m_lock);
        for (const sample& s : m_samples) {
            times.push_back(s.dTime);
            received.push_back(s.dReceivedPerSecond);
            sent.push_back(s.dSentPerSecond);
            connections.push_back(static_cast<double>(s.nConnections));
        }
    }
    std::string out = "{";
    add_series(out, "time", times, true);
    add_series(out, "received_bytes_per_second", received, false);
    add_series(out, "sent_bytes_per_second", sent, false);
    add_series(out, "connections", connections, false);
    return out + "}";
}

// The thread starts here and uses the other members at once, so m_thread has to stay the last
// member declared. The history is held by reference and must outlive the sampler.
traffic_sampler::traffic_sampler(traffic_history& history)
    : m_history(history), m_thread(&traffic_sampler::run, this) {}

traffic_sampler::~traffic_sampler() {
    {
        // The flag is set under the lock that run holds while testing it. Otherwise the change
        // could fall between the test and the sleep, the notification would be lost and the stop
        // would wait for the next beat.
        std::lock_guard<std::mutex> hold(m_lock);
        m_bStop = true;
    }
    m_wake.notify_one();
    // Joined with the lock released, since run must take it again to see the flag. After this no
    // thread uses the members about to be destroyed.
    m_thread.join();
}

// Samples on a steady one-second beat, so a slow sample does not shift the
// ones after it. The stop flag's lock is not held while sampling.
void traffic_sampler::run() {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // The first pass runs at once and sets the base, so the first stored sample follows about
        // a second later.
        m_history.add(pal::net::traffic::read(), unix_now());
        // Counted from the previous beat, not from now: after a sample that took 0.2 s the wait is
        // 0.8 s. If sampling overran a beat, the wait ends at once until the schedule is caught
        // up.
        next += std::chrono::seconds(1);
        std::unique_lock<std::mutex> hold(m_lock);
        // Returns the flag's value: false when the beat is due, so the loop goes on, and true on a
        // stop. A spurious wake-up goes back to waiting.
        if (m_wake.wait_until(hold, next, [this] { return m_bStop; })) return;
    }
}

}  // namespace pal::user32

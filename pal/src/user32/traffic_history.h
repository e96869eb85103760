// POSIX side. The last five minutes of traffic, one sample a second: the
// bytes received and sent in that second and the connections at its end.
// GET /api/traffic serves it to the status page's chart.
#pragma once

#include "net/traffic_counters.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace pal::user32 {

class traffic_history {
public:
    static constexpr std::size_t kSamples = 300;

    // Records the totals read at dUnixTime; the first call only sets the base
    // that the next one's rates are taken from.
    void add(const pal::net::traffic::totals& now, double dUnixTime);
    // {"time":[...],"received_bytes_per_second":[...],"sent_bytes_per_second":[...],
    //  "connections":[...]}, oldest first.
    std::string json() const;

private:
    struct sample {
        double dTime;
        double dReceivedPerSecond;
        double dSentPerSecond;
        std::int64_t nConnections;
    };
    mutable std::mutex m_lock;  // a leaf
    std::deque<sample> m_samples;
    bool m_bHaveBase = false;
    pal::net::traffic::totals m_base;
    double m_dBaseTime = 0;
};

// Feeds a history once a second from a thread of its own, from construction
// until destruction (which stops and joins the thread).
class traffic_sampler {
public:
    explicit traffic_sampler(traffic_history& history);
    ~traffic_sampler();
    traffic_sampler(const traffic_sampler&) = delete;
    traffic_sampler& operator=(const traffic_sampler&) = delete;

private:
    void run();

    traffic_history& m_history;
    std::mutex m_lock;  // guards m_bStop; a leaf, not held while sampling
    std::condition_variable m_wake;
    bool m_bStop = false;
    std::thread m_thread;
};

}  // namespace pal::user32

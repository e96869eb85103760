// Samples the server's resident memory (VmRSS) every 100 ms on a thread of
// its own and keeps the peak; the thread ends with the sampler.
#pragma once

#include <atomic>
#include <thread>

#include "server_process.h"

namespace soak {

class RssSampler {
public:
    explicit RssSampler(const e2e::ServerProcess& server)
        : m_server(server), m_thread([this] { Run(); }) {}
    ~RssSampler() {
        m_stop = true;
        m_thread.join();
    }
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;

    long PeakKiB() const { return m_peak; }
    long NowKiB() const { return m_server.VmRssKiB(); }

private:
    void Run() {
        while (!m_stop) {
            const long now = m_server.VmRssKiB();
            if (now > m_peak) m_peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const e2e::ServerProcess& m_server;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peak{0};
    std::thread m_thread;
};

}  // namespace soak

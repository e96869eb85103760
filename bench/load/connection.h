// One client connection: keeps up to `depth` messages in flight and checks the
// echo byte for byte against the pattern regenerated from (id, sequence).
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "tally.h"

namespace echoload {

// Echoes completing inside [begin_ns, end_ns) are counted.
struct window {
    int64_t begin_ns;
    int64_t end_ns;
};

class connection {
public:
    enum class state { idle, connecting, open, done, failed };

    // target: echoes to complete before the connection falls idle (UINT64_MAX: no end).
    // A stream (bStream) has no bound on the messages in flight and no latency;
    // it stops writing at endNs, the end of the run, as soon as that is set.
    connection(uint32_t id, int nSize, int nDepth, uint64_t target, bool bStream,
               const std::atomic<int64_t>& endNs);
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // Starts a non-blocking connect and registers the socket with epoll fd `ep`.
    void start(int ep, const sockaddr_in& addr, tally& t);
    // Handles epoll readiness; returns true when this event made the connection open.
    bool on_event(uint32_t events, const window& w, tally& t);
    // Called when the run ends: a connection still connecting, short of its
    // target, or (without a target) never echoed once is a fault; so is a
    // stream not echoed in the second half of the measured window.
    void finish(const window& w, tally& t);
    state current() const { return m_state; }

private:
    epoll_event events_wanted();
    bool complete_connect(tally& t);
    void pump_send(tally& t);
    void drain_recv(const window& w, tally& t);
    bool check_echo(const uint8_t* pData, size_t n, const window& w, tally& t);
    void stop_polling(tally& t);
    void fail(tally& t, fault kind, const char* pszDetail);
    void close_abortive();

    const uint32_t m_id;
    const size_t m_size;
    const uint64_t m_depth;
    const uint64_t m_target;
    const bool m_bStream;
    const std::atomic<int64_t>& m_endNs;
    int64_t m_lastEchoNs = 0;  // when the last message came back whole
    int m_fd = -1;
    int m_ep = -1;  // the worker's epoll instance
    state m_state = state::idle;
    uint64_t m_sendSeq = 0;  // message being written
    size_t m_sendOff = 0;    // its bytes already written
    uint64_t m_recvSeq = 0;  // message being echoed back
    size_t m_recvOff = 0;    // its bytes already checked
    std::vector<uint8_t> m_sendBuf;
    std::vector<uint8_t> m_expectBuf;  // pattern of message m_recvSeq
    std::vector<int64_t> m_sentAt;     // send time of message s at [s % depth]
};

}  // namespace echoload

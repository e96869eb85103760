// A loopback echo server that breaks the echo in one chosen way at a fixed
// offset of every connection's stream; a thread per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// silent: echoes nothing from the fault offset on, but keeps the connection.
enum class echo_fault { none, flip_byte, drop_byte, close, reset, silent };

class fault_server {
public:
    // Offset of each stream at which the fault strikes.
    static constexpr uint64_t kFaultAt = 3000;

    explicit fault_server(echo_fault fault);
    ~fault_server();  // stops accepting and joins every thread
    fault_server(const fault_server&) = delete;
    fault_server& operator=(const fault_server&) = delete;
    uint16_t port() const { return m_port; }
    int open_clients();  // connections accepted and not yet closed
    uint64_t echoed_bytes() const { return m_echoed.load(); }

private:
    void accept_loop();
    void serve(size_t index);
    void serve_stream(int fd);

    const echo_fault m_fault;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::mutex m_lock;  // guards m_clients and m_clientFds; a leaf
    std::vector<std::thread> m_clients;
    std::vector<int> m_clientFds;  // -1 once the serving thread closed it
    std::thread m_acceptor;
    std::atomic<uint64_t> m_echoed{0};
};

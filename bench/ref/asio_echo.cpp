// asio-echo: the echo server a C++ programmer would write with Boost.Asio:
// one io_context run by T threads, async_read_some then async_write per
// connection. Connections are accepted by a thread of their own, as in
// iocp-echo: an async_accept chain waits behind every queued echo completion
// and, at 3000 busy connections, left a third of them unaccepted for seconds.
// SIGINT or SIGTERM ends it.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "server_args.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class session : public std::enable_shared_from_this<session> {
public:
    explicit session(tcp::socket socket) : m_socket(std::move(socket)) {}
    void read() {
        m_socket.async_read_some(asio::buffer(m_buf), [self = shared_from_this()](
                                                          boost::system::error_code ec, size_t n) {
            if (!ec) self->write(n);
        });
    }

private:
    void write(size_t n) {
        asio::async_write(m_socket, asio::buffer(m_buf, n),
                          [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              if (!ec) self->read();
                          });
    }

    tcp::socket m_socket;
    char m_buf[4096];  // the size of iocp-echo's receive
};

// Ends when the listener is shut down (close alone does not wake accept).
void accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = acceptor.accept(ec);
        if (ec == asio::error::invalid_argument || !acceptor.is_open()) return;
        if (ec) continue;
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<session>(std::move(socket))->read();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const refserver::server_args args = refserver::parse_server_args(argc, argv);
    asio::io_context io(args.threads);
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(tcp::v4(), uint16_t(args.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);

    asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    stopSignals.async_wait([&](boost::system::error_code, int) {
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        io.stop();
    });

    std::thread acceptThread([&acceptor] { accept_loop(acceptor); });
    std::vector<std::thread> threads;
    for (int i = 0; i < args.threads; ++i) threads.emplace_back([&io] { io.run(); });
    std::printf("asio-echo: port %d, %d threads\n", args.port, args.threads);
    std::fflush(stdout);
    for (auto& th : threads) th.join();
    acceptThread.join();
    return 0;
}

// POSIX side. The listeners' readiness, one count for the three that read
// it: the status page's /readyz and gauge, and the service manager.
#include "readiness.h"

#include "kernel/service_notify.h"

#include <atomic>

namespace pal::net::readiness {
namespace {

std::atomic<int> g_nServing{0};

}  // namespace

void on_listening(traffic::connection_mark& mark) {
    if (mark != traffic::connection_mark::none) return;  // a second listen() on the same socket
    mark = traffic::connection_mark::listening;
    pal::service_notify::start_begun();
}

void on_accepting(traffic::connection_mark& mark) {
    if (mark != traffic::connection_mark::listening) return;  // not the first accept
    mark = traffic::connection_mark::accepting;
    pal::service_notify::start_ended();
    if (g_nServing.fetch_add(1, std::memory_order_relaxed) == 0)
        pal::service_notify::send("READY=1");
}

void on_closed(traffic::connection_mark& mark) {
    if (mark == traffic::connection_mark::listening) {
        pal::service_notify::start_ended();
    } else if (mark == traffic::connection_mark::accepting) {
        if (g_nServing.fetch_sub(1, std::memory_order_relaxed) == 1)
            pal::service_notify::send("STOPPING=1");
    } else {
        return;
    }
    mark = traffic::connection_mark::none;
}

bool serving() { return g_nServing.load(std::memory_order_relaxed) > 0; }

}  // namespace pal::net::readiness

// POSIX side. The bodies of the traffic routes and the history they read.
#include "user32/traffic_routes.h"

#include "user32/traffic_history.h"
#include "user32/traffic_metrics.h"

#include <mutex>

namespace pal::user32 {
namespace {

traffic_history& history() {
    static auto* s_pHistory = new traffic_history;  // never destroyed: see the header
    return *s_pHistory;
}

}  // namespace

const char k_szJavaScript[] = "text/javascript; charset=utf-8";

void start_traffic_history() {
    static std::once_flag s_once;
    std::call_once(s_once, [] { static traffic_sampler s_sampler(history()); });
}

std::string traffic_metrics_body() {
    return metrics_text(pal::net::traffic::read(), read_process_figures());
}

std::string traffic_history_body() { return history().json(); }
std::string traffic_chart_body() { return k_szTrafficChartJs; }
std::string chart_library_body() { return k_szChartLibraryJs; }

}  // namespace pal::user32

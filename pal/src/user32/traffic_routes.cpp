// POSIX side. The traffic routes and the history they read.
#include "user32/traffic_routes.h"

#include "user32/traffic_history.h"
#include "user32/traffic_metrics.h"

namespace pal::user32 {
namespace {

constexpr const char* k_szJavaScript = "text/javascript; charset=utf-8";

traffic_history& history() {
    static traffic_history s_history;  // outlives the sampler made after it
    return s_history;
}

std::string metrics_body() {
    return metrics_text(pal::net::traffic::read(), read_process_figures());
}

std::string history_body() { return history().json(); }
std::string chart_library_body() { return k_szChartLibraryJs; }
std::string chart_script_body() { return k_szTrafficChartJs; }

}  // namespace

const std::vector<page_route>& traffic_routes() {
    static traffic_sampler s_sampler(history());
    static const std::vector<page_route> s_routes{
        {"/metrics", k_szMetricsContentType, metrics_body},
        {"/api/traffic", "application/json", history_body},
        {"/traffic.js", k_szJavaScript, chart_script_body},
        {"/chart.js", k_szJavaScript, chart_library_body},
    };
    return s_routes;
}

}  // namespace pal::user32

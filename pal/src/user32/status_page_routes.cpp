// POSIX side. The status page's routes: one line each, the body in its own
// function (and file, when it is more than a line or two).
#include "user32/readiness.h"
#include "user32/status_page.h"
#include "user32/traffic_metrics.h"
#include "user32/traffic_routes.h"

namespace pal::user32 {
namespace {

constexpr std::size_t k_nLogLines = 100;  // newest debug messages on the page

std::string page_html() { return k_szStatusPageHtml; }

std::string dialog_json() {
    auto log = pal::debug_output::since(0);
    if (log.size() > k_nLogLines) log.erase(log.begin(), log.end() - k_nLogLines);
    return status_json(first_dialog(), log);
}

const status_route k_routes[] = {
    {"/", "text/html; charset=utf-8", page_html},
    {"/api/dialog", "application/json", dialog_json},
    {"/metrics", k_szMetricsContentType, traffic_metrics_body},
    {"/api/traffic", "application/json", traffic_history_body},
    {"/traffic.js", k_szJavaScript, traffic_chart_body},
    {"/chart.js", k_szJavaScript, chart_library_body},
    {"/readyz", "text/plain; charset=utf-8", readiness_body, readiness_status},
};

}  // namespace

const status_route* find_status_route(const std::string& path) {
    for (const status_route& route : k_routes)
        if (path == route.pszPath) return &route;
    return nullptr;
}

}  // namespace pal::user32

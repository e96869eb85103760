// POSIX side. The status page's traffic views: the Prometheus metrics, the
// five-minute history and the chart that draws it beside the dialog. Their
// bodies are rows of the page's route table (status_page_routes.cpp).
#pragma once

#include <string>

namespace pal::user32 {

// Starts, once, the thread that samples the history every second; it is
// stopped and joined at exit. The history itself is never destroyed, so the
// page's server may read it until the very end.
void start_traffic_history();

std::string traffic_metrics_body();  // GET /metrics
std::string traffic_history_body();  // GET /api/traffic
std::string traffic_chart_body();    // GET /traffic.js
std::string chart_library_body();    // GET /chart.js

extern const char k_szJavaScript[];

// The chart library (Chart.js), read from the system's copy at build time.
extern const char k_szChartLibraryJs[];
// The script that adds the traffic chart to the status page.
extern const char k_szTrafficChartJs[];

}  // namespace pal::user32

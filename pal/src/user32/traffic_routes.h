// POSIX side. The status page's traffic views: the Prometheus metrics, the
// five-minute history and the chart that draws it beside the dialog.
#pragma once

#include <string>
#include <vector>

namespace pal::user32 {

// One GET route: a fixed path, its content type, and the body of a reply.
struct page_route {
    const char* pszPath;
    const char* pszContentType;
    std::string (*pfnBody)();
};

// /metrics, /api/traffic, /traffic.js and /chart.js. The first call starts
// the history's sampler thread, which is stopped and joined at exit after the
// page's server (which is made after it) has stopped.
const std::vector<page_route>& traffic_routes();

// The chart library (Chart.js), read from the system's copy at build time.
extern const char k_szChartLibraryJs[];
// The script that adds the traffic chart to the status page.
extern const char k_szTrafficChartJs[];

}  // namespace pal::user32

/*
 * Picks one sample's value out of a metrics text, given directly or fetched over HTTP.
 */
#include "metrics.h"

#include <cstdlib>
#include <sstream>

#include "status_page.h"

namespace e2e {

std::optional<double> MetricIn(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The space belongs to the match, so that asking for "foo" skips a line "foo_total 3".
        if (line.compare(0, name.size() + 1, name + " ") != 0) continue;
        char* end = nullptr;
        const double value = std::strtod(line.c_str() + name.size() + 1, &end);
        // Anything after the number, such as a timestamp, yields nothing.
        if (*end != '\0') return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<double> FetchMetric(std::uint16_t port, const std::string& name) {
    const auto body = HttpGet(port, "/metrics");
    if (!body) return std::nullopt;
    return MetricIn(*body, name);
}

}  // namespace e2e

// The program's GET /metrics: Prometheus text, one "name value" line per
// sample after its # HELP and # TYPE lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace e2e {

// The value of the sample `name` (no labels) in a metrics text, or nothing.
std::optional<double> MetricIn(const std::string& text, const std::string& name);
// The same, fetched from the status page at `port`.
std::optional<double> FetchMetric(std::uint16_t port, const std::string& name);

}  // namespace e2e

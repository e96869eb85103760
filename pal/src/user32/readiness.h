// POSIX side. GET /readyz: whether the echo listener listens, for load
// balancers' health checks (HAProxy's httpchk) and probes. 200 "listening"
// while it does; 503 "not listening" before "start", after a failed start and
// after "shutdown". The service manager hears the same from the layer
// (service_notify: READY=1, STOPPING=1).
#pragma once

#include <string>

namespace pal::user32 {

std::string readiness_body();
unsigned readiness_status(const std::string& body);

}  // namespace pal::user32

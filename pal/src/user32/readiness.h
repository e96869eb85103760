// POSIX side. GET /readyz: whether the echo listener serves, for load
// balancers' health checks (HAProxy's httpchk) and probes. 200 "listening"
// while its accept loop runs on a working completion port; 503 "not
// listening" before "start", while a start is under way, after a failed start
// (also one that failed with the listener bound) and after "shutdown". The
// service manager hears the same from the layer (net/readiness.h: READY=1,
// STOPPING=1).
#pragma once

#include <string>

namespace pal::user32 {

std::string readiness_body();
unsigned readiness_status(const std::string& body);

}  // namespace pal::user32

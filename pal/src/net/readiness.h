// POSIX side. Whether the echo listener serves. A listener that listens is
// not yet ready: the start goes on with the completion port, its workers and
// the records, and may fail there. It serves from the first accept called
// on it, which the server makes only once all of these are up; from then on
// /readyz answers 200, iocp_echo_listening reads 1 and the service manager
// has heard READY=1, until the listener closes (STOPPING=1). Between listen
// and that accept a start is under way (service_notify.h).
#pragma once

#include "traffic_counters.h"  // connection_mark

namespace pal::net::readiness {

// Each under the socket's slot lock.
void on_listening(traffic::connection_mark& mark);
void on_accepting(traffic::connection_mark& mark);
// closesocket: a listener's mark is left at none.
void on_closed(traffic::connection_mark& mark);

// An accept loop runs on a listener now.
bool serving();

}  // namespace pal::net::readiness

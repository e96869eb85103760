// POSIX side. Tells the service manager how the service stands, by the
// readiness protocol of systemd's sd_notify: one datagram ("READY=1",
// "STOPPING=1", "STATUS=text") to the socket named by NOTIFY_SOCKET. Without NOTIFY_SOCKET
// (not run by a service manager that asks for it) nothing is sent.
#pragma once

namespace pal::service_notify {

// Sends `pszState` as one datagram. Never blocks; a failure is written once
// to the debug output.
void send(const char* pszState);

}  // namespace pal::service_notify

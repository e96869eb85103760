// POSIX side. Tells the service manager how the service stands, by the
// readiness protocol of systemd's sd_notify: one datagram ("READY=1",
// "STOPPING=1", "STATUS=text") to the socket named by NOTIFY_SOCKET. Without NOTIFY_SOCKET
// (not run by a service manager that asks for it) nothing is sent.
#pragma once

#include <string_view>

namespace pal::service_notify {

// Sends `pszState` as one datagram. Never blocks; a failure is written once
// to the debug output.
void send(const char* pszState);

// Sends "STATUS=" and `text`, the service's status text, unless five have
// gone out in this second already: a storm of failures (a client refused at
// each connect beyond 3000) is no storm of messages to the service manager,
// and the first of a second, such as the reason a start failed, stays.
void send_status(std::string_view text);

// A start is under way from the echo listener's listen until its accept loop
// runs or the listener closes. A step of it that fails (the completion port,
// a worker thread) ends it, and the service
// manager hears why, once a start, in one datagram: "STATUS=Start Failed: "
// the step's call and its Windows code ("CreateIoCompletionPort, error 8"),
// and "ERRNO=" the kernel's errno value when the kernel refused the step
// (nErrno not 0). A failure outside a start sends nothing.
void start_begun();
void start_ended();
void start_step_failed(const char* pszStep, unsigned long dwError, int nErrno);

}  // namespace pal::service_notify

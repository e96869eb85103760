// POSIX side. The live status page: a read-only web page that draws the
// process's dialog from its template and shows the newest debug output.
#pragma once

#include "user32/window_registry.h"

#include "kernel/debug_output.h"

#include <optional>
#include <string>
#include <vector>

namespace pal::user32 {

// Starts the page's HTTP server once per process, at IOCP_ECHO_STATUS_ADDR
// ("host:port", or "off") or else 127.0.0.1:15001. A failure to serve is
// written once to the debug output, "Status Page Failed: " and the reason;
// the windows work on regardless.
void start_status_page();

// One page of the server: GET and HEAD of `pszPath` answer 200 with what
// `body` returns now, as `pszContentType`; where `status` is given, with the
// status it reads off that body instead. The table lives in
// status_page_routes.cpp; `body` runs on the server's one thread, so it must
// not block.
struct status_route {
    const char* pszPath;
    const char* pszContentType;
    std::string (*body)();
    unsigned (*status)(const std::string& body) = nullptr;
};

// The route for `path`, or null.
const status_route* find_status_route(const std::string& path);

// The body of GET /api/dialog: the oldest live dialog (or "window": false) and
// the newest debug-output messages.
std::string status_json(const std::optional<dialog_view>& dialog,
                        const std::vector<pal::debug_output::message>& log);

// The page itself: HTML, CSS and a small script that polls /api/dialog.
extern const char k_szStatusPageHtml[];

}  // namespace pal::user32

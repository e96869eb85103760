// The program's status page: GET /api/dialog returns the status dialog as
// JSON, {"caption": ..., "controls": [{"id": 1005, "text": "3", ...}, ...]}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wait.h"

namespace e2e {

struct HttpReply {
    int status = 0;
    std::string body;
};

// The reply to GET `path`, whatever its status, or nothing.
std::optional<HttpReply> HttpFetch(std::uint16_t port, const std::string& path,
                                   Millis timeout = Scaled(Millis(3000)));

// Body of a 200 reply to GET `path`, or nothing.
std::optional<std::string> HttpGet(std::uint16_t port, const std::string& path,
                                   Millis timeout = Scaled(Millis(3000)));

struct DialogControl {
    int id = 0;
    std::string className;
    std::string text;
    bool disabled = false;
};

struct DialogState {
    std::string caption;
    std::vector<DialogControl> controls;
    const DialogControl* Control(int id) const;
};

std::optional<DialogState> FetchDialog(std::uint16_t port);

constexpr int kConnectionControl = 1005;

// Waits until control 1005 shows `count`; `last` receives the last text seen.
bool WaitForConnectionCount(std::uint16_t port, long count, Millis timeout,
                            std::string* last = nullptr);

}  // namespace e2e

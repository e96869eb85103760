#include "status_page.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace e2e {
namespace {

DialogControl ControlFrom(const nlohmann::json& value) {
    DialogControl control;
    control.id = value.value("id", 0);
    control.className = value.value("class", "");
    control.text = value.value("text", "");
    control.disabled = value.value("disabled", false);
    return control;
}

}  // namespace

std::optional<HttpReply> HttpFetch(std::uint16_t port, const std::string& path, Millis timeout) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(timeout);
    client.set_read_timeout(timeout);
    client.set_write_timeout(timeout);
    const auto reply = client.Get(path);
    if (!reply) return std::nullopt;
    return HttpReply{reply->status, reply->body};
}

std::optional<std::string> HttpGet(std::uint16_t port, const std::string& path, Millis timeout) {
    auto reply = HttpFetch(port, path, timeout);
    if (!reply || reply->status != 200) return std::nullopt;
    return std::move(reply->body);
}

// The pointer aims into `controls`, so it holds only while this state lives and the vector is
// unchanged. With duplicate ids the first one wins.
const DialogControl* DialogState::Control(int id) const {
    for (const auto& control : controls)
        if (control.id == id) return &control;
    return nullptr;
}

std::optional<DialogState> FetchDialog(std::uint16_t port) {
    const auto body = HttpGet(port, "/api/dialog");
    if (!body) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which is not an object,
    // so the next check covers it too.
    const auto json = nlohmann::json::parse(*body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    DialogState state;
    state.caption = json.value("caption", "");
    for (const auto& item : json.value("controls", nlohmann::json::array()))
        if (item.is_object()) state.controls.push_back(ControlFrom(item));
    return state;
}

bool WaitForConnectionCount(std::uint16_t port, long count, Millis timeout, std::string* last) {
    const std::string wanted = std::to_string(count);
    return WaitUntil(
        [&] {
            const auto state = FetchDialog(port);
            const DialogControl* control = state ? state->Control(kConnectionControl) : nullptr;
            // Written on each look, so after a time-out it holds what the final look found.
            if (last) *last = control ? control->text : "(no control 1005)";
            return control && control->text == wanted;
        },
        timeout, Millis(200));
}

}  // namespace e2e

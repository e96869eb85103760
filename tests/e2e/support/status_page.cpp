#include "status_page.h"

#include <strings.h>

#include <cstdlib>

#include "json.h"
#include "tcp_client.h"

namespace e2e {
namespace {

// The body of a chunked transfer, or nothing if it is cut short.
std::optional<std::string> Unchunk(std::string_view body) {
    std::string out;
    for (;;) {
        const auto eol = body.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        const std::size_t size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
        body.remove_prefix(eol + 2);
        if (size == 0) return out;
        if (body.size() < size + 2) return std::nullopt;
        out.append(body.substr(0, size));
        body.remove_prefix(size + 2);
    }
}

std::optional<HttpReply> ReplyOf(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos || reply.compare(0, 7, "HTTP/1.") != 0 || reply.size() < 12)
        return std::nullopt;
    const int status = std::atoi(reply.c_str() + 9);
    const std::string head = reply.substr(0, end);
    const std::string body = reply.substr(end + 4);
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        if (::strncasecmp(head.c_str() + pos + 2, "transfer-encoding: chunked", 26) == 0) {
            const auto unchunked = Unchunk(body);
            if (!unchunked) return std::nullopt;
            return HttpReply{status, *unchunked};
        }
    }
    return HttpReply{status, body};
}

DialogControl ControlFrom(const JsonValue& value) {
    DialogControl control;
    if (const auto* id = value.Find("id")) control.id = static_cast<int>(id->number);
    if (const auto* cls = value.Find("class")) control.className = cls->text;
    if (const auto* text = value.Find("text")) control.text = text->text;
    if (const auto* disabled = value.Find("disabled")) control.disabled = disabled->boolean;
    return control;
}

}  // namespace

std::optional<HttpReply> HttpFetch(std::uint16_t port, const std::string& path, Millis timeout) {
    TcpClient client(port, 0, timeout);
    if (!client.Connected()) return std::nullopt;
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!client.SendAll(request, timeout)) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    std::string reply;
    for (;;) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        const PeerEvent event = client.WaitEvent(left, &reply);
        if (event == PeerEvent::kData) continue;
        if (event != PeerEvent::kEof) return std::nullopt;
        return ReplyOf(reply);
    }
}

std::optional<std::string> HttpGet(std::uint16_t port, const std::string& path, Millis timeout) {
    auto reply = HttpFetch(port, path, timeout);
    if (!reply || reply->status != 200) return std::nullopt;
    return std::move(reply->body);
}

const DialogControl* DialogState::Control(int id) const {
    for (const auto& control : controls)
        if (control.id == id) return &control;
    return nullptr;
}

std::optional<DialogState> FetchDialog(std::uint16_t port) {
    const auto body = HttpGet(port, "/api/dialog");
    if (!body) return std::nullopt;
    const auto json = ParseJson(*body);
    if (!json) return std::nullopt;
    DialogState state;
    if (const auto* caption = json->Find("caption")) state.caption = caption->text;
    if (const auto* controls = json->Find("controls")) {
        for (const auto& item : controls->items) state.controls.push_back(ControlFrom(item));
    }
    return state;
}

bool WaitForConnectionCount(std::uint16_t port, long count, Millis timeout, std::string* last) {
    const std::string wanted = std::to_string(count);
    return WaitUntil(
        [&] {
            const auto state = FetchDialog(port);
            const DialogControl* control = state ? state->Control(kConnectionControl) : nullptr;
            if (last) *last = control ? control->text : "(no control 1005)";
            return control && control->text == wanted;
        },
        timeout, Millis(200));
}

}  // namespace e2e

// POSIX side. The JSON state of the status page.
#include "user32/status_page.h"

#include <cstdio>

namespace pal::user32 {
namespace {

// A JSON string; <, > and & are escaped too, so no reader can take the text for markup.
void append_string(std::string& out, const std::string& text) {
    out += '"';
    // The byte is taken as unsigned char: where char is signed, a byte of 0x80 or above would be
    // negative, pass the test for less than 0x20 and break up UTF-8 text.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);  // UTF-8 passes through
        }
    }
    out += '"';
}

// Appends one complete object without a separator; the caller puts the commas between controls.
// Class name and text go through append_string because either may hold quotes or line breaks,
// while numbers and true or false stand unquoted.
void append_control(std::string& out, const control_view& ctl) {
    out += "{\"id\":" + std::to_string(ctl.id) + ",\"class\":";
    append_string(out, ctl.class_name);
    out += ",\"text\":";
    append_string(out, ctl.text);
    out += ",\"x\":" + std::to_string(ctl.x) + ",\"y\":" + std::to_string(ctl.y) +
           ",\"width\":" + std::to_string(ctl.cx) + ",\"height\":" + std::to_string(ctl.cy) +
           ",\"disabled\":" + (ctl.disabled ? "true" : "false") + "}";
}

}  // namespace

// Builds the text front to back in one string. The keys from caption to controls exist only with a
// dialog, so a reader has to test "window" first; "log" is present in both cases. With no dialog
// and no messages the result is {"window":false,"log":[]}.
std::string status_json(const std::optional<dialog_view>& dialog,
                        const std::vector<pal::debug_output::message>& log) {
    std::string out = "{\"window\":";
    out += dialog ? "true" : "false";
    if (dialog) {
        out += ",\"caption\":";
        append_string(out, dialog->caption);
        out += ",\"width\":" + std::to_string(dialog->cx) +
               ",\"height\":" + std::to_string(dialog->cy);
        // The std::string is needed because the operands would otherwise be two character
        // pointers, which + cannot join.
        out += std::string(",\"visible\":") + (dialog->visible ? "true" : "false");
        out += ",\"controls\":[";
        for (std::size_t i = 0; i < dialog->controls.size(); ++i) {
            // The comma goes before each element but the first, as JSON allows none after the
            // last.
            if (i) out += ',';
            append_control(out, dialog->controls[i]);
        }
        out += ']';
    }
    // Messages keep the order they came in. The page relies on it: it takes the seq of the last
    // entry as the newest and redraws its list only when that changes.
    out += ",\"log\":[";
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (i) out += ',';
        out += "{\"seq\":" + std::to_string(log[i].seq) + ",\"text\":";
        append_string(out, log[i].text);
        out += '}';
    }
    return out + "]}";
}

}  // namespace pal::user32

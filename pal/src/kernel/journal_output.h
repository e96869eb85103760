// POSIX side. The debug output in systemd's journal. When standard error is
// the journal's stream (JOURNAL_STREAM names its device and inode, as systemd
// sets it for StandardError=journal), each message becomes an entry of its
// own through the journal's native socket, with a priority by one rule:
// err (3) for a message that reports a failure (its text says "Failed" or
// "Error"), info (6) for the rest. An entry of its own keeps what else shares
// the stream, such as the console's prompt, out of the message, and
// `journalctl -p err` finds the failures. Every failure line of the layer
// says "Failed" or "Error" for this rule. A failure also becomes the
// service's status text (sd_notify STATUS=, at most five a second), so
// `systemctl status` shows why a start failed, or that the status page cannot
// listen.
#pragma once

#include <cstddef>
#include <string_view>

namespace pal::journal_output {

constexpr int k_nPriorityErr = 3;
constexpr int k_nPriorityInfo = 6;

int priority_of(std::string_view text);

// True when standard error is the journal's stream; read once.
bool standard_error_is_journal();

// What a failure written straight to standard error begins with: "<3>" when
// standard error is the journal's stream, which takes it as priority err
// (and drops it from the text), else nothing.
const char* stream_failure_prefix();

// Sends one message as one entry, without its leading and trailing white
// space; false when standard error is not the journal or the journal did not
// take it (the caller writes it to standard error instead). Never blocks.
bool send(const char* pszText, std::size_t nLength);

}  // namespace pal::journal_output

// The program's debug output file: every log message is appended to it byte
// for byte, so its content is the concatenation of the messages so far.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wait.h"

namespace e2e {

class LogFile {
public:
    explicit LogFile(std::string path) : m_path(std::move(path)) {}

    const std::string& Path() const { return m_path; }

    // The server's messages: the whole file but for the platform layer's
    // one notice of its completion port backend. Empty while the program has
    // logged nothing.
    std::string Read() const;
    // The file as it is, the layer's notice included.
    std::string ReadAll() const;

    std::size_t Count(std::string_view text) const;

    // Waits until `text` occurs at least `times` times.
    bool WaitFor(std::string_view text, Millis timeout, std::size_t times = 1) const;

private:
    std::string m_path;
};

// The layer's notice, written when the first port is made.
inline constexpr std::string_view kBackendNotice = "Completion port backend: ";

// The text without the layer's notice line.
std::string WithoutBackendNotice(std::string text);

std::size_t CountOccurrences(std::string_view haystack, std::string_view needle);

}  // namespace e2e

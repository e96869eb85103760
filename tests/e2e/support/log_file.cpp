/*
 * Answers each query by reading the whole file again, so a wait is repeated reading and counting,
 * with the backend notice cut out first.
 */
#include "log_file.h"

#include <fstream>
#include <sstream>

namespace e2e {

std::string LogFile::ReadAll() const {
    std::ifstream in(m_path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string LogFile::Read() const { return WithoutBackendNotice(ReadAll()); }

std::string WithoutBackendNotice(std::string text) {
    const auto nStart = text.find(kBackendNotice);
    // The notice is cut only where it starts a line.
    if (nStart == std::string::npos || (nStart != 0 && text[nStart - 1] != '\n')) return text;
    const auto nEnd = text.find('\n', nStart);
    // A notice without its newline yet is cut to the end of the text.
    if (nEnd == std::string::npos) return text.substr(0, nStart);
    return text.erase(nStart, nEnd + 1 - nStart);
}

std::size_t LogFile::Count(std::string_view text) const { return CountOccurrences(Read(), text); }

bool LogFile::WaitFor(std::string_view text, Millis timeout, std::size_t times) const {
    return WaitUntil([&] { return Count(text) >= times; }, timeout);
}

std::size_t CountOccurrences(std::string_view haystack, std::string_view needle) {
    // An empty needle would match at the same place forever.
    if (needle.empty()) return 0;
    std::size_t count = 0;
    for (auto pos = haystack.find(needle); pos != std::string_view::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

}  // namespace e2e

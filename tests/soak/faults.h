// Faults seen by the soak's clients, collected from several threads. The
// first few are kept word for word so a failed run says what went wrong.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class Faults {
public:
    void Add(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_count;
        if (m_first.size() < kKept) m_first.push_back(text);
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    std::vector<std::string> First() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }

private:
    static constexpr std::size_t kKept = 20;
    mutable std::mutex m_mutex;
    std::size_t m_count = 0;
    std::vector<std::string> m_first;
};

}  // namespace soak

/*
 * Reads the time-out factor once per process, using 1 if it is unset, unparsable or not positive;
 * at 2.5, 3000 ms becomes 7500.
 */
#include "wait.h"

#include <cstdlib>

namespace e2e {

double TimeoutScale() {
    static const double scale = [] {
        const char* text = std::getenv("IOCP_ECHO_TEST_TIMEOUT_SCALE");
        if (text == nullptr) return 1.0;
        const double value = std::strtod(text, nullptr);
        return value > 0 ? value : 1.0;
    }();
    return scale;
}

Millis Scaled(Millis base) {
    return Millis(static_cast<Millis::rep>(static_cast<double>(base.count()) * TimeoutScale()));
}

}  // namespace e2e

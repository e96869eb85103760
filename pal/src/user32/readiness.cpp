// POSIX side. The readiness route, read off the layer's count of listeners
// that serve.
#include "user32/readiness.h"

#include "net/readiness.h"

namespace pal::user32 {
namespace {

constexpr const char* k_szListening = "listening\n";

}  // namespace

std::string readiness_body() {
    return pal::net::readiness::serving() ? k_szListening : "not listening\n";
}

// From the body, so the status and the text come from one reading.
unsigned readiness_status(const std::string& body) { return body == k_szListening ? 200 : 503; }

}  // namespace pal::user32

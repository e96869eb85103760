// POSIX side. Overlapped receives and sends on sockets associated with a
// port: the checks every request passes, then the port's backend runs it.
#include "overlapped.h"

#include "port/port.h"
#include "traffic_counters.h"

#include <cerrno>

namespace pal::net {
namespace {

int check_postable(const slot& s, const request& r) {
    if (s.pPort == nullptr) return EINVAL;
    return r.pOverlapped != nullptr ? EALREADY : 0;
}

}  // namespace

int associate(socket_id s, port* pPort, std::uintptr_t key) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    if (target->pPort != nullptr) return EINVAL;
    if (int nErr = pPort->attach(*target)) return nErr;
    pPort->add_ref();
    target->pPort = pPort;
    target->key = key;
    traffic::on_associated(target->connection);
    return 0;
}

int post_receive(socket_id s, void* pOverlapped, char* pBuffer, std::uint32_t nLength,
                 std::uint32_t& nDone) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    if (int nErr = check_postable(*target, target->receive)) return nErr;
    target->receive = request{pOverlapped, pBuffer, nLength, 0};
    return target->pPort->start_receive(*target, nDone);
}

int post_send(socket_id s, void* pOverlapped, const char* pBuffer, std::uint32_t nLength,
              std::uint32_t& nDone) {
    live_slot target(s);
    if (!target) return ENOTSOCK;
    if (int nErr = check_postable(*target, target->send)) return nErr;
    // The buffer is only read; request keeps one pointer type for both kinds.
    target->send = request{pOverlapped, const_cast<char*>(pBuffer), nLength, 0};
    return target->pPort->start_send(*target, nDone);
}

bool end_requests(slot& s) { return s.pPort == nullptr || s.pPort->end_requests(s); }

}  // namespace pal::net

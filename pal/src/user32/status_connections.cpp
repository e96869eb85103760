// POSIX side. The status page's connection policy: a ring of the open
// connections in the order they were accepted.
#include "user32/status_connections.h"

#include <sys/socket.h>

namespace pal::user32 {

status_connections::~status_connections() {
    // Records of connections that the stopped library did not report closed.
    while (m_ring.pNext != &m_ring) {
        tracked* pTracked = m_ring.pNext;
        unlink(pTracked);
        delete pTracked;
    }
}

void status_connections::link_last(tracked* pTracked) {
    pTracked->pPrev = m_ring.pPrev;
    pTracked->pNext = &m_ring;
    m_ring.pPrev->pNext = pTracked;
    m_ring.pPrev = pTracked;
}

void status_connections::unlink(tracked* pTracked) {
    pTracked->pPrev->pNext = pTracked->pNext;
    pTracked->pNext->pPrev = pTracked->pPrev;
    pTracked->pPrev = pTracked->pNext = nullptr;
}

// shutdown(2), not close: the library still owns the descriptor. The peer
// gets an end of stream, and the library, reading it, closes the connection.
void status_connections::close_oldest() {
    tracked* pOldest = m_ring.pNext;
    unlink(pOldest);
    --m_nKept;
    shutdown(pOldest->fd, SHUT_RDWR);
}

MHD_Result status_connections::admit(void* pvSelf, const sockaddr*, socklen_t) {
    auto* pSelf = static_cast<status_connections*>(pvSelf);
    if (pSelf->m_nKept >= pSelf->m_nCap) pSelf->close_oldest();
    return MHD_YES;
}

void status_connections::notify(void* pvSelf, MHD_Connection* pConnection, void** ppvSocketContext,
                                MHD_ConnectionNotificationCode code) {
    auto* pSelf = static_cast<status_connections*>(pvSelf);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* pInfo =
            MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto* pTracked = new tracked{pInfo ? pInfo->connect_fd : -1, nullptr, nullptr};
        pSelf->link_last(pTracked);
        ++pSelf->m_nKept;
        *ppvSocketContext = pTracked;
        return;
    }
    auto* pTracked = static_cast<tracked*>(*ppvSocketContext);
    if (pTracked == nullptr) return;
    if (pTracked->pNext != nullptr) {
        pSelf->unlink(pTracked);
        --pSelf->m_nKept;
    }
    delete pTracked;
    *ppvSocketContext = nullptr;
}

}  // namespace pal::user32

// POSIX side. Which connections the status page keeps. At most `nCap` are
// served at once; a new one beyond them takes the place of the oldest. The
// page answers one request a connection and then closes it, so the oldest is
// the one that has waited longest for a whole request: a peer that trickles
// its request or says nothing holds a place only until newer connections need
// it, and a client that sends its request at once is always served.
// Everything here runs on the page's one server thread (the library's
// callbacks), so nothing is locked.
#pragma once

#include <microhttpd.h>

namespace pal::user32 {

class status_connections {
public:
    explicit status_connections(unsigned nCap) : m_nCap(nCap) {}
    ~status_connections();
    status_connections(const status_connections&) = delete;
    status_connections& operator=(const status_connections&) = delete;

    // The library's accept policy (cls: this): makes room, admits every peer.
    static MHD_Result admit(void* pvSelf, const sockaddr*, socklen_t);
    // The library's connection notifications (cls: this).
    static void notify(void* pvSelf, MHD_Connection* pConnection, void** ppvSocketContext,
                       MHD_ConnectionNotificationCode code);

private:
    struct tracked {
        int fd;
        tracked* pPrev;  // both null once it is closed to make room
        tracked* pNext;
    };
    void link_last(tracked* pTracked);
    void unlink(tracked* pTracked);
    void close_oldest();

    const unsigned m_nCap;
    unsigned m_nKept = 0;  // linked connections: open and not closed to make room
    // The ring's sentinel: m_ring.pNext is the oldest, m_ring.pPrev the newest.
    tracked m_ring{-1, &m_ring, &m_ring};
};

}  // namespace pal::user32

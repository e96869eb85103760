// POSIX side. Which connections the status page keeps. At most `nCap` are
// served at once; a new one beyond them takes the place of the connection that
// has waited longest for a whole request: since it was accepted, or since its
// last request was answered. A peer that trickles its request, says nothing or
// sits on a kept-alive connection holds a place only until newer connections
// need it, so a client that sends its request at once is always served.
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
    // A request of `pConnection` is answered: its wait starts anew.
    void answered(MHD_Connection* pConnection);

private:
    struct tracked {
        int fd;
        tracked* pPrev;  // both null once it is closed to make room
        tracked* pNext;
    };
    void link_last(tracked* pTracked);
    void unlink(tracked* pTracked);
    void close_longest_waiting();

    const unsigned m_nCap;
    unsigned m_nKept = 0;  // linked connections: open and not closed to make room
    // The ring's sentinel: m_ring.pNext has waited longest, m_ring.pPrev least.
    tracked m_ring{-1, &m_ring, &m_ring};
};

}  // namespace pal::user32

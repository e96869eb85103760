#include "clientecho.h"

void ClientEcho::Reset() {
    m_lState = 0;
    m_dwParkedBytes = 0;
}

// Applies fnChange to the word atomically and returns the word as it was. The
// first try assumes it is lLikely, so the usual case takes one interlocked
// operation.
template <typename Change>
LONG ClientEcho::Apply(LONG lLikely, Change fnChange) {
    LONG lState = lLikely;
    for (;;) {
        LONG lSeen = InterlockedCompareExchange(&m_lState, fnChange(lState), lState);
        if (lSeen == lState) return lState;
        lState = lSeen;
    }
}

EchoStep ClientEcho::BlockReceived(DWORD dwBytes) {
    m_dwParkedBytes = dwBytes;
    LONG lState =
        Apply(0, [](LONG l) { return (l & SEND_BUSY) ? (l | RECV_PARKED) : (l | SEND_BUSY); });
    return (lState & SEND_BUSY) ? ECHO_PARK_BLOCK : ECHO_SEND_BLOCK;
}

EchoStep ClientEcho::SendCompleted(DWORD* pdwBytes) {
    // Hand the send record to the parked block, or give it up.
    LONG lState = Apply(SEND_BUSY, [](LONG l) {
        return (l & RECV_PARKED) ? (l & ~RECV_PARKED) : (l & ~SEND_BUSY);
    });
    if (lState & RECV_PARKED) {
        *pdwBytes = m_dwParkedBytes;
        return ECHO_SEND_BLOCK;
    }
    return (lState & PEER_DONE) ? ECHO_CLOSE_GRACEFULLY : ECHO_WAIT;
}

EchoStep ClientEcho::PeerFinished() {
    LONG lState = Apply(0, [](LONG l) { return l | PEER_DONE; });
    return (lState & SEND_BUSY) ? ECHO_WAIT_HALF_CLOSED : ECHO_CLOSE_GRACEFULLY;
}

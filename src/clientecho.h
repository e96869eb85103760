// The echo of one client as a state machine: whether its echo send is out,
// whether a received block waits for that send, whether the peer has finished
// sending. Each transition is one atomic change of one word and says what the
// caller must do next; the caller owns the records accordingly.
#pragma once

#include <windows.h>

// What the caller of a transition does next.
enum EchoStep {
    ECHO_SEND_BLOCK,        // the send record is the caller's: echo the block
                            // in the receive record, then post the next receive
    ECHO_PARK_BLOCK,        // the block stays in the receive record; post nothing
    ECHO_WAIT,              // nothing: a receive is out, the send record is free
    ECHO_WAIT_HALF_CLOSED,  // the peer is done and the last send still out: list
                            // the client as half-closed until that send completes
    ECHO_CLOSE_GRACEFULLY   // the peer is done and every byte has been echoed
};

// Raw storage inside PerSocketContext: Reset before first use. Two workers may
// run transitions of one client at once (a send's completion and the next
// receive's); each transition is safe against the other.
class ClientEcho {
public:
    void Reset();

    // A receive brought dwBytes (> 0). ECHO_SEND_BLOCK or ECHO_PARK_BLOCK.
    EchoStep BlockReceived(DWORD dwBytes);
    // The echo send completed. ECHO_SEND_BLOCK with *pdwBytes the size of the
    // parked block, ECHO_WAIT, or ECHO_CLOSE_GRACEFULLY.
    EchoStep SendCompleted(DWORD* pdwBytes);
    // A receive of 0 bytes: the peer has finished sending. No receive is out
    // then and nothing is parked (a block is parked only while no receive is
    // out). ECHO_WAIT_HALF_CLOSED or ECHO_CLOSE_GRACEFULLY.
    EchoStep PeerFinished();

private:
    // Bits of m_lState.
    enum : LONG {
        SEND_BUSY = 1,    // an echo send is out; the send record is the system's
        RECV_PARKED = 2,  // a block of m_dwParkedBytes waits in the receive record
        PEER_DONE = 4     // the peer's 0-byte receive has come
    };
    template <typename Change>
    LONG Apply(LONG lLikely, Change fnChange);

    LONG m_lState;
    // Written by BlockReceived before it parks, read by the SendCompleted that
    // finds the parked bit: the interlocked change of m_lState orders the two.
    DWORD m_dwParkedBytes;
};

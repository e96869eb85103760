// The clients whose peer has finished sending while their last echo send is
// still out, oldest first. Such a client is closed gracefully when that send
// completes; a peer that never reads would keep the send out, and the
// client's records, for ever, so one that has waited too long is closed
// abortively by a sweep.
#pragma once

#include <windows.h>

// A client's place in the list: raw storage in the client's record, cleared
// by HalfClosedList::Clear before the client is first listed. The list knows
// only its links; the owner maps a link back to its record.
struct HalfClosedLink {
    HalfClosedLink* pPrev;
    HalfClosedLink* pNext;
    DWORD dwSinceTick;  // when its wait for the last send began
    bool bListed;
};

// Lock contract: Add, Remove and OldestStale run under the caller's client
// lock, which also orders them against the client's close. IsEmpty and
// ClaimSweep take no lock; every worker calls them after each packet.
class HalfClosedList {
public:
    // How long a half-closed client may wait without progress for its last
    // echo send. A reader that pauses for less loses nothing (nginx's
    // send_timeout between two writes has the same default).
    static const DWORD ECHO_WAIT_MS = 60000;
    // While a client is listed, the workers sweep at most this often (their
    // dequeue waits no longer), so a client is closed at most this much late.
    static const DWORD CHECK_MS = 1000;

    HalfClosedList();

    static void Clear(HalfClosedLink* pLink);
    // Lists the link, its wait counted from dwSinceTick.
    void Add(HalfClosedLink* pLink, DWORD dwSinceTick);
    // Unlists the link if it is listed.
    void Remove(HalfClosedLink* pLink);
    // The oldest link that has waited ECHO_WAIT_MS at dwNow, still listed
    // (the caller closes its client, which removes it), or NULL. A link whose
    // tick is later than dwNow has not waited at all.
    HalfClosedLink* OldestStale(DWORD dwNow) const;

    bool IsEmpty();
    // True for the one caller that is to sweep now: the first at least
    // CHECK_MS after the last sweep.
    bool ClaimSweep(DWORD dwNow);

private:
    HalfClosedLink* m_pHead;
    HalfClosedLink* m_pTail;
    volatile LONG m_lCount;  // written under the lock, read without it
    LONG m_lSweepTick;       // tick of the last sweep, claimed by compare-and-swap
};

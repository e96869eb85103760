#include "halfclosedlist.h"

HalfClosedList::HalfClosedList() : m_pHead(NULL), m_pTail(NULL), m_lCount(0), m_lSweepTick(0) {}

void HalfClosedList::Clear(HalfClosedLink* pLink) { pLink->bListed = false; }

void HalfClosedList::Add(HalfClosedLink* pLink, DWORD dwSinceTick) {
    pLink->dwSinceTick = dwSinceTick;
    pLink->pNext = NULL;
    pLink->pPrev = m_pTail;
    (m_pTail != NULL ? m_pTail->pNext : m_pHead) = pLink;
    m_pTail = pLink;
    pLink->bListed = true;
    InterlockedIncrement(&m_lCount);
}

void HalfClosedList::Remove(HalfClosedLink* pLink) {
    if (!pLink->bListed) return;
    (pLink->pPrev != NULL ? pLink->pPrev->pNext : m_pHead) = pLink->pNext;
    (pLink->pNext != NULL ? pLink->pNext->pPrev : m_pTail) = pLink->pPrev;
    pLink->bListed = false;
    InterlockedDecrement(&m_lCount);
}

// Links are listed in the order of their ticks, so only the head is looked
// at. The difference is taken as signed: a tick read by another thread just
// after dwNow is a moment in the future, not 49 days in the past.
HalfClosedLink* HalfClosedList::OldestStale(DWORD dwNow) const {
    if (m_pHead == NULL) return NULL;
    LONG lWaited = static_cast<LONG>(dwNow - m_pHead->dwSinceTick);
    return lWaited >= static_cast<LONG>(ECHO_WAIT_MS) ? m_pHead : NULL;
}

// Every worker asks after every packet: a plain read keeps the count's cache
// line shared. A worker sees its own Add at once, so a listed client always
// has a worker that sweeps.
bool HalfClosedList::IsEmpty() {
#if defined(__MINGW32__)
    // MinGW's headers lack ReadNoFence; an aligned volatile LONG is read whole.
    return m_lCount == 0;
#else
    return ReadNoFence(&m_lCount) == 0;
#endif
}

bool HalfClosedList::ClaimSweep(DWORD dwNow) {
    LONG lLast = InterlockedCompareExchange(&m_lSweepTick, 0, 0);
    if (dwNow - static_cast<DWORD>(lLast) < CHECK_MS) return false;
    return InterlockedCompareExchange(&m_lSweepTick, static_cast<LONG>(dwNow), lLast) == lLast;
}

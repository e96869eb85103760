// Through networkcontroller.h, which includes winsock2.h before windows.h as
// Windows requires.
#include "networkcontroller.h"

HalfClosedList::HalfClosedList() : m_pHead(NULL), m_pTail(NULL), m_lCount(0), m_lSweepTick(0) {}

void HalfClosedList::Clear(PerSocketContext* pPerSocketCtx) {
    pPerSocketCtx->halfClosed.bListed = false;
}

void HalfClosedList::Add(PerSocketContext* pPerSocketCtx, DWORD dwSinceTick) {
    HalfClosedLink& link = pPerSocketCtx->halfClosed;
    link.dwSinceTick = dwSinceTick;
    link.pNext = NULL;
    link.pPrev = m_pTail;
    (m_pTail != NULL ? m_pTail->halfClosed.pNext : m_pHead) = pPerSocketCtx;
    m_pTail = pPerSocketCtx;
    link.bListed = true;
    InterlockedIncrement(&m_lCount);
}

void HalfClosedList::Remove(PerSocketContext* pPerSocketCtx) {
    HalfClosedLink& link = pPerSocketCtx->halfClosed;
    if (!link.bListed) return;
    (link.pPrev != NULL ? link.pPrev->halfClosed.pNext : m_pHead) = link.pNext;
    (link.pNext != NULL ? link.pNext->halfClosed.pPrev : m_pTail) = link.pPrev;
    link.bListed = false;
    InterlockedDecrement(&m_lCount);
}

// Clients are listed in the order of their ticks, so only the head is looked
// at. The difference is taken as signed: a tick read by another thread just
// after dwNow is a moment in the future, not 49 days in the past.
PerSocketContext* HalfClosedList::OldestStale(DWORD dwNow) const {
    if (m_pHead == NULL) return NULL;
    LONG lWaited = static_cast<LONG>(dwNow - m_pHead->halfClosed.dwSinceTick);
    return lWaited >= static_cast<LONG>(ECHO_WAIT_MS) ? m_pHead : NULL;
}

bool HalfClosedList::IsEmpty() { return InterlockedCompareExchange(&m_lCount, 0, 0) == 0; }

bool HalfClosedList::ClaimSweep(DWORD dwNow) {
    LONG lLast = InterlockedCompareExchange(&m_lSweepTick, 0, 0);
    if (dwNow - static_cast<DWORD>(lLast) < CHECK_MS) return false;
    return InterlockedCompareExchange(&m_lSweepTick, static_cast<LONG>(dwNow), lLast) == lLast;
}

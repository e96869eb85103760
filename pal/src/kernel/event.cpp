// POSIX side. Unnamed events, manual or auto reset.
#include <new>

#include "object_ref.h"
#include "waitable_state.h"

namespace pal {
namespace {

// Puts a waitable_state behind a HANDLE: CreateEventA publishes the object, SetEvent acquires it
// and signals its state, and a wait reaches that state through object's virtual wait.
class event final : public object {
public:
    event(bool bManualReset, bool bInitialState) : m_state(bManualReset, bInitialState) {}

    void set() { m_state.set(); }
    DWORD wait(DWORD dwMilliseconds) override {
        return m_state.wait(dwMilliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

private:
    waitable_state m_state;
};

}  // namespace
}  // namespace pal

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName) {
    if (lpEventAttributes != nullptr || lpName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* pEvent = new (std::nothrow) pal::event(bManualReset != FALSE, bInitialState != FALSE);
    if (pEvent == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return pal::publish(pEvent);
}

BOOL SetEvent(HANDLE hEvent) {
    pal::object_ref pObject(pal::acquire(hEvent));
    if (!pObject) return FALSE;
    // A live handle may belong to another kind of object, so the cast checks the type. pObject's
    // reference keeps the event alive through set(), even if another thread closes the handle
    // meanwhile.
    auto* pEvent = dynamic_cast<pal::event*>(pObject.get());
    if (pEvent == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    pEvent->set();
    return TRUE;
}

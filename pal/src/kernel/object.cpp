// POSIX side. The registry of live kernel objects behind HANDLE values.
#include "object.h"

#include <mutex>
#include <unordered_set>

namespace pal {
namespace {

std::mutex g_registryLock;
std::unordered_set<object*>& registry() {
    static auto* pLive = new std::unordered_set<object*>;  // never destroyed: used until exit
    return *pLive;
}

}  // namespace

void object::release() {
    // fetch_sub returns the count before the decrement, so 1 marks the last reference; acq_rel
    // makes the other holders' writes visible before the delete.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

DWORD object::wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE publish(object* pObject) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    registry().insert(pObject);
    return pObject;
}

object* acquire(HANDLE hObject) {
    auto* pObject = static_cast<object*>(hObject);
    std::lock_guard<std::mutex> lock(g_registryLock);
    // Looks the address up without dereferencing it, since a stale handle may point at freed
    // memory.
    if (registry().count(pObject) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Still under the lock: unpublish cannot erase the entry and drop the registry's reference
    // before this one is added.
    pObject->add_ref();
    return pObject;
}

bool unpublish(HANDLE hObject) {
    auto* pObject = static_cast<object*>(hObject);
    {
        std::lock_guard<std::mutex> lock(g_registryLock);
        if (registry().erase(pObject) == 0) return false;
    }
    // Only the caller whose erase succeeded gets here, so the registry's reference is dropped
    // once; a destructor run here does not hold the lock.
    pObject->release();
    return true;
}

}  // namespace pal

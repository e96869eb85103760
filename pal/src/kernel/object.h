// POSIX side. Kernel objects behind HANDLE values (threads, events, completion
// ports). A HANDLE is the object's address; the registry knows which handles
// are live, so CloseHandle and the waits reject a handle that is not.
#pragma once

#include <windows.h>

#include <atomic>

namespace pal {

class object {
public:
    object() = default;
    object(const object&) = delete;
    object& operator=(const object&) = delete;

    void add_ref() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void release();  // deletes the object with its last reference

    // Waits until the object is signalled: WAIT_OBJECT_0, WAIT_TIMEOUT, or
    // WAIT_FAILED with the last error set. Objects that cannot be waited on fail.
    virtual DWORD wait(DWORD dwMilliseconds);

protected:
    virtual ~object() = default;

private:
    std::atomic<int> m_refs{1};
};

// Registers a new object (holding one reference) and returns its handle.
HANDLE publish(object* pObject);
// The live object behind a handle with a reference added, or null with
// ERROR_INVALID_HANDLE.
object* acquire(HANDLE hObject);
// Unregisters the handle and drops its reference; false for a handle that is
// not live.
bool unpublish(HANDLE hObject);

}  // namespace pal

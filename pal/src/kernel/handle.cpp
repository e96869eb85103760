// POSIX side. The calls that work on any kernel object: waiting and closing.
#include "object_ref.h"

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    pal::object_ref pObject(pal::acquire(hHandle));
    if (!pObject) return WAIT_FAILED;
    return pObject->wait(dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
    if (!pal::unpublish(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

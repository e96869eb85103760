#include "status_window.h"

#include <type_traits>

#include "resource.h"
#include "wait.h"

// Statistics has no accessor for its window. Its handle is its first member
// and the class is standard-layout, so the object's address is that member's.
static_assert(std::is_standard_layout<Statistics>::value, "first-member access needs it");

HWND StatusWindowOf(const Statistics& statistics) {
    const HWND* pWindow = reinterpret_cast<const HWND*>(&statistics);
    HWND hWnd = NULL;
    // The UI thread stores the handle, then shows the window and clears the
    // fields; the last field reading 0 means all of that is done.
    WaitUntil([&] {
        hWnd = __atomic_load_n(pWindow, __ATOMIC_ACQUIRE);
        return hWnd != NULL && ShownText(hWnd, IDC_CONNECTION) == "0";
    });
    return hWnd;
}

std::string ShownText(HWND hWnd, int nId) {
    char szText[64];
    GetDlgItemTextA(hWnd, nId, szText, sizeof(szText));
    return szText;
}

namespace {

bool AllShown(HWND hWnd, ShownValues expected) {
    for (const ShownValue& value : expected)
        if (ShownText(hWnd, value.first) != std::to_string(value.second)) return false;
    return true;
}

::testing::AssertionResult Mismatch(HWND hWnd, ShownValues expected) {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (const ShownValue& value : expected)
        result << value.first << " shows \"" << ShownText(hWnd, value.first) << "\" (expected "
               << value.second << ") ";
    return result;
}

}  // namespace

::testing::AssertionResult Shows(HWND hWnd, ShownValues expected) {
    if (WaitUntil([&] { return AllShown(hWnd, expected); })) return ::testing::AssertionSuccess();
    return Mismatch(hWnd, expected);
}

::testing::AssertionResult KeepsShowing(HWND hWnd, ShownValues expected, int nMilliseconds) {
    if (!WaitUntil([&] { return !AllShown(hWnd, expected); }, nMilliseconds))
        return ::testing::AssertionSuccess();
    return Mismatch(hWnd, expected);
}

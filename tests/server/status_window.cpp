/*
 * Turns the texts of the status window's controls into test assertions by reading them repeatedly.
 * Shows waits until a pass over the controls matches every number, KeepsShowing watches for the
 * first pass that does not, and both describe a failure through Mismatch.
 */
#include "status_window.h"

#include "resource.h"
#include "wait.h"

HWND StatusWindowOf(Statistics& statistics) {
    // The UI thread stores the handle, shows the window and clears the fields
    // before it says the window is ready.
    return statistics.GetWindow();
}

std::string ShownText(HWND hWnd, int nId) {
    char szText[64];
    GetDlgItemTextA(hWnd, nId, szText, sizeof(szText));
    return szText;
}

namespace {

bool AllShown(HWND hWnd, ShownValues expected) {
    // Numbers are compared as decimal text, so an empty control does not pass for 0.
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
    if (Eventually([&] { return AllShown(hWnd, expected); })) return ::testing::AssertionSuccess();
    return Mismatch(hWnd, expected);
}

::testing::AssertionResult KeepsShowing(HWND hWnd, ShownValues expected, int nMilliseconds) {
    // The condition is negated: running out of time without having seen a difference is the
    // success.
    if (!e2e::WaitUntil([&] { return !AllShown(hWnd, expected); }, e2e::Millis(nMilliseconds),
                        e2e::Millis(2)))
        return ::testing::AssertionSuccess();
    return Mismatch(hWnd, expected);
}

// POSIX side. The user32 stand-ins: thin shells over the window registry, the
// per-thread message queues and the status page.
#include <windows.h>

#include "user32/dialog_template.h"
#include "user32/message_queue.h"
#include "user32/status_page.h"
#include "user32/window_registry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using pal::user32::window_info;

// Carries the dialog, timer and message calls of the Win32 API: each call checks its arguments,
// looks the handle up in the window registry and hands the work to a thread's queue or to the
// dialog procedure. CreateDialogParamA registers a dialog for the calling thread; PostMessageA
// puts messages on the owner's queue, GetMessageA takes them off, and DispatchMessageA or
// IsDialogMessageA runs the procedure with them. Timers, dispatch and destruction are refused to
// threads other than the owner, while posting and item text are open to other threads. Refusals
// leave their reason in the thread's last error.
BOOL fail(DWORD dwError) {
    SetLastError(dwError);
    return FALSE;
}

// The window behind hWnd, or nothing with ERROR_INVALID_WINDOW_HANDLE set.
std::optional<window_info> window_or_fail(HWND hWnd) {
    // The result is a copy made under the registry's lock, so callers use it, and call its
    // procedure, with no lock held.
    auto info = pal::user32::find_window(hWnd);
    if (!info) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return info;
}

// Ownership is fixed when the dialog is added. A control counts as owned by its dialog's thread,
// because the registry fills in the dialog's owner for both.
bool is_owner(const window_info& info) { return info.owner == std::this_thread::get_id(); }

// Turns a registry error code into the API's BOOL. On success the last error is left as it was.
BOOL result_of(DWORD dwError) { return dwError == ERROR_SUCCESS ? TRUE : fail(dwError); }

constexpr UINT k_uMinTimer = 10;  // USER_TIMER_MINIMUM
constexpr UINT k_uMaxTimer = 0x7FFFFFFF;

}  // namespace

namespace {

// Only the program's own templates, by number, as top-level dialogs with a
// procedure; null with the last error for anything else.
const pal::user32::dialog_template* template_or_fail(HINSTANCE hInstance, LPCSTR lpTemplateName,
                                                     HWND hWndParent, DLGPROC lpDialogFunc) {
    // A template number travels inside the pointer argument. Values up to 0xFFFF are taken as
    // numbers; a larger one would be a pointer to a name and ends as ERROR_RESOURCE_NAME_NOT_FOUND
    // without being read.
    const auto uName = reinterpret_cast<ULONG_PTR>(lpTemplateName);
    const bool ownModule = hInstance == nullptr || hInstance == GetModuleHandleA(nullptr);
    if (!ownModule || hWndParent != nullptr || lpDialogFunc == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto* pTemplate =
        uName <= 0xFFFF ? pal::user32::find_dialog(static_cast<WORD>(uName)) : nullptr;
    if (!pTemplate) SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return pTemplate;
}

}  // namespace

HWND CreateDialogParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                        DLGPROC lpDialogFunc, LPARAM dwInitParam) {
    const auto* pTemplate = template_or_fail(hInstance, lpTemplateName, hWndParent, lpDialogFunc);
    if (!pTemplate) return nullptr;
    pal::user32::current_queue();  // the owner thread needs a queue before anyone posts
    // The dialog is registered before WM_INITDIALOG is sent, so the procedure can already set item
    // texts and timers through its handle.
    HWND hDlg = pal::user32::add_dialog(*pTemplate, lpDialogFunc);
    pal::user32::start_status_page();
    lpDialogFunc(hDlg, WM_INITDIALOG, 0, dwInitParam);
    // A procedure that destroyed its dialog during WM_INITDIALOG gets no window.
    return pal::user32::find_window(hDlg) ? hDlg : nullptr;
}

BOOL DestroyWindow(HWND hWnd) {
    auto info = window_or_fail(hWnd);
    if (!info) return FALSE;
    if (!is_owner(*info)) return fail(ERROR_ACCESS_DENIED);
    if (!info->is_dialog)
        return fail(ERROR_NOT_SUPPORTED);  // controls live and die with their dialog
    // Timers go first, then the procedure runs, and the registry entry goes last. During
    // WM_DESTROY the procedure can therefore still read its controls, which would fail with an
    // invalid handle after remove_dialog.
    pal::user32::current_queue().kill_timers(hWnd);
    info->proc(hWnd, WM_DESTROY, 0, 0);
    pal::user32::remove_dialog(hWnd);
    return TRUE;
}

BOOL IsWindow(HWND hWnd) { return pal::user32::find_window(hWnd) ? TRUE : FALSE; }

BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    if (nCmdShow != SW_HIDE && nCmdShow != SW_SHOW) return fail(ERROR_NOT_SUPPORTED);
    auto info = window_or_fail(hWnd);
    if (!info) return FALSE;
    if (!info->is_dialog) return fail(ERROR_NOT_SUPPORTED);
    // The return value is the earlier visibility, not success: showing a hidden dialog returns
    // FALSE. The initial false also covers a dialog that vanished since the lookup, as set_visible
    // then leaves the variable alone.
    bool wasVisible = false;
    pal::user32::set_visible(hWnd, nCmdShow == SW_SHOW, wasVisible);
    return wasVisible ? TRUE : FALSE;
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    // Only timers that belong to a window and have no callback are supported; fail's FALSE serves
    // as the zero that means no timer.
    if (hWnd == nullptr || lpTimerFunc != nullptr) return fail(ERROR_NOT_SUPPORTED);
    auto info = window_or_fail(hWnd);
    if (!info) return 0;
    if (!is_owner(*info)) return fail(ERROR_ACCESS_DENIED);
    // Clamps instead of refusing: 1 becomes 10, and 0xFFFFFFFF becomes 0x7FFFFFFF.
    uElapse = uElapse < k_uMinTimer ? k_uMinTimer : uElapse > k_uMaxTimer ? k_uMaxTimer : uElapse;
    pal::user32::current_queue().set_timer(hWnd, nIDEvent, uElapse);
    return nIDEvent != 0 ? nIDEvent : 1;  // success is non-zero, even for timer id 0
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    auto info = window_or_fail(hWnd);
    if (!info) return FALSE;
    if (!is_owner(*info)) return fail(ERROR_ACCESS_DENIED);
    return pal::user32::current_queue().kill_timer(hWnd, uIDEvent) ? TRUE
                                                                   : fail(ERROR_INVALID_PARAMETER);
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Three cases share this filter. A null hWnd sets the first member to true; the handle value
    // -1 leaves it false with an empty window list; a real handle leaves it false and lists that
    // window with its children.
    pal::user32::message_filter filter{hWnd == nullptr, {}, wMsgFilterMin, wMsgFilterMax};
    if (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(-1)) {
        auto info = window_or_fail(hWnd);
        // Minus one reports an error, distinct from the FALSE that ends a message loop.
        if (!info) return -1;
        if (!is_owner(*info)) return SetLastError(ERROR_INVALID_WINDOW_HANDLE), -1;
        filter.windows = pal::user32::family_of(hWnd);
    }
    return pal::user32::current_queue().get(*lpMsg, filter) ? TRUE : FALSE;
}

BOOL IsDialogMessageA(HWND hDlg, LPMSG lpMsg) {
    if (lpMsg == nullptr) return fail(ERROR_INVALID_PARAMETER);
    auto dlg = pal::user32::find_window(hDlg);
    auto target = pal::user32::find_window(lpMsg->hwnd);
    // hDlg is the dialog's own handle for a dialog and the parent's for a control, so one
    // comparison covers both. A thread message has a null hwnd, which the registry never hands
    // out, and so returns FALSE here.
    if (!dlg || !dlg->is_dialog || !target || target->hDlg != hDlg) return FALSE;
    // Controls have no procedures of their own here: their messages end in the dialog.
    if (target->is_dialog) DispatchMessageA(lpMsg);
    return TRUE;
}

BOOL TranslateMessage(const MSG* lpMsg) {
    if (lpMsg == nullptr) return fail(ERROR_INVALID_PARAMETER);
    return FALSE;  // no keyboard input reaches these windows, so nothing to translate
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
    if (lpMsg == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (lpMsg->hwnd == nullptr) return 0;  // a thread message has no window to go to
    auto info = window_or_fail(lpMsg->hwnd);
    if (!info) return 0;
    if (!is_owner(*info)) return fail(ERROR_ACCESS_DENIED);
    // Messages to controls are dropped with result 0. Calling proc for them would hand the dialog
    // procedure a control's handle as if it were the dialog.
    if (!info->is_dialog) return 0;
    return info->proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    const MSG msg{hWnd, Msg, wParam, lParam, GetTickCount(), {0, 0}};
    if (hWnd == nullptr) {
        pal::user32::current_queue().post(msg);
        return TRUE;
    }
    auto info = window_or_fail(hWnd);
    if (!info) return FALSE;
    // Posting has no owner check, since this is the way for one thread to reach another's window.
    // The message goes to the owner's queue, not the caller's.
    auto queue = pal::user32::queue_of(info->owner);
    if (!queue) return fail(ERROR_INVALID_WINDOW_HANDLE);
    queue->post(msg);
    return TRUE;
}

void PostQuitMessage(int nExitCode) { pal::user32::current_queue().post_quit(nExitCode); }

BOOL SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
    // The same bits give different text: 0xFFFFFFFF is written as "-1" when signed and
    // "4294967295" when not.
    std::string text = bSigned ? std::to_string(static_cast<int>(uValue)) : std::to_string(uValue);
    return result_of(pal::user32::set_item_text(hDlg, nIDDlgItem, std::move(text)));
}

UINT GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned) {
    // Cleared first, so every failing path below reports FALSE. The flag is what tells a failure
    // from a control that really holds 0.
    if (lpTranslated) *lpTranslated = FALSE;
    std::string text;
    const DWORD dwError = pal::user32::get_item_text(hDlg, nIDDlgItem, text);
    if (dwError != ERROR_SUCCESS) return fail(dwError);
    // Blanks around the number are allowed, a sign only when signed, nothing else.
    const char* psz = text.c_str();
    while (*psz == ' ') ++psz;
    // strtoll alone would accept a plus sign or leading tabs, so the first character is checked
    // here. Empty text stops here too; a lone "-" passes but is refused below, because strtoll
    // then consumes nothing and pEnd still points at it.
    if (!(*psz >= '0' && *psz <= '9') && !(bSigned && *psz == '-')) return 0;
    char* pEnd = nullptr;
    errno = 0;
    const long long llValue = std::strtoll(psz, &pEnd, 10);
    while (*pEnd == ' ') ++pEnd;
    // Compared in 64 bits before narrowing: unsigned accepts 4294967295 and refuses 4294967296,
    // and signed -1 is returned as 0xFFFFFFFF.
    const bool inRange = bSigned ? llValue >= INT_MIN && llValue <= INT_MAX
                                 : llValue >= 0 && llValue <= static_cast<long long>(UINT_MAX);
    if (*pEnd != '\0' || errno == ERANGE || !inRange) return 0;
    if (lpTranslated) *lpTranslated = TRUE;
    return static_cast<UINT>(llValue);
}

UINT GetDlgItemTextA(HWND hDlg, int nIDDlgItem, LPSTR lpString, int cchMax) {
    if (lpString == nullptr || cchMax <= 0) return fail(ERROR_INVALID_PARAMETER);
    std::string text;
    const DWORD dwError = pal::user32::get_item_text(hDlg, nIDDlgItem, text);
    // Terminated before the error check, so the caller's buffer holds an empty string even when
    // the lookup failed.
    lpString[0] = '\0';
    if (dwError != ERROR_SUCCESS) return fail(dwError);
    // One place is kept for the terminator: "12345" with cchMax 4 is stored as "123", and 3 is
    // returned.
    const std::size_t cch = std::min(text.size(), static_cast<std::size_t>(cchMax - 1));
    std::memcpy(lpString, text.data(), cch);
    lpString[cch] = '\0';
    return static_cast<UINT>(cch);
}

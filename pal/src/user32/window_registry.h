// POSIX side. The live windows of the process: each dialog with its child
// controls, the thread that owns it and the state the status page shows.
// One lock guards it all; it is a leaf (nothing is called while it is held,
// least of all a dialog procedure).
#pragma once

#include "user32/dialog_template.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pal::user32 {

// What a message to a window needs: the dialog it belongs to (itself for a
// dialog), that dialog's owner thread and procedure.
struct window_info {
    HWND hDlg;
    bool is_dialog;
    std::thread::id owner;
    DLGPROC proc;
};

struct control_view {
    int id;
    std::string class_name, text;
    short x, y, cx, cy;
    bool disabled;
};

// A copy of a dialog's state, for readers on other threads.
struct dialog_view {
    std::string caption;
    short cx, cy;  // dialog units
    bool visible;
    std::vector<control_view> controls;
};

// Creates a dialog and its controls, owned by the calling thread.
HWND add_dialog(const dialog_template& tmpl, DLGPROC proc);
std::optional<window_info> find_window(HWND hWnd);
// The window and its children, for message filters; empty if it is no window.
std::vector<HWND> family_of(HWND hWnd);
void remove_dialog(HWND hDlg);
// Forgets the dialogs of a thread that is ending, without calling their procedures.
void remove_dialogs_of(std::thread::id owner);

// These return ERROR_SUCCESS, ERROR_INVALID_WINDOW_HANDLE or ERROR_CONTROL_ID_NOT_FOUND.
DWORD set_item_text(HWND hDlg, int nId, std::string text);
DWORD get_item_text(HWND hDlg, int nId, std::string& text);
// ERROR_SUCCESS or ERROR_INVALID_WINDOW_HANDLE; wasVisible gets the old state.
DWORD set_visible(HWND hWnd, bool bVisible, bool& wasVisible);

// The oldest live dialog, if any.
std::optional<dialog_view> first_dialog();

}  // namespace pal::user32

// POSIX side. The live windows of the process, under one leaf lock.
#include "user32/window_registry.h"

#include <map>
#include <memory>
#include <mutex>

namespace pal::user32 {
namespace {

// Keeps a map from handles to dialogs and their controls, and does every lookup, change and
// removal under a single mutex. A dialog and its controls are separate map entries that share one
// dialog_state, so any of their handles leads to the same owner and procedure. Results leave as
// copies, never as pointers into the map, which lets callers run procedures or build the status
// page after the lock is released. Helpers ending in _locked rely on the caller holding the mutex,
// which is not recursive.
struct control_state {
    HWND hwnd;
    const control_template* tmpl;
    std::string text;
};

// The template is kept by pointer, here and in each control, so it must outlive the dialog. Only
// visibility and control texts change after creation.
struct dialog_state {
    HWND hwnd;
    std::thread::id owner;
    DLGPROC proc;
    const dialog_template* tmpl;
    bool visible;
    std::vector<control_state> controls;
};

// A handle names a dialog (index -1) or one of its controls.
struct window_entry {
    // Shared by the entries of the dialog and of its controls; the state is freed once the last of
    // them, and any temporary copy, is gone.
    std::shared_ptr<dialog_state> dialog;
    int index;
};

struct registry_t {
    std::mutex lock;
    std::map<HWND, window_entry> windows;  // ordered by handle, so by age
    std::uintptr_t next_handle = 0x10000;  // handles are never reused
};

registry_t& registry() {
    static auto* pRegistry = new registry_t;  // never destroyed: the page reads it until exit
    return *pRegistry;
}

HWND new_handle(registry_t& reg) {
    // Called under the lock. The first handle is 0x10004 and the next 0x10008, so no handle is
    // null or fits in 16 bits.
    reg.next_handle += 4;
    return reinterpret_cast<HWND>(reg.next_handle);
}

// Caller holds the lock. The dialog that hWnd is, or null.
dialog_state* dialog_locked(registry_t& reg, HWND hWnd) {
    auto it = reg.windows.find(hWnd);
    return it == reg.windows.end() || it->second.index >= 0 ? nullptr : it->second.dialog.get();
}

// If two controls have the same id, the first in template order is found.
control_state* control_locked(dialog_state& dlg, int nId) {
    for (auto& ctl : dlg.controls)
        if (ctl.tmpl->id == nId) return &ctl;
    return nullptr;
}

void erase_locked(registry_t& reg, const dialog_state& dlg) {
    // Controls go before the dialog's own entry, which keeps the shared state, and so the vector
    // being walked, alive until the loop is done.
    for (const auto& ctl : dlg.controls) reg.windows.erase(ctl.hwnd);
    reg.windows.erase(dlg.hwnd);
}

}  // namespace

HWND add_dialog(const dialog_template& tmpl, DLGPROC proc) {
    auto& reg = registry();
    auto dlg = std::make_shared<dialog_state>();
    dlg->owner = std::this_thread::get_id();
    dlg->proc = proc;
    dlg->tmpl = &tmpl;
    dlg->visible = (tmpl.style & WS_VISIBLE) != 0;
    std::lock_guard<std::mutex> guard(reg.lock);
    // The dialog takes its handle before its controls do, and the lock is held until all are
    // entered. No other thread sees a half-built dialog, and in the map each dialog stands ahead
    // of its own controls.
    dlg->hwnd = new_handle(reg);
    reg.windows[dlg->hwnd] = {dlg, -1};
    for (std::size_t i = 0; i < tmpl.control_count; ++i) {
        const control_template& ctl = tmpl.controls[i];
        // The text is copied from the template, so later changes stay with this dialog and a new
        // one starts from the template's text again.
        dlg->controls.push_back({new_handle(reg), &ctl, ctl.text});
        reg.windows[dlg->controls.back().hwnd] = {dlg, static_cast<int>(i)};
    }
    return dlg->hwnd;
}

std::optional<window_info> find_window(HWND hWnd) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.windows.find(hWnd);
    if (it == reg.windows.end()) return std::nullopt;
    const dialog_state& dlg = *it->second.dialog;
    // For a control, hDlg is the parent dialog's handle and is_dialog is false.
    return window_info{dlg.hwnd, it->second.index < 0, dlg.owner, dlg.proc};
}

std::vector<HWND> family_of(HWND hWnd) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.windows.find(hWnd);
    if (it == reg.windows.end()) return {};
    std::vector<HWND> family{hWnd};
    if (it->second.index < 0)
        for (const auto& ctl : it->second.dialog->controls) family.push_back(ctl.hwnd);
    return family;
}

void remove_dialog(HWND hDlg) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (dialog_state* pDlg = dialog_locked(reg, hDlg)) erase_locked(reg, *pDlg);
}

void remove_dialogs_of(std::thread::id owner) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    // Collected first and erased afterwards, because erasing inside the walk would invalidate the
    // loop's iterator. The shared pointers also keep each state alive while its entries go.
    std::vector<std::shared_ptr<dialog_state>> doomed;
    for (const auto& [hWnd, entry] : reg.windows)
        if (entry.index < 0 && entry.dialog->owner == owner) doomed.push_back(entry.dialog);
    for (const auto& dlg : doomed) erase_locked(reg, *dlg);
}

// Runs fn on the control under the lock; the error if there is none.
template <typename Fn>
DWORD with_control(HWND hDlg, int nId, Fn fn) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    dialog_state* pDlg = dialog_locked(reg, hDlg);
    if (!pDlg) return ERROR_INVALID_WINDOW_HANDLE;
    control_state* pCtl = control_locked(*pDlg, nId);
    if (!pCtl) return ERROR_CONTROL_ID_NOT_FOUND;
    // fn runs with the lock held, so it must not call back into the registry: locking this mutex
    // again on the same thread would deadlock.
    fn(*pCtl);
    return ERROR_SUCCESS;
}

DWORD set_item_text(HWND hDlg, int nId, std::string text) {
    return with_control(hDlg, nId, [&](control_state& ctl) { ctl.text = std::move(text); });
}

DWORD get_item_text(HWND hDlg, int nId, std::string& text) {
    // On an error the caller's text is left untouched, since the lambda never runs.
    return with_control(hDlg, nId, [&](const control_state& ctl) { text = ctl.text; });
}

DWORD set_visible(HWND hWnd, bool bVisible, bool& wasVisible) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    dialog_state* pDlg = dialog_locked(reg, hWnd);
    if (!pDlg) return ERROR_INVALID_WINDOW_HANDLE;
    wasVisible = pDlg->visible;
    pDlg->visible = bVisible;
    return ERROR_SUCCESS;
}

std::optional<dialog_view> first_dialog() {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    for (const auto& [hWnd, entry] : reg.windows) {
        if (entry.index >= 0) continue;
        const dialog_state& dlg = *entry.dialog;
        // The view holds its own strings, so the reader can use it after the lock is gone and the
        // dialog is destroyed.
        dialog_view view{dlg.tmpl->caption, dlg.tmpl->cx, dlg.tmpl->cy, dlg.visible, {}};
        for (const auto& ctl : dlg.controls) {
            const control_template& t = *ctl.tmpl;
            view.controls.push_back(
                {t.id, t.class_name, ctl.text, t.x, t.y, t.cx, t.cy, (t.style & WS_DISABLED) != 0});
        }
        return view;
    }
    return std::nullopt;
}

}  // namespace pal::user32

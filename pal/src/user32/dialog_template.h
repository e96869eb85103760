// POSIX side. Dialog templates compiled into the program: the table that the
// build generates from the program's .rc file registers itself here, and
// CreateDialogParamA looks templates up by resource number.
#pragma once

#include <windows.h>

#include <cstddef>

namespace pal::user32 {

// One control line of a template; positions and sizes in dialog units.
struct control_template {
    const char* class_name;  // "Static" or "Edit"
    int id;                  // -1 for IDC_STATIC
    const char* text;        // UTF-8
    short x, y, cx, cy;
    DWORD style;
};

struct dialog_template {
    WORD resource_id;
    const char* caption;  // UTF-8
    short x, y, cx, cy;
    DWORD style;
    WORD font_points;
    const char* font_face;
    const control_template* controls;
    std::size_t control_count;
};

// Registers a template for the lifetime of the process; a second template
// with the same number stops the program.
void register_dialog(const dialog_template& tmpl);
// The template with that number, or null.
const dialog_template* find_dialog(WORD wResourceId);

// A static instance in the generated table registers its template before main.
struct dialog_registration {
    explicit dialog_registration(const dialog_template& tmpl) { register_dialog(tmpl); }
};

}  // namespace pal::user32

// Creates dialog 101 in a fresh process, then prints "window yes|no" and the
// debug output so far: how the status page reports an address it cannot use.
#include <windows.h>

#include <cstdio>

#include "kernel/debug_output.h"
#include "recorder.h"

int main() {
    HWND hDlg = CreateStatusDialog();
    std::printf("window %s\n", hDlg ? "yes" : "no");
    for (const auto& message : pal::debug_output::since(0))
        std::fputs(message.text.c_str(), stdout);
    return 0;
}

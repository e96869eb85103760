// POSIX side. The process set-up runs from a static initialiser, and a static
// library's object file is linked only when something refers to it: a file
// that every program using the layer links names this anchor.
#pragma once

#include <signal.h>

namespace pal::process_setup {

extern const int link_anchor;

// The signals that end the console as the end of its input does. Threads the
// layer starts block them, so they reach the main thread's read.
inline constexpr int k_stopSignals[] = {SIGHUP, SIGINT, SIGTERM};

}  // namespace pal::process_setup

#define PAL_LINK_PROCESS_SETUP() \
    [[gnu::used]] static const int* const s_pSetup = &::pal::process_setup::link_anchor

// The tick count the server code sees. A test executable that links
// fake_clock.cpp replaces the layer's GetTickCount with this one.
#pragma once

#include <windows.h>

// From now on GetTickCount returns dwTick, on every thread, until changed.
void SetFakeTick(DWORD dwTick);
// GetTickCount follows a steady real clock again (bounded waits in the
// server, such as its destructor's, need time to pass).
void UseRealTick();

// From now on the status window's UI thread blocks for good in its next
// UpdateDisplay, as a thread stuck in the middle of its work would (for a test
// whose process ends meanwhile). Its GetTickCount calls alternate between the
// layer's queue, which stamps each timer message under its lock, and
// UpdateDisplay, which reads the clock for that message: only the second kind
// blocks, so the queue stays free for other threads' posts.
void BlockTheUiThreadInUpdateDisplay();
// Waits, bounded, until the UI thread is blocked; true if it is.
bool WaitForABlockedTickReader();

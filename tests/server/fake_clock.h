// The tick count the server code sees. A test executable that links
// fake_clock.cpp replaces the layer's GetTickCount with this one.
#pragma once

#include <windows.h>

// From now on GetTickCount returns dwTick, on every thread, until changed.
void SetFakeTick(DWORD dwTick);
// GetTickCount follows a steady real clock again (bounded waits in the
// server, such as its destructor's, need time to pass).
void UseRealTick();

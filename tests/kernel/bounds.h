// Upper bounds for waits in the kernel tests: long enough for a loaded
// two-core machine, short enough that a hang fails instead of stalling CI.
#pragma once

#include <windows.h>

constexpr DWORD kGenerousWaitMs = 10000;

/*
 * Formats on the caller's stack, so concurrent calls share no buffer.
 */
#include "trace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

void TraceLog(const char* format, ...) {
    char szBuffer[256];
    va_list args;
    va_start(args, format);
    // Even cut text ends in the null OutputDebugStringA needs.
    vsnprintf(szBuffer, sizeof(szBuffer), format, args);
    va_end(args);
    OutputDebugStringA(szBuffer);
}

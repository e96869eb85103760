// Debugger-output logging for the server's messages.
#pragma once

// Formats like printf into a 256-byte buffer of the call's own (longer text is
// cut at 255 characters) and hands it to OutputDebugStringA. Adds no newline.
void TraceLog(const char* format, ...);

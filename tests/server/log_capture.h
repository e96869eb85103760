// The server's debugger output, read back from the file it is appended to.
#pragma once

#include <cstddef>
#include <string>

// Points IOCP_ECHO_DEBUG_OUTPUT at a new file of this process; call before the
// first message is written (the layer opens the file once).
void UseOwnLogFile();
const std::string& LogFilePath();

// Offset of the end of the log: what is logged later lies after it.
std::size_t LogMark();
std::string LogSince(std::size_t nMark);
// The text logged since nMark once it contains expected, or, after the bound,
// whatever was logged.
std::string WaitForLog(std::size_t nMark, const std::string& expected);

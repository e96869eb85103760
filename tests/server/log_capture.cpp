/*
 * Names a fresh temporary file in an environment variable and rereads it whole on each query, so a
 * mark is just its length in bytes.
 */
#include "log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "wait.h"

namespace {
std::string g_logPath;
}

void UseOwnLogFile() {
    char szPath[] = "/tmp/iocp-echo-server-tests-XXXXXX.log";
    // The 4 spans ".log"; mkstemps fills in the X's in place, hence the writable array.
    int fd = mkstemps(szPath, 4);
    if (fd >= 0) close(fd);
    g_logPath = szPath;
    setenv("IOCP_ECHO_DEBUG_OUTPUT", szPath, 1);
}

const std::string& LogFilePath() { return g_logPath; }

std::size_t LogMark() { return LogSince(0).size(); }

std::string LogSince(std::size_t nMark) {
    std::ifstream file(g_logPath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A mark past the end gives an empty string, where substr would throw.
    return nMark < text.size() ? text.substr(nMark) : std::string();
}

std::string WaitForLog(std::size_t nMark, const std::string& expected) {
    std::string text;
    // The outcome is ignored: callers check the last text read themselves.
    Eventually([&] {
        text = LogSince(nMark);
        return text.find(expected) != std::string::npos;
    });
    return text;
}

// Entry of every server test executable. The server's messages go to a log
// file of this process alone, so tests can read back exactly what they caused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_capture.h"

int main(int argc, char** argv) {
    bool bDeathTestChild = false;
    for (int i = 1; i < argc; ++i)
        if (std::strstr(argv[i], "internal_run_death_test") != nullptr) bDeathTestChild = true;
    ::testing::InitGoogleTest(&argc, argv);
    // The server object starts threads (status window, workers) before a
    // death test's statement runs; only a fresh process is safe then.
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    setenv("IOCP_ECHO_STATUS_ADDR", "off", 1);
    if (bDeathTestChild) {
        setenv("IOCP_ECHO_DEBUG_OUTPUT", "/dev/null", 1);
        return RUN_ALL_TESTS();
    }
    UseOwnLogFile();
    int nResult = RUN_ALL_TESTS();
    std::remove(LogFilePath().c_str());
    return nResult;
}

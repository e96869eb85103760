// POSIX only. The process set-up run before main, seen from fresh processes:
// descriptor limit, SIGPIPE, processors, and SIGHUP/SIGINT/SIGTERM ending standard input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <windows.h>

#include <sstream>

#include "bounds.h"
#include "child_process.h"

namespace {

// Runs kernel_probe as a child process and judges the set-up by its output and exit status. Probe
// builds the options with the program first and its arguments after, and a test may then narrow
// the limits before starting it. The signal tests wait for a line of output before each signal, so
// the child is known to have reached that point. The last test needs no child: it compares signal
// masks within this process.
child_options Probe(std::vector<std::string> args) {
    child_options options;
    options.args = {KERNEL_PROBE};
    options.args.insert(options.args.end(), args.begin(), args.end());
    return options;
}

TEST(ProcessSetup, RaisesTheSoftDescriptorLimitAndIgnoresSigpipe) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    child_options options = Probe({"setup"});
    // Starts the child below the hard limit; otherwise an inherited soft limit already equal to it
    // would hide a missing raise.
    options.nofile_soft = 256;
    child_process probe(options);
    ASSERT_TRUE(WIFEXITED(probe.wait()));
    std::istringstream report(probe.output());
    std::string word;
    unsigned long long qwSoft = 0, qwHard = 0;
    // The report's first line is "nofile SOFT HARD", so word takes the label. With no report both
    // numbers stay 0, which the check against this process's hard limit catches.
    report >> word >> qwSoft >> qwHard;
    EXPECT_EQ(qwHard, static_cast<unsigned long long>(limit.rlim_max));
    EXPECT_EQ(qwSoft, qwHard);
    EXPECT_NE(probe.output().find("sigpipe ignored\n"), std::string::npos) << probe.output();
}

TEST(ProcessSetup, CountsOnlyTheProcessorsTheProcessMayUse) {
    child_options options = Probe({"setup"});
    options.one_cpu = true;
    child_process probe(options);
    ASSERT_TRUE(WIFEXITED(probe.wait()));
    // The newline matters: without it "processors 12" would match too.
    EXPECT_NE(probe.output().find("processors 1\n"), std::string::npos) << probe.output();
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsStandardInputSoTheProgramEndsNormally) {
    child_process probe(Probe({"read-stdin"}));
    ASSERT_TRUE(probe.wait_for_output("ready\n"));
    probe.send(GetParam());
    const int nStatus = probe.wait();
    ASSERT_TRUE(WIFEXITED(nStatus)) << "status " << nStatus << "\n" << probe.errors();
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
    EXPECT_NE(probe.output().find("end of input\n"), std::string::npos);
}

// With "hold" the probe sleeps for ever once input has ended, so only the second signal can end
// it. Waiting for "end of input" first proves the first signal was acted on; sent back to back,
// two equal pending signals could merge into one.
TEST_P(StopSignal, ASecondSignalEndsTheProgramAtOnce) {
    child_process probe(Probe({"read-stdin", "hold"}));
    ASSERT_TRUE(probe.wait_for_output("ready\n"));
    probe.send(GetParam());
    ASSERT_TRUE(probe.wait_for_output("end of input\n"));
    probe.send(GetParam());
    const int nStatus = probe.wait();
    ASSERT_TRUE(WIFSIGNALED(nStatus)) << "status " << nStatus;
    EXPECT_EQ(WTERMSIG(nStatus), GetParam());
}

// sigabbrev_np gives the name without its prefix, "HUP" for SIGHUP, so the prefix is put back to
// name the test.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGHUP, SIGINT, SIGTERM),
                         [](const auto& info) { return "SIG" + std::string(sigabbrev_np(info.param)); });

struct mask_report {
    bool bHup = false;
    bool bInt = false;
    bool bTerm = false;
};

DWORD WINAPI ReportMask(LPVOID pvReport) {
    sigset_t mask;
    // With a null set the first argument is ignored and the mask is only read, so the function can
    // also be called directly on the test's own thread.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    auto* pReport = static_cast<mask_report*>(pvReport);
    pReport->bHup = sigismember(&mask, SIGHUP) == 1;
    pReport->bInt = sigismember(&mask, SIGINT) == 1;
    pReport->bTerm = sigismember(&mask, SIGTERM) == 1;
    return 0;
}

// Otherwise a stop signal could land on a worker, and the console's read on
// the main thread would not be interrupted.
TEST(LayerThreads, BlockStopSignalsWhileTheStarterKeepsItsMask) {
    mask_report report;
    HANDLE hThread = CreateThread(nullptr, 0, ReportMask, &report, 0, nullptr);
    // The thread fills the report without a lock, so it may be read only after this wait has
    // succeeded.
    ASSERT_EQ(WaitForSingleObject(hThread, kGenerousWaitMs), WAIT_OBJECT_0);
    CloseHandle(hThread);
    EXPECT_TRUE(report.bHup);
    EXPECT_TRUE(report.bInt);
    EXPECT_TRUE(report.bTerm);
    mask_report mine;
    ReportMask(&mine);
    EXPECT_FALSE(mine.bHup);
    EXPECT_FALSE(mine.bInt);
    EXPECT_FALSE(mine.bTerm);
}

}  // namespace

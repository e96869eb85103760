// For the contract tests: marks where Wine itself, not the code under test,
// differs from Windows. On Windows and on the POSIX layer the test runs
// unchanged. Under Wine:
// - TODO_WINE, as Wine's own todo_wine: the rest of the test is expected to
//   fail; its failures are printed as the known difference and do not fail
//   the run, and a test that passes all the same fails ("Wine now agrees"),
//   so the mark goes once Wine is fixed.
//       TEST(Dialog, MissingControlFails) {
//           TODO_WINE("SetDlgItemInt returns TRUE for any control id");
//           ...
//       }
// - SKIP_UNDER_WINE: the test is skipped with the reason. Only for a body
//   that cannot run to its end under Wine (a thread Wine never wakes, which
//   the test would have to abandon).
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>
#include <memory>
#include <string>

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool RunningUnderWine() {
#ifdef _WIN32
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != NULL && GetProcAddress(hNtdll, "wine_get_version") != NULL;
#else
    return false;
#endif
}

namespace under_wine {

// From Expect to the end of the running test, takes that test's failures
// (on every thread) instead of gtest; at the end reports them as the known
// difference, or fails the test when there were none. Installed as a
// listener the first time: listeners appended after gtest's printer hear of
// a test's end before it does, so a failure added then still counts.
class KnownDifference : public ::testing::EmptyTestEventListener {
public:
    static void Expect(const char* pszReason) {
        static KnownDifference* pListener = Install();
        pListener->m_reason = pszReason;
        pListener->m_taken = std::make_unique<::testing::TestPartResultArray>();
        pListener->m_reporter = std::make_unique<::testing::ScopedFakeTestPartResultReporter>(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
            pListener->m_taken.get());
    }

private:
    static KnownDifference* Install() {
        KnownDifference* pListener = new KnownDifference;
        ::testing::UnitTest::GetInstance()->listeners().Append(pListener);  // owns it
        return pListener;
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        if (!m_reporter) return;
        m_reporter.reset();  // failures reach gtest again
        const int nTaken = m_taken->size();
        if (nTaken == 0) {
            ADD_FAILURE() << "Wine now agrees with Windows (" << m_reason
                          << "): remove the TODO_WINE mark";
        } else {
            std::cout << "Wine differs from Windows, as expected: " << m_reason << " (" << nTaken
                      << " failure" << (nTaken == 1 ? "" : "s") << ")\n";
            for (int i = 0; i < nTaken; ++i)
                std::cout << "  " << m_taken->GetTestPartResult(i).summary() << "\n";
        }
        m_taken.reset();
    }

    std::string m_reason;
    std::unique_ptr<::testing::TestPartResultArray> m_taken;
    std::unique_ptr<::testing::ScopedFakeTestPartResultReporter> m_reporter;
};

}  // namespace under_wine

#define TODO_WINE(reason) \
    if (RunningUnderWine()) ::under_wine::KnownDifference::Expect(reason)

#define SKIP_UNDER_WINE(reason) \
    if (RunningUnderWine()) GTEST_SKIP() << "Wine differs from Windows: " << (reason)

// POSIX only. OutputDebugStringA: the ring behind pal::debug_output::since in
// this process, and the output file as fresh processes write it.
#include "kernel/debug_output.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "child_process.h"

namespace {

// The ring is shared by the whole process, so tests take the newest number as their baseline and
// look only at what follows. An empty ring gives 0.
std::uint64_t LastSeq() {
    auto all = pal::debug_output::since(0);
    return all.empty() ? 0 : all.back().seq;
}

TEST(DebugOutputRing, KeepsNewMessagesByteForByteInOrder) {
    const std::uint64_t qwBefore = LastSeq();
    const std::string texts[] = {"first\n", "\xb8\xde\xbd\xc3\xc1\xf6 no newline", ""};
    for (const std::string& text : texts) OutputDebugStringA(text.c_str());
    auto newer = pal::debug_output::since(qwBefore);
    ASSERT_EQ(newer.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Numbers must rise by exactly one per message, starting right after the baseline.
        EXPECT_EQ(newer[i].seq, qwBefore + 1 + i);
        EXPECT_EQ(newer[i].text, texts[i]);
    }
    // since(n) leaves out message n itself, so asking from the third and last message returns
    // nothing.
    EXPECT_TRUE(pal::debug_output::since(qwBefore + 3).empty());
}

TEST(DebugOutputRing, KeepsOnlyTheNewest200) {
    const std::uint64_t qwBefore = LastSeq();
    // 250 messages into 200 places push out "ring 0" to "ring 49". The oldest left is "ring 50",
    // the 51st written, hence number qwBefore + 51.
    for (int i = 0; i < 250; ++i) OutputDebugStringA(("ring " + std::to_string(i) + "\n").c_str());
    auto newest = pal::debug_output::since(qwBefore);
    ASSERT_EQ(newest.size(), 200u);
    EXPECT_EQ(newest.front().text, "ring 50\n");
    EXPECT_EQ(newest.front().seq, qwBefore + 51);
    EXPECT_EQ(newest.back().text, "ring 249\n");
    EXPECT_EQ(pal::debug_output::since(newest.back().seq - 1).size(), 1u);
}

// Runs the probe writing `nThreads` × `nCount` messages with the given value
// of IOCP_ECHO_DEBUG_OUTPUT (nullopt: unset), in `directory`.
child_options LogProbe(int nThreads, int nCount, std::optional<std::string> output,
                       const std::string& directory) {
    child_options options;
    // The arguments become the probe's command line: 8 threads and 500 messages give "log 8 500".
    options.args = {KERNEL_PROBE, "log", std::to_string(nThreads), std::to_string(nCount)};
    // A nullopt removes the variable even when the test's own environment has it, so the default
    // can be tested anywhere.
    options.overrides["IOCP_ECHO_DEBUG_OUTPUT"] = output;
    options.directory = directory;
    return options;
}

// Every line whole, each (thread, message) exactly once.
void ExpectWholeMessages(const std::string& text, int nThreads, int nCount) {
    std::map<std::string, int> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string thread, nThread, message, nMessage, korean, padding;
        words >> thread >> nThread >> message >> nMessage >> korean >> padding;
        // Joining the three fixed words checks them in one comparison; a line torn or mixed with
        // another one fails here or at the padding.
        ASSERT_EQ(thread + message + korean, "threadmessage\xed\x98\x84\xec\x9e\xac") << line;
        // The padding letter depends on the thread number: thread 3 writes 160 times "d", thread
        // 27 would write "b". A piece of another thread's message therefore shows up.
        ASSERT_EQ(padding, std::string(160, 'a' + std::stoi(nThread) % 26)) << line;
        ++seen[nThread + "/" + nMessage];
    }
    // The number of distinct keys reveals lost messages, 4000 being expected for 8 threads of 500;
    // the loop below reveals repeated ones.
    EXPECT_EQ(seen.size(), static_cast<size_t>(nThreads * nCount));
    for (const auto& [key, nTimes] : seen) EXPECT_EQ(nTimes, 1) << key;
}

TEST(DebugOutputFile, AppendsConcurrentMessagesWhole) {
    const std::string dir = make_scratch_directory();
    const std::string path = dir + "/debug.log";
    { std::ofstream(path) << "older line\n"; }
    child_process probe(LogProbe(8, 500, path, dir));
    const int nStatus = probe.wait();
    // wait() returns -1 on a time-out, which WIFEXITED also rejects, so a hung probe fails here.
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << probe.errors();
    const std::string text = read_file(path);
    // rfind with position 0 can match only at the start, which makes it a prefix test: the old
    // content must still come first.
    ASSERT_EQ(text.rfind("older line\n", 0), 0u);
    // 11 is the length of "older line\n"; the rest must be the probe's messages alone.
    ExpectWholeMessages(text.substr(11), 8, 500);
    EXPECT_EQ(probe.errors(), "");
    std::filesystem::remove_all(dir);
}

TEST(DebugOutputFile, DefaultsToIocpEchoLogInTheWorkingDirectory) {
    const std::string dir = make_scratch_directory();
    // The probe runs in `dir`, so a relative default name lands there and not in the directory of
    // the test run.
    child_process probe(LogProbe(1, 3, std::nullopt, dir));
    ASSERT_TRUE(WIFEXITED(probe.wait()));
    ExpectWholeMessages(read_file(dir + "/iocp-echo.log"), 1, 3);
    std::filesystem::remove_all(dir);
}

TEST(DebugOutputFile, DashMeansStandardError) {
    const std::string dir = make_scratch_directory();
    child_process probe(LogProbe(2, 3, "-", dir));
    ASSERT_TRUE(WIFEXITED(probe.wait()));
    ExpectWholeMessages(probe.errors(), 2, 3);
    // The dash must not have been taken for a file name.
    EXPECT_FALSE(std::filesystem::exists(dir + "/-"));
    std::filesystem::remove_all(dir);
}

TEST(DebugOutputFile, UnopenableFileFallsBackToStandardErrorWithOneNote) {
    const std::string dir = make_scratch_directory();
    // The parent directory does not exist, so opening fails with "No such file or directory" even
    // for root, whom file permissions would not stop.
    child_process probe(LogProbe(2, 3, dir + "/missing/debug.log", dir));
    ASSERT_TRUE(WIFEXITED(probe.wait()));
    const std::string errors = probe.errors();
    const std::string note = "OutputDebugStringA: cannot open " + dir +
                             "/missing/debug.log: No such file or directory; writing to "
                             "standard error\n";
    ASSERT_EQ(errors.rfind(note, 0), 0u) << errors;
    // Whatever follows the note must parse as messages, so a second note, from the other thread or
    // a later message, would fail the word check.
    ExpectWholeMessages(errors.substr(note.size()), 2, 3);
    std::filesystem::remove_all(dir);
}

}  // namespace

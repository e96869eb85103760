// POSIX only. OutputDebugStringA: the ring behind pal::debug_output::since in
// this process, and the output file as fresh processes write it.
#include "kernel/debug_output.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "bounds.h"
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
                       const std::string& directory, const char* pszMode = "log") {
    child_options options;
    options.args = {KERNEL_PROBE, pszMode, std::to_string(nThreads), std::to_string(nCount)};
    options.overrides["IOCP_ECHO_DEBUG_OUTPUT"] = output;
    options.directory = directory;
    return options;
}

// The same, then "logged" and a wait for the end of its input.
child_options LogProbeThenRead(int nThreads, int nCount, const std::string& output,
                               const std::string& directory) {
    return LogProbe(nThreads, nCount, output, directory, "log-then-read");
}

// Every line whole and each (thread, message) at most once; returns how many
// were seen.
std::size_t CountWholeMessages(const std::string& text) {
    std::map<std::string, int> seen;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string thread, nThread, message, nMessage, korean, padding;
        words >> thread >> nThread >> message >> nMessage >> korean >> padding;
        EXPECT_EQ(thread + message + korean, "threadmessage\xed\x98\x84\xec\x9e\xac") << line;
        if (thread != "thread") continue;
        EXPECT_EQ(padding, std::string(160, 'a' + std::stoi(nThread) % 26)) << line;
        ++seen[nThread + "/" + nMessage];
    }
    for (const auto& [key, nTimes] : seen) EXPECT_EQ(nTimes, 1) << key;
    return seen.size();
}

void ExpectWholeMessages(const std::string& text, int nThreads, int nCount) {
    EXPECT_EQ(CountWholeMessages(text), static_cast<std::size_t>(nThreads * nCount));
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

namespace {

// The lines of `text` that start with `prefix` and go on "N " + `suffix`:
// they are taken out of `text`, and the sum of their N returned.
std::uint64_t TakeDropLines(std::string& text, const std::string& prefix, const std::string& suffix) {
    std::uint64_t qwSum = 0;
    std::string rest;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto nSpace = line.find(' ', prefix.size());
        if (line.rfind(prefix, 0) == 0 && nSpace != std::string::npos &&
            line.substr(nSpace + 1) == suffix) {
            qwSum += std::stoull(line.substr(prefix.size(), nSpace - prefix.size()));
        } else {
            rest += line + "\n";
        }
    }
    text = rest;
    return qwSum;
}

// Reads what the FIFO holds now (its descriptor is non-blocking); true at
// its end, which it reaches once the writer has closed it.
bool ReadAvailable(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t nRead = read(fd, buffer, sizeof buffer);
        if (nRead <= 0) return nRead == 0;
        text.append(buffer, static_cast<std::size_t>(nRead));
    }
}

template <class Pred>
bool ReadUntil(int fd, std::string& text, Pred done) {
    for (DWORD dwWaited = 0; dwWaited < kGenerousWaitMs && !done(); dwWaited += 10) {
        ReadAvailable(fd, text);
        Sleep(10);
    }
    return done();
}

enum class fifo_reader { stalls_then_reads_on, stalls_to_the_end, never_opens };

struct stalled_case {
    const char* name;
    fifo_reader reader;
};

std::ostream& operator<<(std::ostream& out, const stalled_case& c) { return out << c.name; }

class StalledOutput : public testing::TestWithParam<stalled_case> {};

// More than the buffer and the pipe hold together, from threads that must
// never wait for the output. Every message is written whole or told of as
// dropped, by a line in the output once it takes writes again, or by a note
// on standard error at exit.
TEST_P(StalledOutput, CostsMessagesNeverTheLoggersTime) {
    constexpr int kThreads = 4, kCount = 2500;  // about 1.9 MB
    const std::string kDropSuffix = "messages dropped: the output did not take them";
    const std::string dir = make_scratch_directory();
    const std::string fifo = dir + "/debug.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fifo_reader reader = GetParam().reader;
    const int fdRead =
        reader == fifo_reader::never_opens ? -1 : open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    {
        child_process probe(LogProbeThenRead(kThreads, kCount, fifo, dir));
        if (fdRead >= 0) {  // the reader takes 4 KiB, then stalls
            ASSERT_TRUE(ReadUntil(fdRead, text, [&] { return text.size() >= 4096; }));
        }
        ASSERT_TRUE(probe.wait_for_output("logged\n")) << "the loggers waited for the output";
        if (reader == fifo_reader::stalls_then_reads_on) {
            EXPECT_TRUE(ReadUntil(fdRead, text, [&] { return text.find(kDropSuffix) != std::string::npos; }))
                << "no line told of the dropped messages";
        }
        // A reader that reads on does so until the FIFO's end; a stalled one
        // reads what is left once the probe has ended.
        std::string rest;
        std::thread reading;
        if (reader == fifo_reader::stalls_then_reads_on)
            reading = std::thread([&] {
                while (!ReadAvailable(fdRead, rest)) Sleep(5);
            });
        probe.send(SIGTERM);  // ends its input: it returns from main
        const int nStatus = probe.wait();
        if (reading.joinable()) reading.join();
        ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
        if (fdRead >= 0) {
            while (!ReadAvailable(fdRead, rest)) {
            }
        }
        text += rest;
        std::string errors = probe.errors();
        const std::uint64_t qwToldAtExit =
            TakeDropLines(errors, "OutputDebugStringA: ",
                          "messages dropped at exit: the output did not take them");
        EXPECT_EQ(errors, "");
        const std::uint64_t qwToldInOutput = TakeDropLines(text, "OutputDebugStringA: ", kDropSuffix);
        const std::size_t nWritten = CountWholeMessages(text);
        EXPECT_EQ(nWritten + qwToldInOutput + qwToldAtExit, static_cast<std::size_t>(kThreads * kCount));
        EXPECT_GT(qwToldInOutput + qwToldAtExit, 0u);
        if (reader == fifo_reader::stalls_then_reads_on) {
            EXPECT_EQ(qwToldAtExit, 0u);
        }
        if (reader == fifo_reader::never_opens) {
            EXPECT_EQ(nWritten, 0u);
        }
    }
    if (fdRead >= 0) close(fdRead);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Readers, StalledOutput,
                         testing::Values(stalled_case{"StallsThenReadsOn", fifo_reader::stalls_then_reads_on},
                                         stalled_case{"StallsToTheEnd", fifo_reader::stalls_to_the_end},
                                         stalled_case{"NeverOpens", fifo_reader::never_opens}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard error as the output ("-") on a pipe or a socket (the journal's
// stream) that nobody reads: the probe logs everything, and ends, without
// waiting for it; what the pipe or socket took is whole lines.
class StalledStandardError : public testing::TestWithParam<int> {};

TEST_P(StalledStandardError, CostsMessagesNeverTheLoggersTime) {
    int fds[2];
    if (GetParam() == AF_UNIX)
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    else
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        setenv("IOCP_ECHO_DEBUG_OUTPUT", "-", 1);
        execl(KERNEL_PROBE, KERNEL_PROBE, "log", "4", "2500", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    int nStatus = 0;
    bool bEnded = false;
    for (DWORD dwWaited = 0; dwWaited < kGenerousWaitMs && !bEnded; dwWaited += 10) {
        bEnded = waitpid(pid, &nStatus, WNOHANG) == pid;
        if (!bEnded) Sleep(10);
    }
    if (!bEnded) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(bEnded) << "the probe waited for standard error";
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    ReadAvailable(fds[0], text);
    close(fds[0]);
    // A stream socket may take part of a message, whose rest waits for room
    // that never comes; a pipe takes each write whole or not at all.
    if (GetParam() == AF_UNIX) text.erase(text.rfind('\n') + 1);
    EXPECT_GT(text.size(), 0u);
    EXPECT_LT(CountWholeMessages(text), 4u * 2500u);
}

INSTANTIATE_TEST_SUITE_P(Sinks, StalledStandardError, testing::Values(0, AF_UNIX),
                         [](const auto& info) { return info.param == AF_UNIX ? "Socket" : "Pipe"; });

}  // namespace

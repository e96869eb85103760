// POSIX side. OutputDebugStringA: each message goes unchanged to the file named
// by IOCP_ECHO_DEBUG_OUTPUT (default iocp-echo.log in the working directory,
// "-" for standard error) with one write(2), and into a ring of the newest
// messages for the status page. reopen() (on SIGUSR1) moves the descriptor to
// a new file at the same path, for rotation by renaming.
#include "debug_output.h"

#include <fcntl.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "check.h"
#include "journal_output.h"
#include "process_setup.h"

PAL_LINK_PROCESS_SETUP();

namespace pal::debug_output {
namespace {

constexpr std::size_t kRingSize = 200;

struct ring {
    std::mutex lock;  // a leaf: nothing else is taken while it is held
    std::uint64_t qwLastSeq = 0;
    std::array<message, kRingSize> entries;  // message n lives at n % kRingSize
};

ring& the_ring() {
    static auto* pRing = new ring;  // never destroyed: detached threads may log until exit
    return *pRing;
}

void write_all(int fd, const char* pData, std::size_t nLength) {
    while (nLength > 0) {
        ssize_t nWritten = write(fd, pData, nLength);
        if (nWritten < 0 && errno == EINTR) continue;
        if (nWritten <= 0) return;  // nowhere else to report it
        pData += nWritten;
        nLength -= static_cast<std::size_t>(nWritten);
    }
}

// The output file, once the first message has opened it: its path (kept for
// reopen, which may not allocate) and its descriptor, which reopen points at
// a new file with dup2 while other threads write through it.
std::string g_path;
std::atomic<int> g_fdFile{-1};

int open_file(const char* pszPath) {
    return open(pszPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

int open_sink() {
    const char* pszPath = std::getenv("IOCP_ECHO_DEBUG_OUTPUT");
    if (pszPath == nullptr || *pszPath == '\0') pszPath = "iocp-echo.log";
    if (std::strcmp(pszPath, "-") == 0) return STDERR_FILENO;
    int fd = open_file(pszPath);
    if (fd >= 0) {
        g_path = pszPath;
        g_fdFile.store(fd);
        return fd;
    }
    const std::string note = std::string("OutputDebugStringA: cannot open ") + pszPath + ": " +
                             std::strerror(errno) + "; writing to standard error\n";
    write_all(STDERR_FILENO, note.data(), note.size());
    return STDERR_FILENO;
}

// Opened by the first message and kept open until exit.
int sink() {
    static const int fd = open_sink();
    return fd;
}

void remember(const char* pszText, std::size_t nLength) {
    ring& r = the_ring();
    std::lock_guard<std::mutex> lock(r.lock);
    message& entry = r.entries[++r.qwLastSeq % kRingSize];
    entry.seq = r.qwLastSeq;
    entry.text.assign(pszText, nLength);  // reuses the entry's buffer once it is large enough
}

}  // namespace

void reopen() {
    const int fdFile = g_fdFile.load();
    if (fdFile < 0) return;
    const int fdNew = open_file(g_path.c_str());
    if (fdNew < 0) {
        constexpr char k_szNote[] = "OutputDebugStringA: cannot reopen the output file\n";
        write_all(STDERR_FILENO, k_szNote, sizeof k_szNote - 1);
        return;
    }
    dup2(fdNew, fdFile);  // a write in progress finishes in the old file
    close(fdNew);
}

std::vector<message> since(std::uint64_t after) {
    ring& r = the_ring();
    std::lock_guard<std::mutex> lock(r.lock);
    const std::uint64_t qwOldest = r.qwLastSeq >= kRingSize ? r.qwLastSeq - kRingSize + 1 : 1;
    std::vector<message> newer;
    for (std::uint64_t qwSeq = std::max(after + 1, qwOldest); qwSeq <= r.qwLastSeq; ++qwSeq) {
        newer.push_back(r.entries[qwSeq % kRingSize]);
    }
    return newer;
}

}  // namespace pal::debug_output

// O_APPEND makes each write land whole at the end of the file, so messages of
// concurrent threads never interleave and `tail -f` shows them as they come.
void OutputDebugStringA(LPCSTR lpOutputString) {
    PAL_CHECK(lpOutputString);
    const std::size_t nLength = std::strlen(lpOutputString);
    const int fdSink = pal::debug_output::sink();
    // Standard error under systemd: an entry of its own, with its priority.
    if (fdSink != STDERR_FILENO || !pal::journal_output::send(lpOutputString, nLength))
        pal::debug_output::write_all(fdSink, lpOutputString, nLength);
    pal::debug_output::remember(lpOutputString, nLength);
}

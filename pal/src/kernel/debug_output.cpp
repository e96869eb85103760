// POSIX side. OutputDebugStringA: each message goes unchanged to the file named
// by IOCP_ECHO_DEBUG_OUTPUT (default iocp-echo.log in the working directory,
// "-" for standard error) through debug_writer, which never makes the caller
// wait for the sink; and into a ring of the newest messages for the status
// page. reopen() (on SIGUSR1) has the writer open a new file at the same path
// between two writes, for rotation by renaming.
#include "debug_output.h"

#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "check.h"
#include "debug_writer.h"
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

constexpr std::size_t k_nBufferBytes = 1 << 20;  // what a stalled sink may hold back
// How long the end of the process waits for the queue to be written.
constexpr std::chrono::milliseconds k_exitDrain{1000};

const char* output_path() {  // null: standard error
    const char* pszPath = std::getenv("IOCP_ECHO_DEBUG_OUTPUT");
    if (pszPath == nullptr || *pszPath == '\0') return "iocp-echo.log";
    return std::strcmp(pszPath, "-") == 0 ? nullptr : pszPath;
}

std::atomic<debug_writer*> g_pWriter{nullptr};  // set once its thread runs

void drain_at_exit() { g_pWriter.load()->drain(k_exitDrain); }

// Started by the first message; never destroyed: detached threads may log
// until the process ends.
debug_writer& writer() {
    static debug_writer* const s_pWriter = [] {
        auto* pWriter = new debug_writer;
        if (pWriter->start(output_path(), k_nBufferBytes)) {
            g_pWriter.store(pWriter);
            std::atexit(drain_at_exit);
        } else {
            constexpr char k_szNote[] =
                "OutputDebugStringA: cannot start the writer thread; a message the output does not "
                "take at once is dropped\n";
            const ssize_t nIgnored = write(STDERR_FILENO, k_szNote, sizeof k_szNote - 1);
            (void)nIgnored;
        }
        return pWriter;
    }();
    return *s_pWriter;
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
    if (debug_writer* pWriter = g_pWriter.load()) pWriter->request_reopen();
}

std::uint64_t dropped_total() {
    const debug_writer* pWriter = g_pWriter.load();
    return pWriter ? pWriter->dropped_total() : 0;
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

// The caller only copies the message: it never waits for the sink.
void OutputDebugStringA(LPCSTR lpOutputString) {
    PAL_CHECK(lpOutputString);
    const std::size_t nLength = std::strlen(lpOutputString);
    // Standard error under systemd: an entry of its own, with its priority,
    // sent without waiting; what the journal does not take goes the usual way.
    static const bool s_bToJournal = pal::debug_output::output_path() == nullptr &&
                                     pal::journal_output::standard_error_is_journal();
    if (!s_bToJournal || !pal::journal_output::send(lpOutputString, nLength))
        pal::debug_output::writer().post(lpOutputString, nLength);
    pal::debug_output::remember(lpOutputString, nLength);
}

// POSIX side. The debug output's writer. Each write(2) carries whole messages
// only: a whole batch to a regular file (O_APPEND lands it whole), at most
// PIPE_BUF bytes to a pipe, FIFO, socket or terminal (atomic there), so no
// other writer of the same pipe can tear a line either. The sink is written
// without waiting through a descriptor of our own (a FIFO opened by path, a
// fresh open of a pipe or terminal on standard error) with O_NONBLOCK, or by
// send(MSG_DONTWAIT) on a socket; only the writer thread waits, in poll.
#include "debug_writer.h"

#include "journal_output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace pal::debug_output {
namespace {

constexpr int k_nOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// A failure of the output itself, straight to standard error.
void note(const std::string& text) {
    const std::string line = pal::journal_output::stream_failure_prefix() + text;
    const ssize_t nIgnored = write(STDERR_FILENO, line.data(), line.size());
    (void)nIgnored;  // nowhere else to report it
}

}  // namespace

bool debug_writer::start(const char* pszPath, std::size_t nCapacity) {
    m_pszPath = pszPath;
    m_nCapacity = nCapacity;
    m_pending.reserve(nCapacity);
    m_writing.reserve(nCapacity);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const int fd = pszPath ? open(pszPath, k_nOpenFlags | O_NONBLOCK, 0644) : STDERR_FILENO;
        if (fd >= 0) {
            attach_locked(fd, pszPath != nullptr);
        } else if (errno != ENXIO) {  // ENXIO: a FIFO without a reader, for the writer
            note(std::string("OutputDebugStringA: cannot open ") + pszPath + ": " +
                 std::strerror(errno) + "; writing to standard error\n");
            m_pszPath = nullptr;
            attach_locked(STDERR_FILENO, false);
        }
    }
    m_fdWake = eventfd(0, EFD_CLOEXEC);
    if (m_fdWake < 0) return false;
    // Every signal blocked: none interrupts a write, and the stop signals
    // still reach the main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    pthread_t thread;
    const bool bStarted = pthread_create(&thread, nullptr, entry, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (bStarted) pthread_detach(thread);  // ends with the process: a stalled sink may hold it
    return bStarted;
}

// A descriptor of our own gets O_NONBLOCK; standard error's description is
// shared with other processes, so a pipe or terminal there is opened afresh.
// A sink that cannot be written without waiting is left to the writer.
void debug_writer::attach_locked(int fd, bool bOwnDescription) {
    struct stat st {};
    fstat(fd, &st);
    m_fdSink = fd;
    m_bWholeBatch = S_ISREG(st.st_mode);
    m_bSocket = S_ISSOCK(st.st_mode);
    m_bDirect = true;
    if (m_bWholeBatch || m_bSocket) return;
    if (bOwnDescription) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int fdOwn = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fdOwn >= 0)
        m_fdSink = fdOwn;
    else
        m_bDirect = false;
}

void* debug_writer::entry(void* pvWriter) {
    static_cast<debug_writer*>(pvWriter)->run();
    return nullptr;
}

void debug_writer::run() {
    for (;;) {
        if (m_fdSink < 0) open_waiting();  // the writer alone changes it once started
        if (m_bReopen.exchange(false)) reopen();
        if (take_batch())
            write_batch();
        else
            wait_for_work();
    }
}

// A FIFO that nobody reads: open(2) waits here for a reader.
void debug_writer::open_waiting() {
    const int fd = open(m_pszPath, k_nOpenFlags, 0644);
    std::lock_guard<std::mutex> lock(m_lock);
    if (fd >= 0) return attach_locked(fd, true);
    note(std::string("OutputDebugStringA: cannot open ") + m_pszPath + ": " +
         std::strerror(errno) + "; writing to standard error\n");
    m_pszPath = nullptr;
    attach_locked(STDERR_FILENO, false);
}

// Between two writes, so each message lands whole in the old file or the new.
void debug_writer::reopen() {
    if (m_pszPath == nullptr || m_fdSink < 0) return;
    const int fd = open(m_pszPath, k_nOpenFlags | O_NONBLOCK, 0644);
    if (fd < 0) return note("OutputDebugStringA: cannot reopen the output file\n");
    std::lock_guard<std::mutex> lock(m_lock);
    const int fdOld = m_fdSink;
    attach_locked(fd, true);
    close(fdOld);
}

void debug_writer::post(const char* pszText, std::size_t nLength) {
    if (nLength == 0) return;
    bool bWake;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_bDirect && m_pending.empty() && !m_bWriting && m_qwUnnotedDrops == 0) {
            const ssize_t nWritten = m_bWholeBatch ? (write_all(pszText, nLength) ? nLength : -1)
                                                   : write_once(pszText, nLength);
            if (nWritten == static_cast<ssize_t>(nLength)) return;
            if (nWritten < 0 && errno != EAGAIN) {
                m_qwDroppedTotal.fetch_add(1, std::memory_order_relaxed);
                return;  // the sink failed: a drop line would fail the same way
            }
            if (nWritten > 0) {  // a long message to a pipe: the writer finishes it
                pszText += nWritten;
                nLength -= static_cast<std::size_t>(nWritten);
            }
        }
        queue_locked(pszText, nLength);
        bWake = m_bIdle;
        m_bIdle = false;
    }
    if (bWake) wake();
}

// The bound is on all the bytes held: those queued and the batch in writing.
void debug_writer::queue_locked(const char* pszText, std::size_t nLength) {
    const std::size_t nHeld = m_pending.size() + m_writing.size();
    if (m_qwUnnotedDrops > 0 && nHeld + k_nNoteRoom <= m_nCapacity) note_drops_locked();
    if (m_pending.size() + m_writing.size() + nLength > m_nCapacity) {
        ++m_qwUnnotedDrops;
        m_qwDroppedTotal.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_pending.append(pszText, nLength);
    m_pendingEntries.push_back({m_pending.size(), 0});
    ++m_qwPendingMessages;
}

void debug_writer::note_drops_locked() {
    char szNote[k_nNoteRoom];
    const int nLength = std::snprintf(
        szNote, sizeof szNote, "OutputDebugStringA: %llu messages dropped: the output did not take them\n",
        static_cast<unsigned long long>(m_qwUnnotedDrops));
    m_pending.append(szNote, static_cast<std::size_t>(nLength));
    m_pendingEntries.push_back({m_pending.size(), m_qwUnnotedDrops});
    m_qwNotedPending += m_qwUnnotedDrops;
    m_qwUnnotedDrops = 0;
}

void debug_writer::request_reopen() {
    m_bReopen.store(true);
    wake();
}

void debug_writer::wake() {
    const std::uint64_t qwOne = 1;
    const ssize_t nIgnored = write(m_fdWake, &qwOne, sizeof qwOne);  // async-signal-safe
    (void)nIgnored;
}

void debug_writer::wait_for_work() {
    std::uint64_t qwCount;
    while (read(m_fdWake, &qwCount, sizeof qwCount) < 0 && errno == EINTR) {
    }
}

bool debug_writer::take_batch() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pending.empty() && m_qwUnnotedDrops > 0) note_drops_locked();
    if (m_pending.empty()) {
        m_bIdle = true;
        m_written.notify_all();
        return false;
    }
    m_writing.swap(m_pending);
    m_writingEntries.swap(m_pendingEntries);
    m_qwWritingMessages = m_qwPendingMessages;
    m_qwNotedWriting = m_qwNotedPending;
    m_qwPendingMessages = m_qwNotedPending = 0;
    m_bWriting = true;
    return true;
}

// A chunk of whole messages at a time; after a failed write the rest of the
// batch is dropped and counted.
void debug_writer::write_batch() {
    const std::size_t nChunkLimit = m_bWholeBatch ? m_writing.size() : PIPE_BUF;
    const std::size_t nEntries = m_writingEntries.size();
    std::size_t nDone = 0;
    for (std::size_t iNext = 0; iNext < nEntries;) {
        std::size_t iEnd = iNext + 1;  // one message at least, however long
        while (iEnd < nEntries && m_writingEntries[iEnd].nEnd - nDone <= nChunkLimit) ++iEnd;
        const std::size_t nChunkEnd = m_writingEntries[iEnd - 1].nEnd;
        if (!write_all(m_writing.data() + nDone, nChunkEnd - nDone)) {
            count_written(iNext, nEntries, false);
            break;
        }
        count_written(iNext, iEnd, true);
        nDone = nChunkEnd;
        iNext = iEnd;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_writing.clear();
    m_writingEntries.clear();
    m_bWriting = false;
}

// Entries [iFirst, iEnd) of the batch are written, or lost to a failed write.
// A drain that gave up has counted them already.
void debug_writer::count_written(std::size_t iFirst, std::size_t iEnd, bool bWritten) {
    std::uint64_t qwMessages = 0, qwNoted = 0;
    for (std::size_t i = iFirst; i < iEnd; ++i) {
        if (m_writingEntries[i].qwNoted == 0)
            ++qwMessages;
        else
            qwNoted += m_writingEntries[i].qwNoted;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    qwMessages = std::min(qwMessages, m_qwWritingMessages);
    qwNoted = std::min(qwNoted, m_qwNotedWriting);
    m_qwWritingMessages -= qwMessages;
    m_qwNotedWriting -= qwNoted;
    if (!bWritten) {
        m_qwDroppedTotal.fetch_add(qwMessages, std::memory_order_relaxed);
        m_qwUnnotedDrops += qwMessages;  // not a lost drop line's: it would fail again and again
    }
}

ssize_t debug_writer::write_once(const char* pData, std::size_t nLength) const {
    if (m_bSocket) return send(m_fdSink, pData, nLength, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(m_fdSink, pData, nLength);
}

// Waits in poll while the sink is full; false when it fails.
bool debug_writer::write_all(const char* pData, std::size_t nLength) const {
    while (nLength > 0) {
        const ssize_t nWritten = write_once(pData, nLength);
        if (nWritten > 0) {
            pData += nWritten;
            nLength -= static_cast<std::size_t>(nWritten);
        } else if (nWritten < 0 && errno == EAGAIN) {
            pollfd sink{m_fdSink, POLLOUT, 0};
            poll(&sink, 1, -1);
        } else if (!(nWritten < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

void debug_writer::drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    const bool bWritten = m_written.wait_for(lock, timeout, [this] {
        return m_pending.empty() && !m_bWriting && m_qwUnnotedDrops == 0;
    });
    if (bWritten) return;
    const std::uint64_t qwLeft = m_qwPendingMessages + m_qwWritingMessages;
    m_qwDroppedTotal.fetch_add(qwLeft, std::memory_order_relaxed);
    const std::uint64_t qwUntold = qwLeft + m_qwUnnotedDrops + m_qwNotedPending + m_qwNotedWriting;
    m_pending.clear();
    m_pendingEntries.clear();
    m_qwPendingMessages = m_qwWritingMessages = 0;
    m_qwUnnotedDrops = m_qwNotedPending = m_qwNotedWriting = 0;
    if (qwUntold > 0 && m_pszPath != nullptr)
        note("OutputDebugStringA: " + std::to_string(qwUntold) +
             " messages dropped at exit: the output did not take them\n");
}

}  // namespace pal::debug_output

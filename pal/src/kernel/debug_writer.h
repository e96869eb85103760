// POSIX side. The debug output's sink, bounded buffer and writer thread, so
// that a sink that takes no writes (a pipe whose reader stalls, a FIFO that
// nobody opens, a slow journal) costs messages, never the time of a thread
// that logs.
//
// A message goes straight to the sink, by the thread that logs it, when
// nothing is queued and the sink takes it without waiting (a regular file
// always does): it is then in the file when OutputDebugStringA returns, as on
// Windows. Otherwise it is queued, and the writer thread writes the queue out
// in order, waiting on the sink as long as it must. A full queue drops
// messages and counts them; a line that tells how many follows once the sink
// takes writes again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pal::debug_output {

class debug_writer {
public:
    // Opens the sink (pszPath; null: standard error) without waiting and
    // starts the writer thread. A FIFO that nobody reads yet is opened by the
    // writer thread, which waits for a reader meanwhile. False (messages are
    // then dropped) when the thread or its wake-up descriptor cannot be had.
    bool start(const char* pszPath, std::size_t nCapacity);

    // Writes or queues one message, or drops and counts it when the queue
    // holds no room for it. Never waits for the sink.
    void post(const char* pszText, std::size_t nLength);

    // Has the writer reopen the path between two writes. Async-signal-safe.
    void request_reopen();

    // Waits up to `timeout` for the queue to be written; what is left then is
    // dropped and counted, and the drops that no line told of are told of on
    // standard error, unless that is the sink.
    void drain(std::chrono::milliseconds timeout);

    // Messages dropped: queue full, a failed write, or left at drain.
    std::uint64_t dropped_total() const { return m_qwDroppedTotal.load(std::memory_order_relaxed); }

private:
    static void* entry(void* pvWriter);
    void run();
    void open_waiting();
    void reopen();
    void attach_locked(int fd, bool bOwnDescription);
    bool take_batch();
    void write_batch();
    void count_written(std::size_t iFirst, std::size_t iEnd, bool bWritten);
    void wait_for_work();
    void wake();
    void queue_locked(const char* pszText, std::size_t nLength);
    void note_drops_locked();
    ssize_t write_once(const char* pData, std::size_t nLength) const;
    bool write_all(const char* pData, std::size_t nLength) const;

    static constexpr std::size_t k_nNoteRoom = 96;  // a drop line at most

    const char* m_pszPath = nullptr;  // null: standard error; changed under the lock
    std::size_t m_nCapacity = 0;
    int m_fdWake = -1;  // eventfd: posts, reopen requests and the exit wake the writer

    std::mutex m_lock;  // a leaf: nothing else is taken while it is held
    std::condition_variable m_written;  // the writer found the queue empty, for drain
    // The sink, written under the lock (callers write to it while holding it;
    // the writer only while m_bWriting keeps them off).
    int m_fdSink = -1;           // -1 while the writer waits for a FIFO's reader
    bool m_bDirect = false;      // callers may write to it: it never makes them wait
    bool m_bSocket = false;      // a socket (the journal): send with MSG_DONTWAIT
    bool m_bWholeBatch = false;  // a regular file: a batch goes in one write(2)
    // One queued message or drop line: where it ends in the text, and for a
    // drop line the drops it tells of (0 for a message).
    struct queued {
        std::size_t nEnd;
        std::uint64_t qwNoted;
    };
    // Queued: whole messages and drop lines (with the batch in writing, at
    // most m_nCapacity bytes); how many of them are messages; the drops that
    // its drop lines tell of.
    std::string m_pending;
    std::vector<queued> m_pendingEntries;
    std::uint64_t m_qwPendingMessages = 0;
    std::uint64_t m_qwNotedPending = 0;
    // The batch being written: the writer alone reads its text and entries
    // outside the lock; the two counts are of what is not written yet, and
    // drain clears them when it gives up.
    std::string m_writing;
    std::vector<queued> m_writingEntries;
    std::uint64_t m_qwWritingMessages = 0;
    std::uint64_t m_qwNotedWriting = 0;
    bool m_bWriting = false;
    std::uint64_t m_qwUnnotedDrops = 0;  // drops that no queued drop line tells of yet
    bool m_bIdle = false;                // the writer waits for a wake-up

    std::atomic<bool> m_bReopen{false};
    std::atomic<std::uint64_t> m_qwDroppedTotal{0};
};

}  // namespace pal::debug_output

// POSIX side. The slots behind SOCKET values. A value is
//   bit 62        tag: set in every SOCKET, in no heap or stack address
//   bits 32..61   the slot's generation when the socket was made
//   bits 0..31    the slot number, from 1 (so (int)socket is a small number)
// Descriptor numbers come back at once after close(); a slot gets a new
// generation when its socket is closed, so a stale value names no socket even
// when the slot and the descriptor serve a new one. Slots are never freed,
// only reused, so a late event can always look its slot up.
#pragma once

#include "kernel/lock_word.h"
#include "net.h"
#include "traffic_counters.h"

#include <atomic>
#include <cstdint>
#include <mutex>  // the users of slot_lock take it with std::lock_guard

namespace pal::net {

// One overlapped receive or send while it is pending.
struct request {
    void* pOverlapped = nullptr;  // null while none is pending
    char* pBuffer = nullptr;
    std::uint32_t nLength = 0;
    std::uint32_t nDone = 0;  // bytes already sent; a send finishes at nLength
};

// A slot's lock, on one futex word. It is held only for flag updates and
// calls that do not block, so a contended lock spins a little before it
// sleeps. Uncontended it costs one atomic instruction each way (std::mutex
// costs several dozen instructions more per echo).
class slot_lock {
public:
    void lock() { lock_word::lock(&m_nWord, kSpins); }
    bool try_lock() { return lock_word::try_lock(&m_nWord); }
    void unlock() { lock_word::unlock(&m_nWord); }

private:
    static constexpr std::uint32_t kSpins = 100;
    std::int32_t m_nWord = 0;
};

// A slot fills two cache lines of its own: no two sockets share a line, and
// the size is a power of two, so finding a slot by its number is a shift.
struct alignas(128) slot {
    // Guards every field below; a syscall on fd is made under it or with
    // nUsers raised. Taken before a port's lock, never after it.
    slot_lock lock;
    const std::uint32_t nIndex;
    std::uint32_t nGeneration = 1;
    bool bOpen = false;
    // The SOCKET value of the slot's last socket, kept so a look-up compares
    // one word; names a live socket only while bOpen.
    socket_id sValue = 0;
    int fd = -1;
    // Threads inside a blocking call on fd without the lock. closesocket then
    // only shuts fd down to wake them; the last one out closes it.
    int nUsers = 0;
    port* pPort = nullptr;  // holds a reference while associated
    std::uintptr_t key = 0;
    unsigned nShard = 0;  // of the port, for the socket's life
    // io_uring: the socket's requests the kernel may still act on (a closed
    // socket keeps its descriptor and slot until they have ended).
    std::uint32_t nInRing = 0;
    // What the edge-triggered events have told: false after the kernel said
    // "would block" (or read short), true again with the next edge.
    bool bReadable = true;
    bool bWritable = true;
    // The peer has closed its side (or the connection failed): its one edge
    // has fired, so a short read no longer means the next read would block.
    bool bPeerClosed = false;
    request receive;
    request send;
    // Buffer sizes as the program set them (-1: never set); 0 is kept here
    // and not passed to the kernel.
    int nReceiveBuffer = -1;
    int nSendBuffer = -1;
    // Accepted, then served: for the traffic totals. Every close resets it.
    traffic::connection_mark connection = traffic::connection_mark::none;

    explicit slot(std::uint32_t nSlot) : nIndex(nSlot) {}
};

namespace table {

constexpr std::uint64_t kTag = std::uint64_t{1} << 62;
constexpr std::uint32_t kGenerationMask = 0x3fffffff;
constexpr std::uint32_t kChunkSlots = 1024;
constexpr std::uint32_t kChunks = 1024;  // about a million sockets at once

// The chunks of slots, made on demand and never freed (late events may still
// look), read without a lock. Zero before the first socket, with no
// initializer to run and none to guard.
extern std::atomic<slot*> g_chunks[kChunks];

// A new open slot for fd; false when every slot is in use.
bool open_slot(int fd, socket_id& sNew);
// The slot of a number below kChunkSlots * kChunks, or null before its chunk.
inline slot* slot_at(std::uint32_t nSlot) {
    slot* pChunk = g_chunks[nSlot / kChunkSlots].load(std::memory_order_acquire);
    return pChunk == nullptr ? nullptr : &pChunk[nSlot % kChunkSlots];
}
// The slot a value's number falls on (wrapped into the table, so any value
// is safe), or null before its chunk. Whether the value names the slot's
// socket is for the caller to check against sValue, which also holds the tag.
inline slot* find(socket_id s) {
    return slot_at(static_cast<std::uint32_t>(s) % (kChunkSlots * kChunks));
}
// Closes a closed slot's descriptor, once no call and no request in the
// kernel uses it, and gives the slot back for reuse; called with its lock.
void close_descriptor(slot& closed);

}  // namespace table

// The locked slot of a live SOCKET value, or an empty guard for a stale one.
class live_slot {
public:
    explicit live_slot(socket_id s) {
        slot* pSlot = table::find(s);
        if (pSlot == nullptr) return;
        pSlot->lock.lock();
        if (pSlot->bOpen && pSlot->sValue == s) {
            m_pSlot = pSlot;
        } else {
            pSlot->lock.unlock();
        }
    }
    ~live_slot() {
        if (m_pSlot != nullptr) m_pSlot->lock.unlock();
    }
    live_slot(const live_slot&) = delete;
    live_slot& operator=(const live_slot&) = delete;

    explicit operator bool() const { return m_pSlot != nullptr; }
    slot* operator->() const { return m_pSlot; }
    slot& operator*() const { return *m_pSlot; }

private:
    slot* m_pSlot = nullptr;
};

}  // namespace pal::net

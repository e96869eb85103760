// POSIX side. The slot table: chunks of slots made on demand and never freed,
// found without a lock; a free list under one leaf lock.
#include "socket_table.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace pal::net {
namespace {

using table::kChunks;
using table::kChunkSlots;

// Which slot numbers are free; taken only to open and close sockets.
struct slot_numbers {
    std::mutex freeLock;  // a leaf: nothing is taken under it
    std::vector<std::uint32_t> freeSlots;
    std::uint32_t nNextSlot = 1;
};

slot_numbers& the_numbers() {
    static auto* pNumbers = new slot_numbers;  // never destroyed: sockets close at exit too
    return *pNumbers;
}

slot* make_chunk(std::uint32_t nFirst) {
    auto* pChunk = static_cast<slot*>(
        ::operator new(sizeof(slot) * kChunkSlots, std::align_val_t{alignof(slot)}));
    for (std::uint32_t i = 0; i < kChunkSlots; ++i) new (&pChunk[i]) slot(nFirst + i);
    return pChunk;
}

// A slot number not in use, with its chunk in place; 0 when all are taken.
std::uint32_t take_slot_number() {
    slot_numbers& t = the_numbers();
    std::lock_guard<std::mutex> lock(t.freeLock);
    if (!t.freeSlots.empty()) {
        const std::uint32_t nSlot = t.freeSlots.back();
        t.freeSlots.pop_back();
        return nSlot;
    }
    if (t.nNextSlot >= kChunkSlots * kChunks) return 0;
    const std::uint32_t nSlot = t.nNextSlot++;
    auto& chunk = table::g_chunks[nSlot / kChunkSlots];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        chunk.store(make_chunk(nSlot - nSlot % kChunkSlots), std::memory_order_release);
    }
    return nSlot;
}

}  // namespace

bool is_socket_value(std::uint64_t qwValue) {
    return (qwValue & ~(std::uint64_t{table::kGenerationMask} << 32 | 0xffffffffu)) == table::kTag;
}

namespace table {

std::atomic<slot*> g_chunks[kChunks];

bool open_slot(int fd, socket_id& sNew) {
    const std::uint32_t nSlot = take_slot_number();
    if (nSlot == 0) return false;
    slot& s = *slot_at(nSlot);
    std::lock_guard<slot_lock> lock(s.lock);
    s.bOpen = true;
    s.fd = fd;
    s.nUsers = 0;
    s.nInRing = 0;
    s.pPort = nullptr;
    s.key = 0;
    s.bReadable = s.bWritable = true;
    s.bPeerClosed = false;
    s.receive = request{};
    s.send = request{};
    s.nReceiveBuffer = s.nSendBuffer = -1;
    s.sValue = kTag | std::uint64_t{s.nGeneration} << 32 | nSlot;
    sNew = s.sValue;
    return true;
}

void close_descriptor(slot& closed) {
    if (closed.nUsers > 0 || closed.nInRing > 0) return;
    ::close(closed.fd);
    closed.fd = -1;
    closed.nGeneration = (closed.nGeneration + 1) & kGenerationMask;
    slot_numbers& t = the_numbers();
    std::lock_guard<std::mutex> lock(t.freeLock);
    t.freeSlots.push_back(closed.nIndex);
}

}  // namespace table

}  // namespace pal::net

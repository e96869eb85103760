// POSIX side. The slot table: chunks of slots made on demand and never freed,
// found without a lock; a free list under one leaf lock.
#include "socket_table.h"

#include <array>
#include <atomic>
#include <new>
#include <vector>

namespace pal::net {
namespace {

constexpr std::uint64_t kTag = std::uint64_t{1} << 62;
constexpr std::uint32_t kGenerationMask = 0x3fffffff;
constexpr std::uint32_t kChunkSlots = 1024;
constexpr std::uint32_t kChunks = 1024;  // about a million sockets at once

struct slot_table {
    std::array<std::atomic<slot*>, kChunks> chunks{};
    std::mutex freeLock;  // a leaf: nothing is taken under it
    std::vector<std::uint32_t> freeSlots;
    std::uint32_t nNextSlot = 1;
};

slot_table& the_table() {
    static auto* pTable = new slot_table;  // never destroyed: late events may still look
    return *pTable;
}

slot* make_chunk(std::uint32_t nFirst) {
    auto* pChunk = static_cast<slot*>(::operator new(sizeof(slot) * kChunkSlots));
    for (std::uint32_t i = 0; i < kChunkSlots; ++i) new (&pChunk[i]) slot(nFirst + i);
    return pChunk;
}

slot* slot_at(std::uint32_t nSlot) {
    slot* pChunk = the_table().chunks[nSlot / kChunkSlots].load(std::memory_order_acquire);
    return pChunk == nullptr ? nullptr : &pChunk[nSlot % kChunkSlots];
}

// A slot number not in use, with its chunk in place; 0 when all are taken.
std::uint32_t take_slot_number() {
    slot_table& t = the_table();
    std::lock_guard<std::mutex> lock(t.freeLock);
    if (!t.freeSlots.empty()) {
        const std::uint32_t nSlot = t.freeSlots.back();
        t.freeSlots.pop_back();
        return nSlot;
    }
    if (t.nNextSlot >= kChunkSlots * kChunks) return 0;
    const std::uint32_t nSlot = t.nNextSlot++;
    auto& chunk = t.chunks[nSlot / kChunkSlots];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        chunk.store(make_chunk(nSlot - nSlot % kChunkSlots), std::memory_order_release);
    }
    return nSlot;
}

}  // namespace

bool is_socket_value(std::uint64_t qwValue) {
    return (qwValue & ~(std::uint64_t{kGenerationMask} << 32 | 0xffffffffu)) == kTag;
}

socket_id slot::value() const { return kTag | std::uint64_t{nGeneration} << 32 | nIndex; }

namespace table {

bool open_slot(int fd, socket_id& sNew) {
    const std::uint32_t nSlot = take_slot_number();
    if (nSlot == 0) return false;
    slot& s = *slot_at(nSlot);
    std::lock_guard<slot_lock> lock(s.lock);
    s.bOpen = true;
    s.fd = fd;
    s.nUsers = 0;
    s.pPort = nullptr;
    s.key = 0;
    s.bReadable = s.bWritable = true;
    s.bPeerClosed = false;
    s.receive = request{};
    s.send = request{};
    s.nReceiveBuffer = s.nSendBuffer = -1;
    sNew = s.value();
    return true;
}

slot* find(socket_id s) {
    if (!is_socket_value(s)) return nullptr;
    const auto nSlot = static_cast<std::uint32_t>(s);
    if (nSlot == 0 || nSlot >= kChunkSlots * kChunks) return nullptr;
    return slot_at(nSlot);
}

void free_slot(slot& closed) {
    closed.nGeneration = (closed.nGeneration + 1) & kGenerationMask;
    slot_table& t = the_table();
    std::lock_guard<std::mutex> lock(t.freeLock);
    t.freeSlots.push_back(closed.nIndex);
}

}  // namespace table

live_slot::live_slot(socket_id s) {
    slot* pSlot = table::find(s);
    if (pSlot == nullptr) return;
    m_lock = std::unique_lock<slot_lock>(pSlot->lock);
    if (pSlot->bOpen && pSlot->value() == s) {
        m_pSlot = pSlot;
    } else {
        m_lock.unlock();
    }
}

}  // namespace pal::net

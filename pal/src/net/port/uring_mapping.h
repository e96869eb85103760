// POSIX side. One io_uring set up by hand: io_uring_setup, its two mappings
// and where the rings' fields lie in them. Header only and free of the rest
// of the layer, so that the port's rings (uring_ring) and the bench's plain
// per-thread twin (bench/ref/uring_echo.cpp) share the one set-up.
#pragma once

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace pal::net {

struct uring_mapping {
    int fd = -1;
    unsigned* pSqHead = nullptr;  // the kernel's
    unsigned* pSqTail = nullptr;  // the submitters'
    unsigned* pSqFlags = nullptr;
    unsigned nSqMask = 0;
    unsigned nSqEntries = 0;
    io_uring_sqe* pSqes = nullptr;
    unsigned* pCqHead = nullptr;  // the harvester's
    unsigned* pCqTail = nullptr;  // the kernel's
    unsigned nCqMask = 0;
    io_uring_cqe* pCqes = nullptr;

    uring_mapping() = default;
    uring_mapping(const uring_mapping&) = delete;
    uring_mapping& operator=(const uring_mapping&) = delete;
    ~uring_mapping() {
        if (pSqes != nullptr) munmap(pSqes, m_nSqesSize);
        if (m_pRings != nullptr) munmap(m_pRings, m_nRingsSize);
        if (fd >= 0) ::close(fd);
    }

    // Sets a ring of nSqEntries up with params (flags, cq_entries as asked;
    // the kernel's answer is written back): 0, or the errno value of the
    // setup or of a mapping. The submission index array maps ring positions
    // to entries one to one, once, so an entry is written at its position.
    int open(unsigned nEntries, io_uring_params& params) {
        fd = static_cast<int>(syscall(__NR_io_uring_setup, nEntries, &params));
        if (fd < 0) return errno;
        const std::size_t nSqSize = params.sq_off.array + params.sq_entries * sizeof(unsigned);
        const std::size_t nCqSize = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
        m_nRingsSize = nSqSize > nCqSize ? nSqSize : nCqSize;
        m_nSqesSize = params.sq_entries * sizeof(io_uring_sqe);
        void* pRings = mmap(nullptr, m_nRingsSize, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
        if (pRings == MAP_FAILED) return errno;
        m_pRings = pRings;
        void* pEntries = mmap(nullptr, m_nSqesSize, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
        if (pEntries == MAP_FAILED) return errno;
        pSqes = static_cast<io_uring_sqe*>(pEntries);
        char* pBase = static_cast<char*>(m_pRings);
        pSqHead = reinterpret_cast<unsigned*>(pBase + params.sq_off.head);
        pSqTail = reinterpret_cast<unsigned*>(pBase + params.sq_off.tail);
        pSqFlags = reinterpret_cast<unsigned*>(pBase + params.sq_off.flags);
        nSqMask = *reinterpret_cast<unsigned*>(pBase + params.sq_off.ring_mask);
        nSqEntries = params.sq_entries;
        auto* pSqArray = reinterpret_cast<unsigned*>(pBase + params.sq_off.array);
        for (unsigned i = 0; i < params.sq_entries; ++i) pSqArray[i] = i;
        pCqHead = reinterpret_cast<unsigned*>(pBase + params.cq_off.head);
        pCqTail = reinterpret_cast<unsigned*>(pBase + params.cq_off.tail);
        nCqMask = *reinterpret_cast<unsigned*>(pBase + params.cq_off.ring_mask);
        pCqes = reinterpret_cast<io_uring_cqe*>(pBase + params.cq_off.cqes);
        return 0;
    }

private:
    void* m_pRings = nullptr;
    std::size_t m_nRingsSize = 0;
    std::size_t m_nSqesSize = 0;
};

}  // namespace pal::net

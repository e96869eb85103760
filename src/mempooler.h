// Fixed-block pool of records carved from one region of memory.
//
// Block layout: one link word, then the record. While a block is free its link
// word holds the next free block (null in the last); the caller only ever sees
// the record, one pointer past the start of its block. Records are raw storage:
// no constructor or destructor runs, and nothing is cleared.
#pragma once

#include <windows.h>

#include <cassert>

template <typename T>
class MemPooler {
public:
    explicit MemPooler(int nNumOfBlock)
        : m_pFreeList(NULL),
          m_pMemBlock(NULL),
          m_nNumOfBlock(nNumOfBlock),
          m_nBlockSize(0),
          m_nAllocCount(0) {
        assert(nNumOfBlock>0);
        m_nBlockSize = static_cast<int>(sizeof(T) + sizeof(BlockNode*));
        Create();
    }

    // A free record, or null when every block is handed out.
    T* Alloc() {
        T* pRecord = NULL;
        EnterCriticalSection(&m_cs);
        if (m_pFreeList != NULL) {
            BlockNode* pBlock = m_pFreeList;
            m_pFreeList = pBlock->pNext;
            ++m_nAllocCount;
            pRecord = reinterpret_cast<T*>(pBlock + 1);
        }
        LeaveCriticalSection(&m_cs);
        return pRecord;
    }

    // Takes back a record that Alloc of this pool handed out; FALSE when
    // nothing is handed out. The block given back last is handed out next.
    BOOL Free(T* pRecord) {
        BOOL bRet = FALSE;
        EnterCriticalSection(&m_cs);
        BlockNode* pBlock = reinterpret_cast<BlockNode*>(pRecord) - 1;
        if (m_nAllocCount > 0) {
            pBlock->pNext = m_pFreeList;
            m_pFreeList = pBlock;
            --m_nAllocCount;
            bRet = TRUE;
        }
        LeaveCriticalSection(&m_cs);
        return bRet;
    }

private:
    struct BlockNode {
        BlockNode* pNext;
    };

    // Obtains the region and threads the free list from the last block down,
    // so a fresh pool hands out block 0 first, in ascending address order.
    void Create() {
        DWORD dwRegionSize = static_cast<DWORD>(m_nBlockSize) * static_cast<DWORD>(m_nNumOfBlock);
        m_pMemBlock = VirtualAlloc(NULL, dwRegionSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        assert(m_pMemBlock);
        BYTE* pRegion = static_cast<BYTE*>(m_pMemBlock);
        for (int i = m_nNumOfBlock - 1; i >= 0; --i) {
            BlockNode* pBlock = reinterpret_cast<BlockNode*>(pRegion + i * m_nBlockSize);
            pBlock->pNext = m_pFreeList;
            m_pFreeList = pBlock;
        }
        InitializeCriticalSectionAndSpinCount(&m_cs, 4000);
    }

    BlockNode* m_pFreeList;
    void* m_pMemBlock;
    int m_nNumOfBlock;
    int m_nBlockSize;
    int m_nAllocCount;
    CRITICAL_SECTION m_cs;
};

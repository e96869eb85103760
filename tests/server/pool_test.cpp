// MemPooler on a small record type and small pools.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "mempooler.h"

namespace {

struct SmallRecord {
    int nValue;
    char szText[12];
};

const std::ptrdiff_t BLOCK_SIZE = sizeof(SmallRecord) + sizeof(void*);

std::ptrdiff_t Distance(const SmallRecord* pFrom, const SmallRecord* pTo) {
    return reinterpret_cast<const char*>(pTo) - reinterpret_cast<const char*>(pFrom);
}

// Takes every block of the pool, checking the fresh-pool order on the way.
std::vector<SmallRecord*> AllocAll(MemPooler<SmallRecord>& pool, int nNumOfBlock) {
    std::vector<SmallRecord*> records;
    for (int i = 0; i < nNumOfBlock; ++i) {
        SmallRecord* pRecord = pool.Alloc();
        EXPECT_NE(pRecord, nullptr) << "block " << i;
        if (!records.empty()) {
            EXPECT_EQ(Distance(records.back(), pRecord), BLOCK_SIZE);
        }
        records.push_back(pRecord);
    }
    return records;
}

TEST(MemPooler, FreshPoolHandsOutAscendingBlocksThenNothing) {
    MemPooler<SmallRecord> pool(5);
    std::vector<SmallRecord*> records = AllocAll(pool, 5);
    EXPECT_EQ(std::set<SmallRecord*>(records.begin(), records.end()).size(), 5u);
    EXPECT_EQ(pool.Alloc(), nullptr);
    EXPECT_EQ(pool.Alloc(), nullptr);
}

TEST(MemPooler, BlockGivenBackLastIsHandedOutFirst) {
    MemPooler<SmallRecord> pool(4);
    std::vector<SmallRecord*> records = AllocAll(pool, 3);
    EXPECT_TRUE(pool.Free(records[0]));
    EXPECT_TRUE(pool.Free(records[2]));
    EXPECT_EQ(pool.Alloc(), records[2]);
    EXPECT_EQ(pool.Alloc(), records[0]);
    // The untouched rest of the list follows: block 3.
    EXPECT_EQ(Distance(records[2], pool.Alloc()), BLOCK_SIZE);
}

TEST(MemPooler, RecoversAfterExhaustion) {
    MemPooler<SmallRecord> pool(3);
    std::vector<SmallRecord*> records = AllocAll(pool, 3);
    ASSERT_EQ(pool.Alloc(), nullptr);
    EXPECT_TRUE(pool.Free(records[1]));
    EXPECT_EQ(pool.Alloc(), records[1]);
    EXPECT_EQ(pool.Alloc(), nullptr);
}

// Free checks only the count, so a pool with nothing handed out must refuse
// without writing the link word in front of the record it was given.
TEST(MemPooler, FreeWithNothingHandedOutIsRefusedAndChangesNothing) {
    MemPooler<SmallRecord> pool(3);
    struct {
        void* pLink;
        SmallRecord record;
    } stray;
    std::memset(&stray, 0x5a, sizeof(stray));
    EXPECT_FALSE(pool.Free(&stray.record));
    unsigned char expected[sizeof(stray)];
    std::memset(expected, 0x5a, sizeof(expected));
    EXPECT_EQ(std::memcmp(&stray, expected, sizeof(stray)), 0);

    // The list is intact: block 0 first, then the others in order, then nothing.
    SmallRecord* pFirst = pool.Alloc();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_NE(pFirst, &stray.record);
    EXPECT_EQ(Distance(pFirst, pool.Alloc()), BLOCK_SIZE);
    EXPECT_EQ(Distance(pFirst, pool.Alloc()), 2 * BLOCK_SIZE);
    EXPECT_EQ(pool.Alloc(), nullptr);
}

TEST(MemPooler, RecordKeepsItsContentAcrossReuse) {
    MemPooler<SmallRecord> pool(2);
    SmallRecord* pRecord = pool.Alloc();
    ASSERT_NE(pRecord, nullptr);
    std::memset(pRecord, 0xc3, sizeof(SmallRecord));
    pRecord->nValue = 4242;
    std::strcpy(pRecord->szText, "left here");
    ASSERT_TRUE(pool.Free(pRecord));

    SmallRecord* pAgain = pool.Alloc();
    ASSERT_EQ(pAgain, pRecord);
    EXPECT_EQ(pAgain->nValue, 4242);
    EXPECT_STREQ(pAgain->szText, "left here");
    EXPECT_EQ(static_cast<unsigned char>(pAgain->szText[11]), 0xc3);
}

TEST(MemPooler, EveryHandedOutRecordComesBackOnceThenFreeIsRefused) {
    const int nNumOfBlock = 6;
    for (int k : {1, 2, nNumOfBlock}) {
        SCOPED_TRACE(k);
        MemPooler<SmallRecord> pool(nNumOfBlock);
        std::vector<SmallRecord*> records = AllocAll(pool, k);
        for (SmallRecord* pRecord : records) EXPECT_TRUE(pool.Free(pRecord));
        EXPECT_FALSE(pool.Free(records[0]));
        // Nothing was lost or doubled: the pool still holds exactly its blocks.
        std::vector<SmallRecord*> again;
        while (SmallRecord* pRecord = pool.Alloc()) again.push_back(pRecord);
        EXPECT_EQ(again.size(), static_cast<size_t>(nNumOfBlock));
        EXPECT_EQ(std::set<SmallRecord*>(again.begin(), again.end()).size(),
                  static_cast<size_t>(nNumOfBlock));
    }
}

// A small pool shared by threads that each hold up to two records at a time,
// so it runs dry often. A record handed to two threads at once, or a block
// lost or doubled on the list, shows as a foreign mark or a wrong final count.
TEST(MemPooler, ThreadsSharingOnePoolNeverShareARecord) {
    const int nNumOfBlock = 6;
    const int nThreads = 4;
    const int nRounds = 20000;
    MemPooler<SmallRecord> pool(nNumOfBlock);
    std::atomic<int> nForeign(0);
    std::atomic<int> nFreeRefused(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < nRounds; ++i) {
                SmallRecord* pHeld[2] = {pool.Alloc(), pool.Alloc()};
                for (SmallRecord* pRecord : pHeld)
                    if (pRecord != nullptr) pRecord->nValue = t;
                std::this_thread::yield();
                for (SmallRecord* pRecord : pHeld) {
                    if (pRecord == nullptr) continue;
                    if (pRecord->nValue != t) ++nForeign;
                    if (!pool.Free(pRecord)) ++nFreeRefused;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(nForeign.load(), 0);
    EXPECT_EQ(nFreeRefused.load(), 0);
    std::set<SmallRecord*> left;
    while (SmallRecord* pRecord = pool.Alloc()) left.insert(pRecord);
    EXPECT_EQ(left.size(), static_cast<size_t>(nNumOfBlock));
}

TEST(MemPoolerDeathTest, BlockCountMustBePositive) {
    for (int nNumOfBlock : {0, -1}) {
        SCOPED_TRACE(nNumOfBlock);
        EXPECT_DEATH(MemPooler<SmallRecord> pool(nNumOfBlock), "nNumOfBlock>0");
    }
}

}  // namespace

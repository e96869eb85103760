// MemPooler against the global allocator, on the records the server pools.
// Each iteration takes one record and gives it back. The threaded runs share
// one pool (one lock), as the accept thread and the workers do.
#include <benchmark/benchmark.h>

#include "mempooler.h"
#include "networkcontroller.h"

namespace {

// As large as the server's biggest pool, so the region is as cold or warm
// as the real one; records are only touched by the pool's own link words.
const int POOL_BLOCKS = 6000;

template <typename T>
MemPooler<T>& SharedPool() {
    static MemPooler<T>* pPool = new MemPooler<T>(POOL_BLOCKS);  // pools live until exit
    return *pPool;
}

template <typename T>
void BM_PoolAllocFree(benchmark::State& state) {
    MemPooler<T>& pool = SharedPool<T>();
    for (auto _ : state) {
        T* pRecord = pool.Alloc();
        benchmark::DoNotOptimize(pRecord);
        if (pRecord == nullptr) {
            state.SkipWithError("pool ran dry");
            break;
        }
        pool.Free(pRecord);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename T>
void BM_NewDelete(benchmark::State& state) {
    for (auto _ : state) {
        T* pRecord = new T;
        benchmark::DoNotOptimize(pRecord);
        benchmark::ClobberMemory();
        delete pRecord;
    }
    state.SetItemsProcessed(state.iterations());
}

void Threads(benchmark::internal::Benchmark* pBenchmark) {
    pBenchmark->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
}

BENCHMARK_TEMPLATE(BM_PoolAllocFree, PerIoContext)->Apply(Threads);
BENCHMARK_TEMPLATE(BM_NewDelete, PerIoContext)->Apply(Threads);
BENCHMARK_TEMPLATE(BM_PoolAllocFree, PerSocketContext)->Apply(Threads);
BENCHMARK_TEMPLATE(BM_NewDelete, PerSocketContext)->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();

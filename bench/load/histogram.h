// Latency histogram: log-linear buckets (32 per power of two, about 3 % wide),
// so percentiles need no sample storage and per-thread copies merge by adding.
#pragma once

#include <array>
#include <cstdint>

namespace echoload {

class histogram {
public:
    void record(int64_t ns);
    void merge(const histogram& other);
    uint64_t count() const { return m_total; }
    // Upper edge of the bucket holding the q-quantile (0 < q <= 1); 0 when empty.
    int64_t quantile(double q) const;

private:
    static constexpr int kSubBits = 5;
    static constexpr int kBuckets = (64 - kSubBits + 1) << kSubBits;
    static int bucket_of(uint64_t v);
    static uint64_t upper_edge(int bucket);

    std::array<uint64_t, kBuckets> m_counts{};
    uint64_t m_total = 0;
};

}  // namespace echoload

/*
 * Counts each latency in a bucket and answers a quantile by adding counts from the low end until
 * the wanted rank is reached, so bucket_of and upper_edge must agree on the bucket bounds.
 */
#include "histogram.h"

namespace echoload {

// Values below 2^kSubBits have a bucket each; above, bucket = (exponent
// group, top kSubBits bits below the leading one).
int histogram::bucket_of(uint64_t v) {
    if (v < (1u << kSubBits)) return int(v);
    const int exponent = 63 - __builtin_clzll(v);
    const int shift = exponent - kSubBits;
    const int sub = int((v >> shift) & ((1u << kSubBits) - 1));
    // The +1 leaves group 0 to the exact small values: 100 has exponent 6, shift 1 and sub 18, so
    // bucket 82, whose upper edge is 101.
    return ((shift + 1) << kSubBits) + sub;
}

uint64_t histogram::upper_edge(int bucket) {
    if (bucket < (1 << kSubBits)) return uint64_t(bucket);
    const int shift = (bucket >> kSubBits) - 1;
    const uint64_t sub = uint64_t(bucket & ((1 << kSubBits) - 1));
    return (((uint64_t(1) << kSubBits) + sub + 1) << shift) - 1;
}

void histogram::record(int64_t ns) {
    ++m_counts[bucket_of(ns < 0 ? 0 : uint64_t(ns))];
    ++m_total;
}

void histogram::merge(const histogram& other) {
    for (int i = 0; i < kBuckets; ++i) m_counts[i] += other.m_counts[i];
    m_total += other.m_total;
}

int64_t histogram::quantile(double q) const {
    if (m_total == 0) return 0;
    uint64_t rank = uint64_t(q * double(m_total) + 0.5);
    // Rank 0 would match the first bucket even when it is empty.
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += m_counts[i];
        if (seen >= rank) return int64_t(upper_edge(i));
    }
    return int64_t(upper_edge(kBuckets - 1));
}

}  // namespace echoload

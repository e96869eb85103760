// The status page's traffic history: per-second rates from successive
// totals, 64-bit throughout, at most five minutes of samples, oldest first.
#include "user32/traffic_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using pal::net::traffic::totals;
using pal::user32::traffic_history;

totals Totals(std::uint64_t qwReceived, std::uint64_t qwSent, std::int64_t nConnections) {
    totals t;
    t.qwReceivedBytes = qwReceived;
    t.qwSentBytes = qwSent;
    t.nConnections = nConnections;
    return t;
}

TEST(TrafficHistory, RatesAreTheDifferenceOverTheSecondsBetweenSamples) {
    // This is 256 below 2^32, so adding 1000 carries the total past 32 bits; a truncated counter
    // would break the expected rate of 1000.
    constexpr std::uint64_t kPast32Bits = 0xffffff00ull;
    traffic_history history;
    // The first sample is only a baseline, so it yields no entry.
    history.add(Totals(kPast32Bits, 0, 0), 100);
    EXPECT_EQ(history.json(),
              R"({"time":[],"received_bytes_per_second":[],"sent_bytes_per_second":[],"connections":[]})");
    history.add(Totals(kPast32Bits + 1000, 500, 3), 101);
    // Received is (5000 - 1000) / 2 = 2000 per second, while the connection count is reported as
    // given, not as a difference.
    history.add(Totals(kPast32Bits + 5000, 500, 2), 103);  // a late sample: two seconds
    EXPECT_EQ(history.json(),
              R"({"time":[101,103],"received_bytes_per_second":[1000,2000],)"
              R"("sent_bytes_per_second":[500,0],"connections":[3,2]})");
}

TEST(TrafficHistory, KeepsTheNewestFiveMinutes) {
    traffic_history history;
    // The 311 totals give 310 rates, timed 1001 to 1310; keeping the newest 300 makes 1011 the
    // oldest.
    for (int i = 0; i <= 310; ++i) history.add(Totals(i, i, i), 1000 + i);
    const std::string json = history.json();
    const std::string times = json.substr(0, json.find(']'));
    EXPECT_EQ(times.rfind("{\"time\":[1011,", 0), 0u) << times;
    EXPECT_EQ(times.substr(times.size() - 5), ",1310") << times;
    // Cutting at the first bracket leaves only the time array, where 300 entries have 299 commas.
    EXPECT_EQ(std::count(times.begin(), times.end(), ','), 299);
}

}  // namespace

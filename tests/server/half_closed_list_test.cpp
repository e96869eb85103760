// The list of half-closed clients with the clock passed in: which client a
// sweep at a given tick closes, and which caller sweeps. Plain links, no
// socket and no server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halfclosedlist.h"

namespace {

const DWORD WAIT_MS = HalfClosedList::ECHO_WAIT_MS;

// Clients listed at the given ticks, in order; some taken off again; then the
// ones a sweep at dwNow closes, oldest first.
struct Case {
    const char* name;
    std::vector<DWORD> listedAt;
    std::vector<int> removed;  // indices into listedAt
    DWORD dwNow;
    std::vector<int> closed;  // indices, in the order the sweep closes them
};

const Case kCases[] = {
    {"nobody listed", {}, {}, 10 * WAIT_MS, {}},
    {"a client just short of its wait stays", {100}, {}, 100 + WAIT_MS - 1, {}},
    {"a client that waited its time goes", {100}, {}, 100 + WAIT_MS, {0}},
    {"only the ones that waited go, oldest first", {100, 200, 300}, {}, 200 + WAIT_MS, {0, 1}},
    {"a client taken off is not closed", {100, 200}, {0}, 300 + WAIT_MS, {1}},
    {"taking off the middle keeps the rest in order", {100, 200, 300}, {1}, 300 + WAIT_MS, {0, 2}},
    {"taking off the last keeps the rest", {100, 200, 300}, {2}, 300 + WAIT_MS, {0, 1}},
    // A client another worker listed just after the sweeper read the clock.
    {"a tick later than the sweep's has not waited", {1000}, {}, 999, {}},
    {"the tick count wraps between listing and sweep",
     {0xFFFFFF00u},
     {},
     0xFFFFFF00u + WAIT_MS,
     {0}},
};

TEST(HalfClosedList, SweepClosesTheClientsThatWaitedTheirTime) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<HalfClosedLink> clients(c.listedAt.size());
        HalfClosedList list;
        for (size_t i = 0; i < clients.size(); ++i) {
            HalfClosedList::Clear(&clients[i]);
            list.Add(&clients[i], c.listedAt[i]);
        }
        for (int i : c.removed) list.Remove(&clients[i]);
        std::vector<int> closed;
        while (HalfClosedLink* p = list.OldestStale(c.dwNow)) {
            ASSERT_LT(closed.size(), clients.size()) << "the sweep does not end";
            closed.push_back(static_cast<int>(p - clients.data()));
            list.Remove(p);  // as closing the client does
        }
        EXPECT_EQ(closed, c.closed);
        EXPECT_EQ(list.IsEmpty(), closed.size() + c.removed.size() == clients.size());
    }
}

TEST(HalfClosedList, RemovingAClientNotListedChangesNothing) {
    HalfClosedLink listed, never;
    HalfClosedList list;
    HalfClosedList::Clear(&listed);
    HalfClosedList::Clear(&never);
    list.Add(&listed, 5);
    list.Remove(&never);
    list.Remove(&listed);
    list.Remove(&listed);  // a second close
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.OldestStale(5 + WAIT_MS), nullptr);
}

// Every worker asks after each packet; one of them sweeps, at most once per
// check period.
TEST(HalfClosedList, OneSweepPerCheckPeriod) {
    const DWORD CHECK_MS = HalfClosedList::CHECK_MS;
    HalfClosedList list;
    const DWORD dwStart = 50000;
    EXPECT_TRUE(list.ClaimSweep(dwStart));
    EXPECT_FALSE(list.ClaimSweep(dwStart));
    EXPECT_FALSE(list.ClaimSweep(dwStart + CHECK_MS - 1));
    EXPECT_TRUE(list.ClaimSweep(dwStart + CHECK_MS));
    EXPECT_FALSE(list.ClaimSweep(dwStart + CHECK_MS));
}

}  // namespace

// POSIX side. The fault table behind pal::fault::injected, read once from
// IOCP_ECHO_FAULTS before main.
#include "fault.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "check.h"

namespace pal::fault {
namespace {

// Makes chosen calls fail or pause. During static initialization the loader parses the environment
// list into g_rules and sets a bit in g_nArmed; later checks find the rule by name and count its
// calls. A hold works apart from the rules: arm_hold names a call, that call sleeps in
// hold_when_armed, and wait_held and release_hold meet it through g_hold's lock and condition
// variable.
struct rule {
    char szName[48];
    unsigned nFirst, nLast;
    DWORD dwCode;
    std::atomic<unsigned> nCalls{0};
};

constexpr int kMaxRules = 16;
rule g_rules[kMaxRules];
int g_nRules = 0;

// One NAME:FIRST[-LAST]:CODE; a malformed entry stops the program, so a test
// never runs believing a fault is armed when it is not.
void parse_rule(const char* pszText, std::size_t nLength) {
    PAL_CHECK(g_nRules < kMaxRules);
    rule& r = g_rules[g_nRules];
    char szEntry[96];
    PAL_CHECK(nLength < sizeof szEntry);
    std::memcpy(szEntry, pszText, nLength);
    szEntry[nLength] = '\0';
    int nNameEnd = 0;
    unsigned nFirst = 0, nLast = 0, nCode = 0;
    // Neither the skipped name nor %n counts in sscanf's result, so 3 means all three numbers were
    // read. "WSARecv:2:10055" stops at the missing '-' with 1, and the second form then reads 2
    // and 10055, with nNameEnd 7. The width of 47 leaves room for szName's terminator.
    if (std::sscanf(szEntry, "%*47[^:]%n:%u-%u:%u", &nNameEnd, &nFirst, &nLast, &nCode) == 3) {
    } else if (std::sscanf(szEntry, "%*47[^:]%n:%u:%u", &nNameEnd, &nFirst, &nCode) == 2) {
        nLast = nFirst;
    } else {
        PAL_CHECK(!"IOCP_ECHO_FAULTS entries are NAME:FIRST[-LAST]:CODE");
    }
    PAL_CHECK(nNameEnd > 0 && nFirst >= 1 && nLast >= nFirst && nCode != 0);
    std::memcpy(r.szName, szEntry, nNameEnd);
    r.szName[nNameEnd] = '\0';
    r.nFirst = nFirst;
    r.nLast = nLast;
    r.dwCode = nCode;
    ++g_nRules;
}

}  // namespace

std::atomic<unsigned> g_nArmed{0};

namespace {

struct loader {
    loader() {
        const char* pszList = std::getenv("IOCP_ECHO_FAULTS");
        if (pszList == nullptr || *pszList == '\0') return;
        for (const char* p = pszList; *p != '\0';) {
            std::size_t n = std::strcspn(p, ",");
            if (n > 0) parse_rule(p, n);
            p += n + (p[n] == ',' ? 1 : 0);
        }
        if (g_nRules > 0) g_nArmed.fetch_or(kRules, std::memory_order_relaxed);
    }
} g_loader;

}  // namespace

DWORD injected_when_armed(const char* pszName) {
    for (int i = 0; i < g_nRules; ++i) {
        rule& r = g_rules[i];
        if (std::strcmp(r.szName, pszName) != 0) continue;
        // fetch_add gives the count before this call, hence the + 1. With "WSARecv:2:10055" the
        // first call gets 0, the second 10055, the third 0 again.
        unsigned nCall = r.nCalls.fetch_add(1, std::memory_order_relaxed) + 1;
        return nCall >= r.nFirst && nCall <= r.nLast ? r.dwCode : 0;
    }
    return 0;
}

namespace {

// The one hold; its lock is a leaf.
struct hold {
    std::mutex lock;
    std::condition_variable changed;
    std::string name;
    bool bHeld = false;
    bool bReleased = false;
} g_hold;

constexpr auto kLongestHold = std::chrono::seconds(10);

}  // namespace

void arm_hold(const char* pszName) {
    std::lock_guard<std::mutex> lock(g_hold.lock);
    g_hold.name = pszName;
    // Flags left from an earlier hold would make wait_held succeed early and the next held call
    // return at once.
    g_hold.bHeld = false;
    g_hold.bReleased = false;
    g_nArmed.fetch_or(kHold, std::memory_order_relaxed);
}

void hold_when_armed(const char* pszName) {
    std::unique_lock<std::mutex> lock(g_hold.lock);
    // Checked again under the lock, since another thread may have taken the hold after the
    // caller's load. Clearing kHold below lets just one call take it.
    if ((g_nArmed.load(std::memory_order_relaxed) & kHold) == 0 || g_hold.name != pszName) return;
    g_nArmed.fetch_and(~kHold, std::memory_order_relaxed);
    g_hold.bHeld = true;
    g_hold.changed.notify_all();
    g_hold.changed.wait_for(lock, kLongestHold, [] { return g_hold.bReleased; });
}

DWORD injected_or_held_when_armed(const char* pszName) {
    // A call that fails by a rule returns before the hold point, so the hold stays armed for a
    // later call.
    if (DWORD dwFault = injected(pszName)) return dwFault;
    if ((g_nArmed.load(std::memory_order_relaxed) & kHold) != 0) hold_when_armed(pszName);
    return 0;
}

bool wait_held(DWORD dwMilliseconds) {
    std::unique_lock<std::mutex> lock(g_hold.lock);
    return g_hold.changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds),
                                   [] { return g_hold.bHeld; });
}

void release_hold() {
    std::lock_guard<std::mutex> lock(g_hold.lock);
    g_hold.bReleased = true;
    g_hold.changed.notify_all();
}

}  // namespace pal::fault

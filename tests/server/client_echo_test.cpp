// The echo's transitions, one table of event sequences: what each event tells
// the caller to do, with no socket and no server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clientecho.h"
#include "wait.h"

namespace {

enum Event { RECV, SEND_DONE, PEER_DONE };

struct Expected {
    Event event;
    DWORD dwBytes;  // RECV: the block's size; SEND_DONE: the parked size wanted
    EchoStep step;
};

struct Case {
    const char* name;
    std::vector<Expected> events;
};

const Case kCases[] = {
    {"block echoed at once when the send record is free",
     {{RECV, 3, ECHO_SEND_BLOCK}, {SEND_DONE, 0, ECHO_WAIT}}},
    {"echo after echo: the send record is free again each time",
     {{RECV, 3, ECHO_SEND_BLOCK},
      {SEND_DONE, 0, ECHO_WAIT},
      {RECV, 4096, ECHO_SEND_BLOCK},
      {SEND_DONE, 0, ECHO_WAIT}}},
    {"block during a send is parked and echoed by its completion, with its size",
     {{RECV, 5, ECHO_SEND_BLOCK},
      {RECV, 7, ECHO_PARK_BLOCK},
      {SEND_DONE, 7, ECHO_SEND_BLOCK},
      {SEND_DONE, 0, ECHO_WAIT}}},
    {"the receive's completion may be handled before the send's that freed it",
     {{RECV, 5, ECHO_SEND_BLOCK},
      {RECV, 6, ECHO_PARK_BLOCK},
      {SEND_DONE, 6, ECHO_SEND_BLOCK},
      {RECV, 9, ECHO_PARK_BLOCK},
      {SEND_DONE, 9, ECHO_SEND_BLOCK},
      {SEND_DONE, 0, ECHO_WAIT}}},
    {"end of stream with nothing out closes at once", {{PEER_DONE, 0, ECHO_CLOSE_GRACEFULLY}}},
    {"end of stream after the last echo completed closes at once",
     {{RECV, 3, ECHO_SEND_BLOCK},
      {SEND_DONE, 0, ECHO_WAIT},
      {PEER_DONE, 0, ECHO_CLOSE_GRACEFULLY}}},
    {"end of stream during the last send waits for it, then closes",
     {{RECV, 3, ECHO_SEND_BLOCK},
      {PEER_DONE, 0, ECHO_WAIT_HALF_CLOSED},
      {SEND_DONE, 0, ECHO_CLOSE_GRACEFULLY}}},
    {"a parked block is echoed before the end of stream that follows it closes",
     {{RECV, 3, ECHO_SEND_BLOCK},
      {RECV, 8, ECHO_PARK_BLOCK},
      {SEND_DONE, 8, ECHO_SEND_BLOCK},
      {PEER_DONE, 0, ECHO_WAIT_HALF_CLOSED},
      {SEND_DONE, 0, ECHO_CLOSE_GRACEFULLY}}},
};

const char* Name(EchoStep step) {
    switch (step) {
        case ECHO_SEND_BLOCK:
            return "send block";
        case ECHO_PARK_BLOCK:
            return "park block";
        case ECHO_WAIT:
            return "wait";
        case ECHO_WAIT_HALF_CLOSED:
            return "wait half-closed";
        case ECHO_CLOSE_GRACEFULLY:
            return "close gracefully";
    }
    return "?";
}

TEST(ClientEcho, EachEventSaysWhatToDo) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ClientEcho echo;
        echo.Reset();
        for (size_t i = 0; i < c.events.size(); ++i) {
            SCOPED_TRACE("event " + std::to_string(i));
            const Expected& e = c.events[i];
            DWORD dwParked = 0xdead;
            EchoStep step = e.event == RECV        ? echo.BlockReceived(e.dwBytes)
                            : e.event == SEND_DONE ? echo.SendCompleted(&dwParked)
                                                   : echo.PeerFinished();
            EXPECT_STREQ(Name(step), Name(e.step));
            if (e.event == SEND_DONE && e.step == ECHO_SEND_BLOCK) {
                EXPECT_EQ(dwParked, e.dwBytes);
            }
        }
    }
}

// A record comes from the pool as the last client left it.
TEST(ClientEcho, ResetForgetsTheLastClient) {
    ClientEcho echo;
    echo.Reset();
    echo.BlockReceived(3);
    echo.BlockReceived(4);
    echo.PeerFinished();
    echo.Reset();
    EXPECT_EQ(echo.BlockReceived(5), ECHO_SEND_BLOCK);
    EXPECT_EQ(echo.PeerFinished(), ECHO_WAIT_HALF_CLOSED);
}

// A send's completion and the next receive's run on two workers at once:
// every block is echoed once, none twice, and the send record is never
// claimed by both. A lost update stalls the two threads instead: the bound
// ends them and the counts show it.
TEST(ClientEcho, ConcurrentReceiveAndSendCompletionsEchoEveryBlockOnce) {
    const int kBlocks = 20000;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitBoundMs());
    auto expired = [&] { return std::chrono::steady_clock::now() >= deadline; };
    ClientEcho echo;
    echo.Reset();
    std::atomic<int> nSendsOut(0);
    std::atomic<int> nEchoed(0);
    std::atomic<int> nOverlaps(0);
    // One echo send out at a time; the receiver posts a new block as soon
    // as the last one is echoed or parked, as the server's next receive does.
    std::atomic<int> nPending(0);  // blocks received and not yet echoed
    auto claimSend = [&] {
        if (nSendsOut.fetch_add(1) != 0) ++nOverlaps;
        ++nEchoed;
    };
    std::thread sender([&] {
        while ((nEchoed.load() < kBlocks || nSendsOut.load() != 0) && !expired()) {
            if (nSendsOut.load() == 0) {
                std::this_thread::yield();
                continue;
            }
            DWORD dwParked = 0;
            nSendsOut.fetch_sub(1);
            if (echo.SendCompleted(&dwParked) == ECHO_SEND_BLOCK) {
                --nPending;
                claimSend();
            }
        }
    });
    for (int i = 0; i < kBlocks && !expired(); ++i) {
        while (nPending.load() != 0 && !expired()) std::this_thread::yield();  // one receive out
        ++nPending;
        if (echo.BlockReceived(1) == ECHO_SEND_BLOCK) {
            --nPending;
            claimSend();
        }
    }
    sender.join();
    EXPECT_EQ(nEchoed.load(), kBlocks);
    EXPECT_EQ(nOverlaps.load(), 0);
    EXPECT_EQ(echo.PeerFinished(), ECHO_CLOSE_GRACEFULLY);
}

}  // namespace

/*
 * Runs one round at the server's limit, with HoldAtLimit in charge: it connects the held clients,
 * confirms their number on the status page, tries the extra connections, echoes on each held
 * client and releases them. Problems are added to Faults and do not throw or exit, so one round
 * can report several.
 */
#include "capacity.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pattern.h"
#include "status_page.h"
#include "tcp_client.h"

namespace soak {
namespace {

using e2e::Millis;
using e2e::PeerEvent;
using e2e::Scaled;
using e2e::TcpClient;

using Clients = std::vector<std::unique_ptr<TcpClient>>;

const char kAllocationError[] = "Socket Context Allocation Error\n";
constexpr int kServerLimit = 3000;  // the size of the server's client pool

// Stops at the first failed connection, so the result can be shorter than count; callers go by its
// size.
Clients Connect(int count, Faults& faults, const char* what) {
    Clients clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<TcpClient>();
        if (!client->Connected()) {
            faults.Add(std::string(what) + " " + std::to_string(i) + ": connect failed");
            break;
        }
        clients.push_back(std::move(client));
    }
    return clients;
}

// Every connection beyond the limit is accepted, logged and closed at once.
void ExpectRefused(e2e::ServerProcess& server, int extra, Faults& faults) {
    // The log keeps the errors of earlier rounds, so only those beyond this count belong to the
    // connections made below.
    const std::size_t before = server.Log().Count(kAllocationError);
    Clients extras = Connect(extra, faults, "connection beyond the limit");
    for (std::size_t i = 0; i < extras.size(); ++i) {
        const PeerEvent event = extras[i]->WaitEvent(Scaled(Millis(10000)));
        // Either way of closing counts as refused; still being open after the wait, or receiving
        // data, is a fault.
        if (event != PeerEvent::kEof && event != PeerEvent::kReset)
            faults.Add("connection " + std::to_string(i) + " beyond the limit: " + ToString(event));
    }
    // Waits for as many errors as connections were really made; a failed connect is already
    // recorded by Connect.
    if (!server.Log().WaitFor(kAllocationError, Scaled(Millis(10000)), before + extras.size()))
        faults.Add(
            "the log shows " + std::to_string(server.Log().Count(kAllocationError) - before) +
            " allocation errors for " + std::to_string(extras.size()) + " refused connections");
}

// A short echo on every held client, checked byte for byte.
int EchoOnEach(Clients& clients, std::uint64_t seed, Faults& faults) {
    int served = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        // The remainder is 0 to 63, so the length is 1 to 64 and the echo is never empty.
        std::string data(1 + Mix(seed + i) % 64, '\0');
        FillPattern(seed + i, 0, data.data(), data.size());
        if (clients[i]->Echo(data) == data)
            ++served;
        else
            faults.Add("held client " + std::to_string(i) + " was not served");
    }
    return served;
}

// Releases the clients in the three ways a client leaves.
void Release(Clients& clients) {
    // Client 0 resets, client 1 ends its sending side before closing, client 2 just closes, client
    // 3 resets again, and so on.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i % 3 == 0) clients[i]->Reset();
        if (i % 3 == 1) clients[i]->ShutdownWrite();
        clients[i]->Close();
    }
    clients.clear();
}

}  // namespace

bool ExpectConnectionCount(e2e::ServerProcess& server, long count, Faults& faults,
                           const char* when) {
    std::string shown;
    if (e2e::WaitForConnectionCount(server.StatusPort(), count, Scaled(Millis(30000)), &shown))
        return true;
    faults.Add(std::string(when) + ": control 1005 shows " + shown + ", expected " +
               std::to_string(count));
    return false;
}

int HoldAtLimit(e2e::ServerProcess& server, const CapacityRun& run, Faults& faults) {
    Clients held = Connect(run.hold, faults, "held client");
    int served = 0;
    // After an incomplete fill the checks would mean nothing: they are skipped and served stays 0,
    // but the release below still runs.
    if (int(held.size()) == run.hold &&
        ExpectConnectionCount(server, run.hold, faults, "at the limit")) {
        // Below the limit the extra connections would simply be served.
        if (run.hold == kServerLimit) ExpectRefused(server, run.extra, faults);
        std::this_thread::sleep_for(Millis(long(run.holdSeconds * 1000)));
        served = EchoOnEach(held, run.seed, faults);
        ExpectConnectionCount(server, run.hold, faults, "after the refused connections");
    }
    Release(held);
    ExpectConnectionCount(server, 0, faults, "after releasing the held clients");
    return served;
}

}  // namespace soak

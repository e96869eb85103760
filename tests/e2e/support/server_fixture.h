// GoogleTest fixture that owns one run of the program. On failure it prints
// the program's console, standard error and log tail; the run itself is
// killed in TearDown if the test left it running.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server_process.h"
#include "wait.h"

namespace e2e {

inline const std::string kBanner =
    "Server Control Commmander\n-------------------------\n Command: start, shutdown\n";

// The log of a start-up that succeeded, message by message.
inline const std::string kStartupLog =
    "\nSocket Initiation Success\nIOCP Initiation Success\nMemory Pool Create Success\n"
    "Accept Process Start\n";

inline Millis StartupTimeout() { return Scaled(Millis(10000)); }
inline Millis ExitTimeout() { return Scaled(Millis(15000)); }
inline Millis CountTimeout() { return Scaled(Millis(10000)); }

inline ServerOptions NoStatusPage() {
    ServerOptions options;
    options.statusPage = false;
    return options;
}

bool EndsWith(const std::string& text, const std::string& suffix);

class TcpClient;
// Closes the client and waits until the server has handled its leaving (its
// last message logged), so a shutdown that follows is the log's last word.
void CloseAndWait(TcpClient& client, ServerProcess& server);
// A new client is echoed and leaves; the server has handled its leaving when
// this returns.
void ExpectEchoes(ServerProcess& server, const std::string& payload);

class ServerTest : public ::testing::Test {
protected:
    void TearDown() override;

    ServerProcess& Launch(const ServerOptions& options = {});
    ServerProcess& Server() { return *m_server; }

    // "start" and a wait for the accept loop.
    void StartServing();
    // "shutdown", then exit code 0 and "Server Close!\n" last in the log.
    void ShutdownCleanly();
    // Waits for the program to end by itself and checks the same.
    void ExpectCleanExit();

    void ExpectConnectionCount(long count);

private:
    std::unique_ptr<ServerProcess> m_server;
};

// A run with the default options, serving from the start of each test.
class ServingTest : public ServerTest {
protected:
    void SetUp() override {
        Launch();
        StartServing();
    }
};

}  // namespace e2e

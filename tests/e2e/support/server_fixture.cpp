/*
 * Drives one server run through a test: Launch, then StartServing, then ShutdownCleanly or
 * ExpectCleanExit. The steps synchronise on messages in the server's log rather than on fixed
 * sleeps.
 */
#include "server_fixture.h"

#include "status_page.h"
#include "tcp_client.h"

namespace e2e {

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void CloseAndWait(TcpClient& client, ServerProcess& server) {
    // Counted before the close, so that earlier departures don't satisfy the wait: after two of
    // them it waits for a third message.
    const std::size_t nClosed = server.Log().Count("dwBytestransferred==0\n");
    client.Close();
    EXPECT_TRUE(server.Log().WaitFor("dwBytestransferred==0\n", StartupTimeout(), nClosed + 1));
}

void ExpectEchoes(ServerProcess& server, const std::string& payload) {
    TcpClient client;
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Echo(payload), payload);
    CloseAndWait(client, server);
}

void ServerTest::TearDown() {
    // Must come before the reset, which destroys the process object and normally deletes its log.
    if (m_server && HasFailure()) std::cerr << m_server->Diagnostics() << "\n";
    m_server.reset();
}

ServerProcess& ServerTest::Launch(const ServerOptions& options) {
    // Results are meaningless if another program answers on the port.
    if (TcpClient(kEchoPort, 0, Scaled(Millis(1000))).Connected())
        ADD_FAILURE() << "port 15000 is already served by another process; results are void";
    // An earlier run still held here is destroyed only after the new one is constructed, so end it
    // before launching again.
    m_server = std::make_unique<ServerProcess>(options);
    return *m_server;
}

void ServerTest::StartServing() {
    ASSERT_TRUE(m_server->Send("start\n"));
    ASSERT_TRUE(m_server->Log().WaitFor("Accept Process Start\n", StartupTimeout()))
        << "the accept loop did not start";
}

void ServerTest::ShutdownCleanly() {
    ASSERT_TRUE(m_server->Send("shutdown\n"));
    ExpectCleanExit();
}

void ServerTest::ExpectCleanExit() {
    const auto status = m_server->WaitExit(ExitTimeout());
    // Fails both on a timeout, where status is empty, and on death by signal, where code is.
    ASSERT_TRUE(status && status->code) << Describe(status);
    EXPECT_EQ(*status->code, 0);
    EXPECT_TRUE(EndsWith(m_server->Log().Read(), "Server Close!\n"));
}

void ServerTest::ExpectConnectionCount(long count) {
    std::string shown;
    EXPECT_TRUE(WaitForConnectionCount(m_server->StatusPort(), count, CountTimeout(), &shown))
        << "control 1005 shows " << shown << ", expected " << count;
}

}  // namespace e2e

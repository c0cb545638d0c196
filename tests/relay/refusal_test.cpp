// Clients the relay turns away itself: streams that are not SMTP (a web
// page's request to the relay's port), and every client while the security
// setting did not read. Nothing of theirs reaches the server.

#include "tests/relay/relay_fixture.h"
#include "tests/support/tcp_tap.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace relaytest;

namespace {

struct TRefusalCase {
    const char* Name;
    std::string Sent;  // what the client sends after the greeting
    std::string Reply; // the start of the relay's line
    std::string Word;  // named in the log
    std::string ToServer; // what the server gets
};

const std::string Smuggled = "MAIL FROM:<me@example.org>\r\nRCPT TO:<you@example.org>\r\nDATA\r\n"
                             "Subject: from a web page\r\n\r\nhello\r\n.\r\nQUIT\r\n";

} // namespace

TEST_F(RelayFixture, StreamsThatAreNotSmtpAreRefusedWithNothingForTheServer)
{
    const TRefusalCase cases[] = {
        {"Post", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 120\r\n\r\n" + Smuggled, "554 5.7.0 ", "POST",
         "QUIT\r\n"},
        {"Get", "GET /index.html HTTP/1.0\r\n\r\n", "554 5.7.0 ", "GET", "QUIT\r\n"},
        {"Connect", "CONNECT 127.0.0.1:25 HTTP/1.1\r\n\r\n" + Smuggled, "554 5.7.0 ", "CONNECT", "QUIT\r\n"},
        {"AnyVerbWithAnHttpVersion", "BREW /pot HTTP/1.1\r\n" + Smuggled, "554 5.7.0 ", "BREW", "QUIT\r\n"},
        {"HeaderLineFirst", "Host: 127.0.0.1\r\n" + Smuggled, "221 2.7.0 ", "Host:", "QUIT\r\n"},
        {"HeaderLineAfterEhlo", "EHLO me\r\nUser-Agent: x\r\n" + Smuggled, "221 2.7.0 ", "User-Agent:",
         "EHLO me\r\nQUIT\r\n"},
    };
    for (const TRefusalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Log.clear();
        testsupport::TcpTap tap(Server.Port());
        Relay.GatewayPort = tap.Port();
        {
            Client client(Port());
            ASSERT_TRUE(client.WaitForReply("220 "));
            ASSERT_TRUE(client.Send(c.Sent));
            ASSERT_TRUE(client.WaitForEnd(5s)) << client.Replies;
            const std::size_t own = client.Replies.find(c.Reply);
            ASSERT_NE(own, std::string::npos) << client.Replies;
            EXPECT_EQ(client.Replies.find("\r\n", own), client.Replies.size() - 2) << "the last line: " << client.Replies;
        }
        ASSERT_TRUE(RunLoopUntil([&] { return Relay.Hook.ActiveConnections() == 0; }, 5s));
        ASSERT_TRUE(RunLoopUntil([&] { return !tap.ToServer().empty() && tap.ToServer()[0].size() >= c.ToServer.size(); }));
        RunLoopFor(50ms);
        EXPECT_EQ(tap.ToServer()[0], c.ToServer);
        int named = 0;
        for (const auto& line : Log)
            named += line.find("does not speak SMTP") != std::string::npos && line.find("\"" + c.Word + "\"") != std::string::npos;
        EXPECT_EQ(named, 1);
        EXPECT_TRUE(Errors.Shown.empty());
    }
}

TEST_F(RelayFixture, ColonsInSmtpCommandsAreNoHeaderLines)
{
    Client client(Port());
    ASSERT_TRUE(client.WaitForReply("220 "));
    ASSERT_TRUE(client.Say("EHLO [IPv6:::1]\r\n", "250 "));
    ASSERT_TRUE(client.Say("MAIL FROM:<a@b>\r\n", "250 "));
    ASSERT_TRUE(client.Say("RCPT TO:<c@d>\r\n", "250 "));
    ASSERT_TRUE(client.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(client.Say("Subject: s\r\n\r\n.\r\n", "250 "));
    ASSERT_TRUE(client.Say("Host: after the first MAIL is no matter\r\n", "250 "));
    ASSERT_TRUE(client.Say("QUIT\r\n", "221 "));
}

TEST_F(RelayFixture, AnUnreadableSecuritySettingRelaysNothing)
{
    testsupport::TcpTap tap(Server.Port());
    Relay.GatewayPort = tap.Port();
    Live.FSMTPSecurity = TSmtpSecurity::Invalid;
    for (int i = 0; i < 2; ++i) {
        Client client(Port());
        ASSERT_TRUE(client.Send("EHLO me\r\nAUTH PLAIN c2VjcmV0\r\n"));
        ASSERT_TRUE(client.WaitForEnd(5s));
        EXPECT_EQ(client.Replies,
                  "421 4.7.0 the security setting is not understood: fix SMTPSecurity in Settings\r\n");
    }
    ASSERT_TRUE(RunLoopUntil([&] { return Relay.Hook.ActiveConnections() == 0; }, 5s));
    RunLoopFor(50ms);
    EXPECT_EQ(tap.Connections(), 0) << "nothing connects to the server";
    EXPECT_EQ(LogCount("Not relaying: the security setting is not understood. Fix SMTPSecurity in Settings."), 2);

    // Fixed: the next client is served.
    Live.FSMTPSecurity = TSmtpSecurity::None;
    Client fixed(Port());
    EXPECT_TRUE(fixed.WaitForReply("220 "));
}

// Clients beyond what the descriptor limit leaves room for are told to come
// back; the next one after a close is served.
TEST_F(RelayFixture, ClientsBeyondTheDescriptorsAreToldToComeBack)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Room for one client.
    Relay.DescriptorReserve = static_cast<long>(limit.rlim_cur) - DescriptorsPerClient;
    ASSERT_EQ(Relay.ClientCapacity(), 1);
    auto first = std::make_unique<Client>(Port());
    ASSERT_TRUE(first->WaitForReply("220 "));
    for (int i = 0; i < 2; ++i) {
        Client over(Port());
        ASSERT_TRUE(over.WaitForEnd(5s));
        EXPECT_EQ(over.Replies, "421 4.3.2 too many connections, try again later\r\n");
    }
    int told = 0;
    for (const auto& line : Log)
        told += line.rfind("Too many connections", 0) == 0;
    EXPECT_EQ(told, 1) << "one line for a run of them";
    first.reset();
    ASSERT_TRUE(RunLoopUntil([&] { return Relay.Hook.ActiveConnections() == 0; }, 5s));
    Client next(Port());
    EXPECT_TRUE(next.WaitForReply("220 "));
    EXPECT_EQ(Server.SessionCount(), 2) << "no server connection for those turned away";
}

// A flood of clients beyond the limit does not use up the descriptors: each
// one turned away holds one until it has had its line, so the rest wait in
// the listen queue and are taken a few at a time, and every one of them is
// told all the same.
TEST_F(RelayFixture, AFloodBeyondTheDescriptorsWaitsInTheListenQueue)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    Relay.DescriptorReserve = static_cast<long>(limit.rlim_cur) - DescriptorsPerClient;
    Relay.Timeouts.LingerMs = 100;
    Client first(Port());
    ASSERT_TRUE(first.WaitForReply("220 "));
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 30; ++i)
        flood.push_back(std::make_unique<Client>(Port()));
    int most = 0;
    const bool allTold = RunLoopUntil(
        [&] {
            most = std::max(most, Relay.Hook.ActiveConnections());
            bool all = true;
            for (auto& c : flood)
                all = !ReadAvailable(c->Fd, c->Replies) && all;
            return all;
        },
        20s);
    EXPECT_TRUE(allTold);
    for (auto& c : flood)
        EXPECT_EQ(c->Replies, "421 4.3.2 too many connections, try again later\r\n");
    EXPECT_LE(most, 4) << "connections held at once";
}

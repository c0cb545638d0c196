// The relay between real loopback clients and a scripted SMTP server.

#include "platform/errors.h"
#include "relay/relay.h"
#include "tests/relay/smtp_test_server.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The client side of one connection to the relay.
struct Client {
    explicit Client(int Port, int BufferBytes = 0) : Fd(ConnectLoopback(Port, BufferBytes)) {}
    ~Client() { CloseFd(Fd); }

    // Waits until the replies received so far hold Text (Times times).
    bool WaitForReply(const std::string& Text, int Times = 1)
    {
        return RunLoopUntil([&] {
            ReadAvailable(Fd, Replies);
            int found = 0;
            for (std::size_t at = Replies.find(Text); at != std::string::npos; at = Replies.find(Text, at + 1))
                ++found;
            return found >= Times;
        });
    }
    bool Send(const std::string& Text)
    {
        Sent += Text;
        return WriteAll(Fd, Text);
    }
    // Sends a command and waits for the reply that starts with Code.
    bool Say(const std::string& Command, const std::string& Code)
    {
        const std::size_t before = Replies.size();
        if (!Send(Command))
            return false;
        return RunLoopUntil([&] {
            ReadAvailable(Fd, Replies);
            return Replies.find(Code, before) != std::string::npos;
        });
    }

    // Sends as much of Body (from Written on) as the kernel takes now;
    // returns false once it refuses more, or when all of it went.
    bool SendSomeOf(const std::string& Body, std::size_t& Written)
    {
        const ssize_t n = ::send(Fd, Body.data() + Written, std::min<std::size_t>(Body.size() - Written, 65536),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            Written += static_cast<std::size_t>(n);
        return n > 0 && Written < Body.size();
    }
    // Writes Body until the kernel refuses more; fails if it all fitted.
    bool FillUntilRefused(const std::string& Body, std::size_t& Written)
    {
        return RunLoopUntil([&] { return !SendSomeOf(Body, Written); }) && Written < Body.size();
    }

    int Fd;
    std::string Sent;
    std::string Replies;
};

struct ErrorRecorder {
    ErrorRecorder()
    {
        Previous = SetErrorDisplay([this](const std::string& Text) { Shown.push_back(Text); });
    }
    ~ErrorRecorder() { SetErrorDisplay(Previous); }
    std::vector<std::string> Shown;
    TErrorDisplay Previous;
};

std::string Message(int Bytes)
{
    std::string text =
        "From: Sender <me@example.org>\r\nTo: Ann <ann@example.org>, bob@example.org\r\n"
        "Subject: several kilobytes\r\n\r\n";
    int line = 0;
    while (static_cast<int>(text.size()) < Bytes)
        text += "Line " + std::to_string(++line) + " of the body, with an address c@d in it.\r\n";
    return text;
}

struct RelayFixture : ::testing::Test {
    RelayFixture() : Relay(Live, [this](const std::string& Text) { Log.push_back(Text); }) {}

    void SetUp() override
    {
        Live.FSMTPHost = "127.0.0.1";
        Relay.GatewayPort = Server.Port();
        Relay.Hook.Port = 0;
        Relay.Wait = [](int) {};
        Relay.ActivateListener();
        ASSERT_TRUE(Relay.Hook.Active());
    }

    int Port() const { return Relay.Hook.BoundPort(); }

    int LogCount(const std::string& Text) const
    {
        return static_cast<int>(std::count(Log.begin(), Log.end(), Text));
    }

    int GatewayCount() const
    {
        return static_cast<int>(Relay.Hook.findChildren<TClientSocket*>().size());
    }

    // A whole dialogue; returns what the client sent.
    static void Converse(Client& C, const std::string& Body)
    {
        ASSERT_TRUE(C.WaitForReply("220 "));
        ASSERT_TRUE(C.Say("EHLO client.test\r\n", "250 "));
        ASSERT_TRUE(C.Say("MAIL FROM:<me@example.org>\r\n", "250 "));
        ASSERT_TRUE(C.Say("RCPT TO:<ann@example.org>\r\n", "250 "));
        ASSERT_TRUE(C.Say("RCPT TO:<bob@example.org>\r\n", "250 "));
        ASSERT_TRUE(C.Say("DATA\r\n", "354 "));
        ASSERT_TRUE(C.Say(Body + ".\r\n", "250 2.0.0"));
        ASSERT_TRUE(C.Say("QUIT\r\n", "221 "));
    }

    ErrorRecorder Errors;
    TestSmtpServer Server;
    TLiveSettings Live;
    std::vector<std::string> Log;
    TRelay Relay;
};

} // namespace

TEST_F(RelayFixture, AWholeDialoguePassesByteForByteWithMaskingOff)
{
    Client c(Port());
    Converse(c, Message(6000));
    ASSERT_EQ(Server.SessionCount(), 1);
    ASSERT_TRUE(RunLoopUntil([&] { return Server.At(0).Received.size() == c.Sent.size(); }));
    EXPECT_EQ(Server.At(0).Received, c.Sent);
    EXPECT_EQ(c.Replies, Server.At(0).Replies);
    EXPECT_EQ(Server.At(0).Messages, 1);
    EXPECT_EQ(LogCount("Parsing headers"), 0);

    CloseFd(c.Fd);
    ASSERT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }));
    EXPECT_EQ(Log, (std::vector<std::string>{"HookListen", "HookClientConnect", "HookClientDisconnect"}));
    EXPECT_TRUE(Errors.Shown.empty());
}

TEST_F(RelayFixture, TwoClientsAtOnceGetTheirOwnRecordsAndGateways)
{
    Client a(Port());
    Client b(Port());
    ASSERT_TRUE(a.WaitForReply("220 "));
    ASSERT_TRUE(b.WaitForReply("220 "));
    ASSERT_EQ(Relay.Hook.ActiveConnections(), 2);
    EXPECT_NE(Relay.Hook.Connections(0)->Data, Relay.Hook.Connections(1)->Data);
    EXPECT_EQ(GatewayCount(), 2);

    // Interleaved dialogues stay apart.
    ASSERT_TRUE(a.Say("EHLO a\r\n", "250 "));
    ASSERT_TRUE(b.Say("EHLO b\r\n", "250 "));
    ASSERT_TRUE(a.Say("MAIL FROM:<a@x>\r\n", "250 "));
    ASSERT_TRUE(b.Say("MAIL FROM:<b@x>\r\n", "250 "));
    ASSERT_EQ(Server.SessionCount(), 2);
    const std::string first = Server.At(0).Received;
    const std::string second = Server.At(1).Received;
    EXPECT_TRUE((first == a.Sent && second == b.Sent) || (first == b.Sent && second == a.Sent));
}

TEST_F(RelayFixture, AHostChangeServesOnlyLaterClients)
{
    Client a(Port());
    ASSERT_TRUE(a.WaitForReply("220 "));
    TestSmtpServer other;
    Live.FSMTPHost = "localhost";
    Relay.GatewayPort = other.Port();
    Client b(Port());
    ASSERT_TRUE(b.WaitForReply("220 "));
    ASSERT_TRUE(a.Say("NOOP\r\n", "250 "));
    EXPECT_EQ(Server.SessionCount(), 1);
    EXPECT_EQ(other.SessionCount(), 1);
    EXPECT_EQ(Server.At(0).Received, "NOOP\r\n");
}

TEST_F(RelayFixture, AServerThatStopsReadingHoldsBackOnlyThatClient)
{
    Client slow(Port(), 16384);
    ASSERT_TRUE(slow.WaitForReply("220 "));
    ASSERT_TRUE(slow.Say("MAIL FROM:<s@x>\r\n", "250 "));
    ASSERT_TRUE(slow.Say("DATA\r\n", "354 "));
    Server.SetPaused(0, true);

    // The client writes until its kernel refuses: the relay does not read
    // without bound but leaves the data where it is. The body is more than
    // every kernel buffer on the way can hold.
    const std::string body = Message(48 * 1024 * 1024);
    std::size_t written = 0;
    ASSERT_TRUE(slow.FillUntilRefused(body, written)) << "the whole body fitted into the kernel buffers";
    RunLoopFor(200ms);
    auto* record = static_cast<TConnectionData*>(Relay.Hook.Connections(0)->Data);
    EXPECT_LE(record->Count, record->Capacity);
    EXPECT_FALSE(record->GatewayReady);

    // Another client is served in the meantime.
    Client other(Port());
    Converse(other, Message(3000));
    ASSERT_TRUE(RunLoopUntil([&] { return Server.At(1).Received == other.Sent; }));

    // The server reads again: everything arrives, in order, intact.
    Server.SetPaused(0, false);
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            slow.SendSomeOf(body, written);
            Server.SetPaused(0, false);
            return Server.At(0).Received.size() >= 23 + body.size();
        },
        30s));
    EXPECT_EQ(Server.At(0).Received, "MAIL FROM:<s@x>\r\nDATA\r\n" + body);
}

TEST_F(RelayFixture, TheServerClosingTheGatewayLeavesTheClientConnected)
{
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("EHLO x\r\n", "250 "));
    Server.CloseSession(0);
    RunLoopFor(100ms);
    EXPECT_EQ(LogCount("HookClientDisconnect"), 0);
    EXPECT_EQ(Relay.Hook.ActiveConnections(), 1);

    // The client goes on sending into the void: nothing spins, nothing is
    // logged, the relay stays responsive to others.
    ASSERT_TRUE(c.Send("MAIL FROM:<a@b>\r\n"));
    ASSERT_TRUE(c.Send(std::string(5000, 'z')));
    RunLoopFor(200ms);
    EXPECT_EQ(std::count_if(Log.begin(), Log.end(), [](const std::string& L) { return L.rfind("Short write", 0) == 0; }),
              0);
    Client other(Port());
    EXPECT_TRUE(other.WaitForReply("220 "));

    CloseFd(c.Fd);
    ASSERT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }));
    RunLoopFor(50ms);
    EXPECT_EQ(Relay.Hook.ActiveConnections(), 1);
    EXPECT_EQ(GatewayCount(), 1);
    EXPECT_TRUE(Errors.Shown.empty());
}

TEST_F(RelayFixture, AClientLeavingWithBytesHeldFreesItsConnection)
{
    Server.PauseNewSessions = true;
    Client c(Port(), 16384);
    ASSERT_TRUE(RunLoopUntil([&] { return Server.SessionCount() == 1; }));
    // More than every kernel buffer on the way can hold.
    const std::string body(48 * 1024 * 1024, 'q');
    std::size_t written = 0;
    ASSERT_TRUE(c.FillUntilRefused(body, written));
    RunLoopFor(100ms);
    auto* record = static_cast<TConnectionData*>(Relay.Hook.Connections(0)->Data);
    EXPECT_GT(record->Count, 0) << "bytes are held for the stuck server";

    CloseFd(c.Fd);
    ASSERT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }, 5s));
    RunLoopFor(50ms);
    EXPECT_EQ(Relay.Hook.ActiveConnections(), 0);
    EXPECT_EQ(GatewayCount(), 0);
    // The record and the link cell go with it; the sanitizer run checks
    // that nothing leaks.
}

TEST_F(RelayFixture, AHostThatDoesNotResolveIsShownAndOthersAreStillServed)
{
    Live.FSMTPHost = "no such host";
    Client lost(Port());
    ASSERT_TRUE(RunLoopUntil([&] { return !Errors.Shown.empty(); }));
    EXPECT_NE(Errors.Shown[0].find("lookup"), std::string::npos) << Errors.Shown[0];
    std::string nothing;
    ReadAvailable(lost.Fd, nothing);
    EXPECT_TRUE(nothing.empty()) << "no greeting from the relay itself";

    Live.FSMTPHost = "127.0.0.1";
    Client good(Port());
    EXPECT_TRUE(good.WaitForReply("220 "));
}

TEST_F(RelayFixture, ARefusedConnectionIsShownAndOthersAreStillServed)
{
    Relay.GatewayPort = FreePort();
    Client refused(Port());
    ASSERT_TRUE(RunLoopUntil([&] { return !Errors.Shown.empty(); }));
    EXPECT_NE(Errors.Shown[0].find("connect"), std::string::npos) << Errors.Shown[0];
    ASSERT_TRUE(refused.Send("EHLO x\r\n"));
    RunLoopFor(100ms);

    Relay.GatewayPort = Server.Port();
    Client good(Port());
    EXPECT_TRUE(good.WaitForReply("220 "));
    CloseFd(refused.Fd);
    EXPECT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }));
}

TEST_F(RelayFixture, AnEmptyHostIsShownWhenAClientConnects)
{
    Live.FSMTPHost.clear();
    Client c(Port());
    ASSERT_TRUE(RunLoopUntil([&] { return !Errors.Shown.empty(); }));
    CloseFd(c.Fd);
    EXPECT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }));
}

TEST_F(RelayFixture, APortAlreadyTakenGivesOneLogLineAfterTwentyAttempts)
{
    TLiveSettings live;
    std::vector<std::string> log;
    TRelay second(live, [&](const std::string& Text) { log.push_back(Text); });
    int waits = 0;
    second.Wait = [&](int) { ++waits; };
    second.Hook.Port = Port();
    second.ActivateListener();
    EXPECT_EQ(log, (std::vector<std::string>{"Can't open server socket"}));
    EXPECT_EQ(waits, 19);
    EXPECT_TRUE(Relay.Hook.Active());
}

TEST_F(RelayFixture, ZeroBytesInTheMessageArriveUnchanged)
{
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("DATA\r\n", "354 "));
    std::string body("Subject: z\r\n\r\n", 14);
    for (int i = 0; i < 3000; ++i)
        body += std::string("x\0y\0", 4);
    body += "\r\n.\r\n";
    ASSERT_TRUE(c.Say(body, "250 2.0.0"));
    EXPECT_EQ(Server.At(0).Received, "DATA\r\n" + body);
}

TEST_F(RelayFixture, PipelinedRepliesSwitchMaskingOn)
{
    TestSmtpServer pipelining(true);
    Relay.GatewayPort = pipelining.Port();
    Live.FHideEnabled = true;
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("EHLO x\r\n", "250 8BITMIME"));
    // All three at once, as a pipelining client sends them; the server
    // answers them together.
    ASSERT_TRUE(c.Say("MAIL FROM:<me@x>\r\nRCPT TO:<a@x>\r\nDATA\r\n", "354 "));
    ASSERT_TRUE(c.Say("To: Ann <a@x>, b@y\r\nSubject: s\r\n\r\nTo: c@d\r\n.\r\n", "250 2.0.0"));
    EXPECT_EQ(LogCount("Parsing headers"), 1);
    EXPECT_EQ(LogCount("Header end found"), 1);
    EXPECT_EQ(pipelining.At(0).Received,
              "EHLO x\r\nMAIL FROM:<me@x>\r\nRCPT TO:<a@x>\r\nDATA\r\n"
              "To: Ann , \r\nSubject: s\r\n\r\nTo: c@d\r\n.\r\n");
}

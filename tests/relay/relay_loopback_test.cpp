// The relay between real loopback clients and a scripted SMTP server.


#include "tests/relay/relay_fixture.h"

using namespace relaytest;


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
    auto* record = Relay.DataOf(Relay.Hook.Connections(0));
    ASSERT_TRUE(RunLoopUntil([&] {
        slow.SendSomeOf(body, written);
        return record->State == TConnectionState::Blocked;
    }));
    RunLoopFor(200ms);
    EXPECT_LE(record->Dialogue.ClientCount(), TClientBytes::ReadCapacity);
    // A short write's pause may have just ended, with the next refused send
    // still to come: the gateway is blocked again as soon as it is tried.
    EXPECT_TRUE(RunLoopUntil([&] {
        slow.SendSomeOf(body, written);
        return record->State == TConnectionState::Blocked;
    }));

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
        // 48 MB through the relay; slow under the sanitizers on a busy machine.
        120s));
    EXPECT_EQ(Server.At(0).Received, "MAIL FROM:<s@x>\r\nDATA\r\n" + body);
}

TEST_F(RelayFixture, TheServerClosingTheGatewayEndsTheClientWithA421)
{
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("EHLO x\r\n", "250 "));
    Server.CloseSession(0);
    ASSERT_TRUE(c.WaitForEnd());
    EXPECT_EQ(c.Replies, Server.At(0).Replies + "421 4.4.0 127.0.0.1 closed the connection\r\n");

    // Nothing spins, nothing is left over once the client has closed too,
    // the relay stays responsive.
    CloseFd(c.Fd);
    ASSERT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }));
    RunLoopFor(100ms);
    EXPECT_EQ(std::count_if(Log.begin(), Log.end(), [](const std::string& L) { return L.rfind("Short write", 0) == 0; }),
              0);
    EXPECT_EQ(LogCount("HookClientDisconnect"), 1);
    EXPECT_EQ(Relay.Hook.ActiveConnections(), 0);
    EXPECT_EQ(GatewayCount(), 0);
    Client other(Port());
    EXPECT_TRUE(other.WaitForReply("220 "));
    ASSERT_EQ(Errors.Shown.size(), 1u);
    EXPECT_NE(Errors.Shown[0].find("127.0.0.1"), std::string::npos) << Errors.Shown[0];
    EXPECT_NE(Errors.Shown[0].find("not sent"), std::string::npos) << Errors.Shown[0];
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
    auto* record = Relay.DataOf(Relay.Hook.Connections(0));
    // The relay moves what it can until every buffer towards the server is
    // full; then bytes are held for the stuck server.
    ASSERT_TRUE(RunLoopUntil([&] {
        c.SendSomeOf(body, written);
        return record->Dialogue.ClientCount() > 0 && record->State == TConnectionState::Blocked;
    }));

    CloseFd(c.Fd);
    ASSERT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }, 5s));
    RunLoopFor(50ms);
    EXPECT_EQ(Relay.Hook.ActiveConnections(), 0);
    EXPECT_EQ(GatewayCount(), 0);
    // The record and its gateway go with it; the sanitizer run checks
    // that nothing leaks.
}

TEST_F(RelayFixture, AHostThatDoesNotResolveIsShownAndOthersAreStillServed)
{
    Live.FSMTPHost = "no such host";
    Client lost(Port());
    ASSERT_TRUE(lost.WaitForEnd());
    EXPECT_EQ(lost.Replies.rfind("421 4.4.0 Cannot find no such host: ", 0), 0u) << lost.Replies;
    ASSERT_EQ(Errors.Shown.size(), 1u);
    EXPECT_NE(Errors.Shown[0].find("Could not find the SMTP server no such host"), std::string::npos)
        << Errors.Shown[0];

    Live.FSMTPHost = "127.0.0.1";
    Client good(Port());
    EXPECT_TRUE(good.WaitForReply("220 "));
}

TEST_F(RelayFixture, ARefusedConnectionIsShownAndOthersAreStillServed)
{
    Relay.GatewayPort = FreePort();
    Client refused(Port());
    ASSERT_TRUE(refused.WaitForEnd());
    EXPECT_EQ(refused.Replies, "421 4.4.0 Cannot connect to 127.0.0.1: Connection refused\r\n");
    ASSERT_EQ(Errors.Shown.size(), 1u);
    EXPECT_NE(Errors.Shown[0].find("connect"), std::string::npos) << Errors.Shown[0];

    Relay.GatewayPort = Server.Port();
    Client good(Port());
    EXPECT_TRUE(good.WaitForReply("220 "));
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
    second.Timeouts.ListenRetryMs = 20;
    second.Hook.Port = Port();
    second.ActivateListener();
    // The attempts go on while the loop serves everything else.
    Client c(Port());
    EXPECT_TRUE(c.WaitForReply("220 "));
    EXPECT_TRUE(second.ListenerPending());
    ASSERT_TRUE(RunLoopUntil([&] { return !second.ListenerPending(); }));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Can't open server socket");
    EXPECT_NE(log[1].find("in use by another program"), std::string::npos) << log[1];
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
              "To: Ann:;,\r\nSubject: s\r\n\r\nTo: c@d\r\n.\r\n");
}

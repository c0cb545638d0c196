// The relay's data paths driven directly over scripted sockets: flow
// control towards the server, short sends, the go-ahead reply, and the
// server-to-client path.

#include "relay/relay.h"
#include "tests/relay/scripted_socket.h"
#include "tests/support/loop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;
using TGatewayState = TConnectionState;

namespace {

struct DataPathFixture : ::testing::Test {
    DataPathFixture() : Relay(Live, [this](const std::string& Text) { Log.push_back(Text); })
    {
        Relay.Wait = [this](int Ms) { Waits.push_back(Ms); };
        Relay.Timeouts.ListenRetryMs = 5;
    }

    int LogCount(const std::string& Text) const
    {
        return static_cast<int>(std::count(Log.begin(), Log.end(), Text));
    }

    static void ExpectInvariants(const TConnection& C)
    {
        const TSmtpDialogue& D = C.Dialogue;
        EXPECT_LE(D.ToServer().size(), static_cast<std::size_t>(D.ClientCount()));
        EXPECT_LE(D.ClientCount(), TClientBytes::ReadCapacity);
    }

    TLiveSettings Live;
    std::vector<std::string> Log;
    std::vector<int> Waits;
    TRelay Relay;
};

std::string Pattern(int Length)
{
    std::string text;
    for (int i = 0; i < Length; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}

} // namespace

TEST_F(DataPathFixture, CommandsPassUnchangedIncludingEnvelopeAddresses)
{
    ScriptedConnection c(Relay);
    const std::string commands =
        "EHLO client.test\r\nMAIL FROM:<me@example.org>\r\nRCPT TO:<a@example.org>\r\n"
        "RCPT TO:<b@example.org>\r\nDATA\r\n";
    Live.FHideEnabled = true;
    c.ClientSends(commands);
    EXPECT_EQ(c.Server().Sent, commands);
    EXPECT_EQ(c.Data->Dialogue.ClientCount(), 0);
    ExpectInvariants(*c.Data);
}

// A short send is logged and the rest is offered at once: the socket takes
// more, or refuses and reports writable later. No pause: nothing waits for
// a clock.
TEST_F(DataPathFixture, ShortSendIsLoggedAndTheRestWaitsForTheWriteEvent)
{
    ScriptedConnection c(Relay);
    const std::string block = Pattern(998) + "\r\n";
    // 400 of 1000 accepted, then the second send is refused.
    c.Server().SendResults = {400, -1};
    c.ClientSends(block);

    EXPECT_EQ(Log, (std::vector<std::string>{"Short write 400/1000"}));
    EXPECT_TRUE(Waits.empty()) << "no pause";
    EXPECT_EQ(c.Server().Asked, (std::deque<int>{1000, 600}));
    EXPECT_EQ(c.Data->Dialogue.ClientCount(), 600);
    EXPECT_EQ(static_cast<int>(c.Data->Dialogue.ToServer().size()), 600);
    EXPECT_EQ(std::string(c.Data->Dialogue.ClientHeld().substr(0, 600)), block.substr(400));
    EXPECT_EQ(c.Data->State, TGatewayState::Blocked);
    ExpectInvariants(*c.Data);

    c.GatewayWritable();
    EXPECT_EQ(c.Server().Asked.back(), 600);
    EXPECT_EQ(c.Server().Sent, block);
    EXPECT_EQ(c.Data->Dialogue.ClientCount(), 0);
    EXPECT_EQ(c.Data->State, TGatewayState::Ready);
}

TEST_F(DataPathFixture, ReadsWaitWhileTheGatewayCannotTakeData)
{
    ScriptedConnection c(Relay);
    c.Server().SendResults = {-1};
    c.ClientSends("MAIL FROM:<x@y>\r\n");
    EXPECT_EQ(c.Data->State, TGatewayState::Blocked);
    const int receivesBefore = c.Client.Receives;

    // Another read event: nothing is read, the read is remembered.
    c.Client.Incoming += "RCPT TO:<z@w>\r\n";
    Relay.HookClientRead(nullptr, &c.Client);
    EXPECT_EQ(c.Client.Receives, receivesBefore);
    EXPECT_TRUE(c.Data->ClientReadable);

    // The gateway turns writable: the held bytes go first, then the read.
    c.GatewayWritable();
    EXPECT_EQ(c.Server().Sent, "MAIL FROM:<x@y>\r\nRCPT TO:<z@w>\r\n");
    EXPECT_FALSE(c.Data->ClientReadable);
    EXPECT_EQ(c.Data->Dialogue.ClientCount(), 0);
}

// A gateway that is not connected yet, or no longer, accepts nothing and
// says 0. The relay must neither spin on it nor lose the bytes.
TEST_F(DataPathFixture, ASendOfZeroNeitherSpinsNorLosesData)
{
    ScriptedConnection c(Relay);
    c.Server().SendResults = {0};
    c.ClientSends("EHLO early\r\n");
    EXPECT_TRUE(Log.empty()) << "no short-write line for a send of nothing";
    EXPECT_TRUE(Waits.empty());
    EXPECT_EQ(c.Server().Asked.size(), 1u);
    EXPECT_EQ(c.Data->State, TGatewayState::Blocked);
    EXPECT_EQ(std::string(c.Data->Dialogue.ClientHeld()), "EHLO early\r\n");

    c.Client.Incoming += "MAIL FROM:<a@b>\r\n";
    Relay.HookClientRead(nullptr, &c.Client);
    EXPECT_TRUE(c.Data->ClientReadable);

    c.GatewayWritable();
    EXPECT_EQ(c.Server().Sent, "EHLO early\r\nMAIL FROM:<a@b>\r\n");
}

TEST_F(DataPathFixture, ZeroBytesAreOrdinaryBytes)
{
    ScriptedConnection c(Relay);
    const std::string withZeros("ab\0cd\0\0ef\r\n", 11);
    c.Server().SendResults = {4, -1};
    c.ClientSends(withZeros);
    // The rest is offered at once, and refused.
    ASSERT_EQ(c.Server().Asked.size(), 2u);
    // The four accepted bytes end with a zero; the rest is kept whole.
    EXPECT_EQ(c.Data->Dialogue.ClientCount(), 7);
    EXPECT_EQ(std::string(c.Data->Dialogue.ClientHeld().substr(0, 7)), withZeros.substr(4));
    c.GatewayWritable();
    EXPECT_EQ(c.Server().Sent, withZeros);
}

TEST_F(DataPathFixture, ZeroBytesPassThroughHeaderFilteringToo)
{
    Live.FHideEnabled = true;
    ScriptedConnection c(Relay);
    c.ServerSends("220 ready\r\n");
    c.ClientSends("DATA\r\n");
    c.ServerSends("354 go ahead\r\n");
    ASSERT_TRUE(c.Data->Dialogue.ParsingHeaders());
    const std::string headers("Subject: a\0b\r\nX-Y: \0\r\n\r\nbody\0\r\n", 31);
    c.ClientSends(headers);
    EXPECT_EQ(c.Server().Sent, "DATA\r\n" + headers);
}

// The reply to the client's DATA decides, wherever it stands among the
// replies and however the chunks split it; a reply no DATA asked for
// decides nothing.
TEST_F(DataPathFixture, GoAheadSwitchesFilteringOnOnlyWithMaskingOn)
{
    struct Case {
        bool HideEnabled;
        std::string Commands;
        std::string Replies;
        bool Filtering;
    };
    const Case cases[] = {
        {true, "DATA\r\n", "354 go\r\n", true},
        {false, "DATA\r\n", "354 go\r\n", false},
        // A go-ahead without text after the code is one too.
        {true, "DATA\r\n", "354\r\n", true},
        {true, "DATA\r\n", "354-first\r\n354 second\r\n", true},
        // Pipelined replies: the go-ahead is not the first line.
        {true, "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", "250 ok\r\n250 ok\r\n354 go\r\n", true},
        {true, "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n", "250 ok\r\n554 no\r\n554 no\r\n", false},
        // "354" with more digits, or not at a line start, is no go-ahead.
        {true, "DATA\r\n", "3540 x\r\n", false},
        {true, "DATA\r\n", "250 354 \r\n", false},
        // A go-ahead to something other than DATA is not believed.
        {true, "NOOP\r\n", "354 go\r\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Commands + k.Replies);
        Log.clear();
        Live.FHideEnabled = k.HideEnabled;
        ScriptedConnection c(Relay);
        c.ServerSends("220 ready\r\n");
        c.ClientSends(k.Commands);
        c.ServerSends(k.Replies);
        EXPECT_EQ(c.Client.Sent, "220 ready\r\n" + k.Replies);
        EXPECT_EQ(c.Data->Dialogue.ParsingHeaders(), k.Filtering);
        EXPECT_EQ(LogCount("Parsing headers"), k.Filtering ? 1 : 0);
    }
}

TEST_F(DataPathFixture, GoAheadSplitBetweenTwoChunksStillCounts)
{
    Live.FHideEnabled = true;
    const std::string replies = "250 ok\r\n354 go\r\n";
    for (std::size_t split = 1; split < replies.size(); ++split) {
        SCOPED_TRACE(split);
        ScriptedConnection c(Relay);
        c.ServerSends("220 ready\r\n");
        c.ClientSends("MAIL FROM:<a@b>\r\nDATA\r\n");
        c.ServerSends(replies.substr(0, split));
        c.ServerSends(replies.substr(split));
        EXPECT_TRUE(c.Data->Dialogue.ParsingHeaders());
        c.ClientSends("To: a@b\r\n\r\n");
        EXPECT_EQ(c.Server().Sent, "MAIL FROM:<a@b>\r\nDATA\r\nTo: undisclosed-recipients:;\r\n\r\n");
    }
}

// The message ends at its "." line, not at the server's next bytes: a reply
// that comes in the middle of the header (a server that gives up) releases
// nothing undecided, and the filter goes on with the client's next bytes.
TEST_F(DataPathFixture, AServerReplyInTheMiddleOfTheHeaderReleasesNothingUndecided)
{
    Live.FHideEnabled = true;
    ScriptedConnection c(Relay);
    c.ServerSends("220 ready\r\n");
    // A MAIL first: a header line before it would be no SMTP at all.
    c.ClientSends("MAIL FROM:<m@n>\r\nDATA\r\n");
    c.ServerSends("250 ok\r\n354 go\r\n");
    // An address token without its "@" yet: the filter holds it back.
    c.ClientSends("To: Ann <ann");
    ASSERT_EQ(c.Server().Sent, "MAIL FROM:<m@n>\r\nDATA\r\nTo:");
    ASSERT_GT(c.Data->Dialogue.HeaderFilterHeld(), 0);

    c.ServerSends("451 local error\r\n");
    EXPECT_TRUE(c.Data->Dialogue.ParsingHeaders());
    EXPECT_EQ(c.Server().Sent, "MAIL FROM:<m@n>\r\nDATA\r\nTo:");
    EXPECT_EQ(std::string(c.Data->Dialogue.ClientHeld()), " Ann <ann");
    ExpectInvariants(*c.Data);

    c.ClientSends("@example.org>\r\n\r\nTo: body@x\r\n.\r\n");
    EXPECT_EQ(c.Server().Sent, "MAIL FROM:<m@n>\r\nDATA\r\nTo: Ann:;\r\n\r\nTo: body@x\r\n.\r\n");
    EXPECT_FALSE(c.Data->Dialogue.ParsingHeaders());
    EXPECT_EQ(c.Data->Dialogue.ClientCount(), 0);
    // After the "." line the client's bytes are commands again.
    c.ClientSends("To: a@b\r\n");
    EXPECT_EQ(c.Server().Sent, "MAIL FROM:<m@n>\r\nDATA\r\nTo: Ann:;\r\n\r\nTo: body@x\r\n.\r\nTo: a@b\r\n");
}

TEST_F(DataPathFixture, ServerBytesTheClientCannotTakeYetAreKeptAndSentOn)
{
    ScriptedConnection c(Relay);
    c.Client.SendResults = {5, -1};
    c.ServerSends("220 hello there\r\n");
    EXPECT_EQ(c.Client.Sent, "220 h");
    EXPECT_EQ(c.Data->Dialogue.ClientBoundCount(), 12);

    // While bytes are held the server is not read further.
    c.Server().Incoming += "250 next\r\n";
    Relay.GatewayRead(c.Gateway, &c.Server());
    EXPECT_EQ(c.Server().Incoming, "250 next\r\n");

    // The client turns writable: the rest goes, then the server is read.
    Relay.HookClientWrite(nullptr, &c.Client);
    EXPECT_EQ(c.Client.Sent, "220 hello there\r\n250 next\r\n");
    EXPECT_EQ(c.Data->Dialogue.ClientBoundCount(), 0);
}

TEST_F(DataPathFixture, ServerBytesForAClientThatIsGoneAreDropped)
{
    ScriptedConnection c(Relay);
    c.Client.IsConnected = false;
    c.Client.SendResults = {0};
    c.ServerSends("221 bye\r\n");
    EXPECT_EQ(c.Data->Dialogue.ClientBoundCount(), 0);
}

TEST_F(DataPathFixture, ListenerAttemptsAreBoundedAndLoggedOnce)
{
    // A port that is taken: every attempt fails.
    TServerSocket holder;
    holder.Port = 0;
    holder.SetActive(true);
    Relay.Hook.Port = holder.BoundPort();
    Relay.ActivateListener();
    // The attempts wait on a timer, so the call returns at once.
    EXPECT_TRUE(Relay.ListenerPending());
    EXPECT_TRUE(Log.empty());
    ASSERT_TRUE(RunLoopUntil([&] { return !Relay.ListenerPending(); }));
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_EQ(Log[0], "Can't open server socket");
    EXPECT_NE(Log[1].find("in use by another program"), std::string::npos) << Log[1];
    EXPECT_NE(Log[1].find(std::to_string(holder.BoundPort())), std::string::npos) << Log[1];
    EXPECT_EQ(Waits, std::vector<int>(19, 5));
    EXPECT_FALSE(Relay.Hook.Active());

    // Once the port is free, the next activation succeeds and logs the
    // listen; a further one does nothing.
    holder.SetActive(false);
    Log.clear();
    Waits.clear();
    Relay.ActivateListener();
    Relay.ActivateListener();
    EXPECT_TRUE(Relay.Hook.Active());
    EXPECT_EQ(Log, (std::vector<std::string>{"HookListen"}));
    EXPECT_TRUE(Waits.empty());
}

TEST_F(DataPathFixture, AListenerThatComesFreeDuringTheRetriesIsTaken)
{
    TServerSocket holder;
    holder.Port = 0;
    holder.SetActive(true);
    Relay.Hook.Port = holder.BoundPort();
    Relay.Wait = [&](int Ms) {
        Waits.push_back(Ms);
        if (Waits.size() == 3)
            holder.SetActive(false);
    };
    int opened = 0;
    Relay.OnListening = [&] { ++opened; };
    Relay.ActivateListener();
    ASSERT_TRUE(RunLoopUntil([&] { return !Relay.ListenerPending(); }));
    EXPECT_TRUE(Relay.Hook.Active());
    EXPECT_EQ(opened, 1) << "the owner hears of a listener that opened late";
    EXPECT_EQ(Waits.size(), 3u);
    EXPECT_EQ(LogCount("Can't open server socket"), 0);
}

// After the attempts the listener does not give up: it tries again now and
// then without a word, and says so once it listens.
TEST_F(DataPathFixture, AListenerThatFailedKeepsTryingAndSaysWhenItListens)
{
    TServerSocket holder;
    holder.Port = 0;
    holder.SetActive(true);
    Relay.Hook.Port = holder.BoundPort();
    Relay.Timeouts.ListenLaterMs = 40;
    int opened = 0;
    Relay.OnListening = [&] { ++opened; };
    Relay.ActivateListener();
    ASSERT_TRUE(RunLoopUntil([&] { return !Relay.ListenerPending(); }));
    ASSERT_EQ(Log.size(), 2u);
    RunLoopFor(200ms);
    EXPECT_FALSE(Relay.Hook.Active());
    EXPECT_EQ(Log.size(), 2u) << "the later attempts say nothing while they fail";
    EXPECT_EQ(Waits.size(), 19u) << "and are no pause of the program's";

    holder.SetActive(false);
    ASSERT_TRUE(RunLoopUntil([&] { return Relay.Hook.Active(); }, 5s));
    EXPECT_EQ(Log.back(), "Listening on port " + std::to_string(Relay.Hook.Port) + " now: the port has come free.");
    EXPECT_EQ(opened, 1);
}

TEST_F(DataPathFixture, OwnRepliesFollowTheServersBytesAtALineStart)
{
    ScriptedConnection c(Relay);
    c.ServerSends("250-first\r\n250 sec");
    Relay.SendOwnReply(&c.Client, "502 5.5.1 refused");
    // Not in the middle of the server's line.
    EXPECT_EQ(c.Client.Sent, "250-first\r\n250 sec");
    c.ServerSends("ond\r\n");
    EXPECT_EQ(c.Client.Sent, "250-first\r\n250 second\r\n502 5.5.1 refused\r\n");
    EXPECT_EQ(c.Data->Dialogue.ClientBoundCount(), 0);

    // At a line start it goes at once; a client that cannot take it all
    // gets the rest with its next write event.
    c.Client.SendResults = {4, -1};
    Relay.SendOwnReply(&c.Client, "502 5.5.1 again");
    EXPECT_EQ(c.Client.Sent.substr(c.Client.Sent.size() - 4), "502 ");
    Relay.HookClientWrite(nullptr, &c.Client);
    EXPECT_EQ(c.Client.Sent, "250-first\r\n250 second\r\n502 5.5.1 refused\r\n502 5.5.1 again\r\n");
    ExpectInvariants(*c.Data);
}

// A client that takes nothing for a while: the relay's own reply to a
// refused command waits behind the server's bytes it has not taken yet.
TEST_F(DataPathFixture, OwnRepliesWaitBehindServerBytesTheClientHasNotTaken)
{
    ScriptedConnection c(Relay);
    // A refused send is not tried again before the write event.
    c.Client.SendResults = {3, -1};
    c.ServerSends("220 ready\r\n");
    c.ClientSends("STARTTLS\r\nNOOP\r\n");
    EXPECT_EQ(c.Client.Sent, "220");
    EXPECT_EQ(c.Server().Sent, "NOOP\r\n");
    c.ServerSends("250 noop\r\n");
    Relay.HookClientWrite(nullptr, &c.Client);
    EXPECT_EQ(c.Client.Sent,
              "220 ready\r\n502 5.5.1 STARTTLS is not available through this relay\r\n250 noop\r\n");
    EXPECT_EQ(c.Data->Dialogue.ClientBoundCount(), 0);
    ExpectInvariants(*c.Data);
}

TEST(ConnectionRecord, OwnRepliesAreBounded)
{
    TLiveSettings live;
    TSmtpDialogue D(live, nullptr);
    // The server is in the middle of a reply: the lines wait.
    D.FeedServer("250-more", 8);
    const std::string line(100, 'x');
    int queued = 0;
    while (D.QueueOwnLine(line))
        ++queued;
    EXPECT_EQ(queued, static_cast<int>(TClientBound::LateMax / 102));
    EXPECT_EQ(D.ToClient(), "250-more");
}

TEST(ConnectionRecord, BufferArithmeticKeepsTheInvariants)
{
    TLiveSettings live;
    TSmtpDialogue D(live, nullptr);
    D.FeedServer("220 hi\r\n", 8);
    EXPECT_THROW(D.ServerTook(1), std::logic_error) << "nothing released yet";
    const std::string text = "MAIL FROM:<a@b>\r\n";
    EXPECT_EQ(D.FeedClient(text.data(), text.size()), text.size());
    EXPECT_EQ(D.ToServer(), text);
    D.ServerTook(5);
    EXPECT_EQ(D.ToServer(), text.substr(5));
    EXPECT_EQ(D.ClientHeld(), text.substr(5));
    EXPECT_THROW(D.ServerTook(text.size()), std::logic_error) << "more than released";
    EXPECT_THROW(D.ClientReceived(D.ClientRoom() + 1), std::logic_error);
    EXPECT_THROW(D.ClientTook(100), std::logic_error);
}

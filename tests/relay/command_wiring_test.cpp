// The command scan and the reply filter in the running relay, over real
// loopback sockets with the scripted server: no transport path takes a
// message past the header filter, and the client's replies stay in command
// order.

#include "tests/relay/relay_fixture.h"

#include <sys/socket.h>

#include <string>
#include <vector>

using namespace relaytest;

namespace {

const std::string Greeting = "220 test.invalid ESMTP ready\r\n";
const std::string Ok = "250 2.1.0 ok\r\n";
const std::string GoAhead = "354 End data with <CR><LF>.<CR><LF>\r\n";
const std::string Queued = "250 2.0.0 queued\r\n";
const std::string Bye = "221 2.0.0 bye\r\n";
const std::string PlainEhlo = "250-test.invalid\r\n250 8BITMIME\r\n";
const std::string StartTlsRefused = "502 5.5.1 STARTTLS is not available through this relay\r\n";
const std::string BdatRefused = "502 5.5.1 BDAT is not available through this relay, use DATA\r\n";
const std::string BurlRefused = "502 5.5.1 BURL is not available through this relay, use DATA\r\n";

// A header with addresses in every address field, and what the server must
// get of it with masking on.
const std::string Header = "From: Me <me@example.org>\r\nTo: Ann <ann@example.org>, bob@example.org\r\n"
                           "Cc: carl@example.org\r\nSubject: hello\r\n\r\n";
const std::string MaskedHeader = "From: Me <me@example.org>\r\nTo: Ann:;,\r\nCc: undisclosed-recipients:;\r\nSubject: hello\r\n\r\n";
const std::string Body = "To: body@example.org stays, it is body text.\r\n";

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

} // namespace

// STARTTLS, BDAT (with its chunk) and BURL are answered by the relay, and
// nothing of them reaches the server; the dialogue goes on after them.
TEST_F(RelayFixture, RefusedCommandsAreAnsweredByTheRelayAndNeverReachTheServer)
{
    struct Case {
        const char* Name;
        std::string Command; // with whatever data it carries
        std::string Refusal;
    };
    const std::string chunk = Header + Body;
    const Case cases[] = {
        {"StartTls", "STARTTLS\r\n", StartTlsRefused},
        {"StartTlsLowerCase", "starttls\r\n", StartTlsRefused},
        {"BdatLastWithItsChunk", "BDAT " + std::to_string(chunk.size()) + " LAST\r\n" + chunk, BdatRefused},
        {"BdatChunkHoldingCommandLikeText", "BDAT 21\r\nMAIL FROM:<x@y.org>\r\n", BdatRefused},
        {"BdatEmptyLast", "BDAT 0 LAST\r\n", BdatRefused},
        {"Burl", "BURL imap://example.org/INBOX;UID=1 LAST\r\n", BurlRefused},
    };
    Live.FHideEnabled = true;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.Name);
        Client c(Port());
        ASSERT_TRUE(c.WaitForReply("220 "));
        ASSERT_TRUE(c.Say("EHLO client.test\r\n", "250 "));
        ASSERT_TRUE(c.Say("MAIL FROM:<me@example.org>\r\n", "250 "));
        ASSERT_TRUE(c.Say("RCPT TO:<ann@example.org>\r\n", "250 "));
        ASSERT_TRUE(c.Say(k.Command, "502 5.5.1 "));
        ASSERT_TRUE(c.Say("DATA\r\n", "354 "));
        ASSERT_TRUE(c.Say(Header + Body + ".\r\n", "250 2.0.0"));
        ASSERT_TRUE(c.Say("QUIT\r\n", "221 "));

        EXPECT_EQ(c.Replies, Greeting + PlainEhlo + Ok + Ok + k.Refusal + GoAhead + Queued + Bye);
        EXPECT_EQ(Server.At(i).Received, "EHLO client.test\r\nMAIL FROM:<me@example.org>\r\n"
                                         "RCPT TO:<ann@example.org>\r\nDATA\r\n" +
                                             MaskedHeader + Body + ".\r\nQUIT\r\n");
        EXPECT_EQ(Server.At(i).Messages, 1);
    }
}

// The server offers STARTTLS, CHUNKING and BINARYMIME; the client is never
// offered them, whichever line they are on and however the reply is cut
// into pieces, and the reply stays well formed. The log says once per
// connection what was withheld.
TEST_F(RelayFixture, TheEhloReplyReachesTheClientWithoutTheWithheldKeywords)
{
    struct Case {
        const char* Name;
        std::string Reply;
        std::string Expected;
        std::string Logged;
    };
    const Case replies[] = {
        {"WithheldFirstInTheMiddleAndLast",
         "250-test.invalid\r\n250-STARTTLS\r\n250-PIPELINING\r\n250-CHUNKING\r\n250-SIZE 1000\r\n250 BINARYMIME\r\n",
         "250-test.invalid\r\n250-PIPELINING\r\n250 SIZE 1000\r\n",
         "Withheld from the server's EHLO reply: STARTTLS CHUNKING BINARYMIME"},
        {"OnlyTheGreetingLineLeft", "250-test.invalid\r\n250-CHUNKING\r\n250 STARTTLS\r\n", "250 test.invalid\r\n",
         "Withheld from the server's EHLO reply: STARTTLS CHUNKING"},
        {"NothingToWithhold", "250-test.invalid\r\n250-PIPELINING\r\n250 8BITMIME\r\n",
         "250-test.invalid\r\n250-PIPELINING\r\n250 8BITMIME\r\n", ""},
    };
    for (const Case& k : replies) {
        // Cuts inside the code, between code and separator, inside the
        // keyword, between CR and LF, and at every byte.
        std::vector<std::vector<std::size_t>> cutSets = {{}, {2, 3, 4}, {20, 22, 24}, {17, 18}};
        std::vector<std::size_t> everyByte;
        for (std::size_t i = 1; i < k.Reply.size(); ++i)
            everyByte.push_back(i);
        cutSets.push_back(everyByte);
        for (const auto& cuts : cutSets) {
            SCOPED_TRACE(std::string(k.Name) + " in " + std::to_string(cuts.size() + 1) + " pieces");
            Log.clear();
            const int session = Server.SessionCount();
            Server.EhloReply = k.Reply;
            Server.EhloCuts = cuts;
            Server.PieceDelayMs = cuts.size() > 10 ? 1 : 10;
            Client c(Port());
            ASSERT_TRUE(c.WaitForReply("220 "));
            // The end of the reply: the client's next command gets its own.
            ASSERT_TRUE(c.Send("EHLO client.test\r\n"));
            ASSERT_TRUE(RunLoopUntil([&] {
                return Server.SessionCount() > session &&
                       Server.At(session).Replies.size() == Greeting.size() + k.Reply.size();
            }));
            ASSERT_TRUE(c.Say("NOOP\r\n", Ok));
            // A second EHLO is filtered too, and logged no more.
            Server.EhloCuts.clear();
            ASSERT_TRUE(c.Say("EHLO again.test\r\n", k.Expected.substr(k.Expected.rfind("250 "))));
            EXPECT_EQ(c.Replies, Greeting + k.Expected + Ok + k.Expected);
            for (const char* word : {"STARTTLS", "CHUNKING", "BINARYMIME"})
                EXPECT_FALSE(Contains(c.Replies, word)) << word;
            if (!k.Logged.empty()) {
                EXPECT_EQ(LogCount(k.Logged), 1);
            }
            EXPECT_EQ(std::count_if(Log.begin(), Log.end(),
                                    [](const std::string& L) { return L.rfind("Withheld", 0) == 0; }),
                      k.Logged.empty() ? 0 : 1);
        }
    }
}

// A client that sends its message right after DATA, without waiting for
// the 354: the message waits in the relay and the kernel until the go-ahead
// has come, and then goes through the filter.
TEST_F(RelayFixture, DataFollowedAtOnceByTheMessageArrivesMasked)
{
    struct Case {
        const char* Name;
        std::string Message;
        std::string Masked;
        bool HalfClose;
    };
    // Larger than every buffer of the relay's, so that it waits partly in
    // the kernel.
    const std::string large = Message(200 * 1024);
    std::string largeMasked = large;
    largeMasked.replace(largeMasked.find("To: Ann <ann@example.org>, bob@example.org"),
                        std::string("To: Ann <ann@example.org>, bob@example.org").size(), "To: Ann:;,");
    const Case cases[] = {
        {"Small", Header + Body, MaskedHeader + Body, false},
        {"SmallThenEndOfFile", Header + Body, MaskedHeader + Body, true},
        {"Large", large, largeMasked, false},
        {"LargeThenEndOfFile", large, largeMasked, true},
    };
    Live.FHideEnabled = true;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.Name);
        Client c(Port());
        ASSERT_TRUE(c.WaitForReply("220 "));
        const std::string commands = "EHLO client.test\r\nMAIL FROM:<me@example.org>\r\nRCPT TO:<ann@example.org>\r\n"
                                     "DATA\r\n";
        std::string all = commands + k.Message + ".\r\nQUIT\r\n";
        std::size_t written = 0;
        ASSERT_TRUE(RunLoopUntil([&] {
            c.SendSomeOf(all, written);
            return written == all.size();
        }, 30s));
        if (k.HalfClose) {
            ASSERT_EQ(::shutdown(c.Fd, SHUT_WR), 0);
        }
        ASSERT_TRUE(c.WaitForReply(Bye));
        EXPECT_EQ(Server.At(i).Received, commands + k.Masked + ".\r\nQUIT\r\n");
        EXPECT_EQ(c.Replies, Greeting + PlainEhlo + Ok + Ok + GoAhead + Queued + Bye);
    }
    EXPECT_EQ(LogCount("Parsing headers"), 4);
}

// A client that ends its stream in the middle of an address: nothing more
// will complete it, and none of it goes to the server.
TEST_F(RelayFixture, AClientThatEndsInsideAnAddressSendsNothingOfIt)
{
    Live.FHideEnabled = true;
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(c.Send("To: Ann <ann@exam"));
    ASSERT_EQ(::shutdown(c.Fd, SHUT_WR), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return Server.At(0).Closed || Server.At(0).Received.size() > 12; }));
    RunLoopFor(100ms);
    EXPECT_EQ(Server.At(0).Received, "DATA\r\nTo: Ann:;");
}

// Pipelined commands with refused ones among them: every reply in the
// order of the commands, the relay's own in its place, never ahead of the
// server's reply to an earlier command however late that comes.
TEST_F(RelayFixture, PipelinedCommandsKeepTheirReplyOrderWithOwnRepliesAmongThem)
{
    TestSmtpServer pipelining(true);
    Relay.GatewayPort = pipelining.Port();
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("EHLO x\r\n", "250 8BITMIME"));
    ASSERT_TRUE(c.Send("MAIL FROM:<a@b.org>\r\nSTARTTLS\r\nRCPT TO:<c@d.org>\r\nBDAT 5\r\n12345RCPT TO:<e@f.org>\r\n"
                       "NOOP\r\n"));
    ASSERT_TRUE(c.WaitForReply(Ok, 4));
    const std::string ehlo = "250-test.invalid\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
    EXPECT_EQ(c.Replies, Greeting + ehlo + Ok + StartTlsRefused + Ok + BdatRefused + Ok + Ok);
    EXPECT_EQ(pipelining.At(0).Received,
              "EHLO x\r\nMAIL FROM:<a@b.org>\r\nRCPT TO:<c@d.org>\r\nRCPT TO:<e@f.org>\r\nNOOP\r\n");

    // The answer to the message is slow; the refusal behind it waits.
    pipelining.MessageAnswerDelayMs = 300;
    ASSERT_TRUE(c.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(c.Send(Header + ".\r\nSTARTTLS\r\n"));
    RunLoopFor(100ms);
    ReadAvailable(c.Fd, c.Replies);
    EXPECT_FALSE(Contains(c.Replies, Queued)) << "the server's answer is not there yet";
    EXPECT_FALSE(Contains(c.Replies.substr(c.Replies.rfind("354 ")), "502")) << "so the refusal waits";
    ASSERT_TRUE(c.WaitForReply(StartTlsRefused, 2));
    EXPECT_EQ(c.Replies.substr(c.Replies.rfind("354 ")), GoAhead + Queued + StartTlsRefused);
}

// While the server has not answered DATA, nothing after it goes, and
// nothing grows: the message waits in the relay's bounded buffer and the
// kernel. The go-ahead lets it go, masked.
TEST_F(RelayFixture, AMessageWaitingForItsGoAheadStaysBoundedAndGoesMaskedAfterIt)
{
    Live.FHideEnabled = true;
    Server.PauseNewSessions = true;
    Client c(Port(), 16384);
    ASSERT_TRUE(c.WaitForReply("220 "));
    const std::string message = Message(8 * 1024 * 1024);
    const std::string all = "DATA\r\n" + message + ".\r\n";
    std::size_t written = 0;
    ASSERT_TRUE(c.FillUntilRefused(all, written)) << "the whole message fitted into the kernel buffers";
    auto* record = Relay.DataOf(Relay.Hook.Connections(0));
    ASSERT_TRUE(RunLoopUntil([&] {
        c.SendSomeOf(all, written);
        return record->Dialogue.ClientCount() == TClientBytes::ReadCapacity;
    }));
    RunLoopFor(100ms);
    EXPECT_EQ(record->Dialogue.ClientCount(), TClientBytes::ReadCapacity);
    EXPECT_EQ(record->Dialogue.ToServer().size(), 0u);
    EXPECT_EQ(record->Dialogue.ClientMode(), TClientMode::AwaitingDataReply);
    EXPECT_LT(written, all.size());

    Server.SetPaused(0, false);
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            c.SendSomeOf(all, written);
            Server.SetPaused(0, false);
            return Server.At(0).Messages == 1;
        },
        60s));
    std::string masked = message;
    const std::string to = "To: Ann <ann@example.org>, bob@example.org";
    masked.replace(masked.find(to), to.size(), "To: Ann:;,");
    EXPECT_TRUE(Server.At(0).Received == "DATA\r\n" + masked + ".\r\n");
    EXPECT_EQ(LogCount("Parsing headers"), 1);
}

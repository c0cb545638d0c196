// The dialogue followed in both directions: what reaches the server and what
// reaches the client for client command sequences and server replies.

#include "relay/dialogue.h"
#include "tests/support/dialogue_output.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One connection's dialogue driven without sockets: what it releases goes
// to the server at once, what it owes the client is taken at once.
class TSession {
public:
    // Builds the dialogue over Live and routes each line it logs into Log, so tests can compare
    // logged text exactly. The lambda captures this.
    TSession() : D(std::make_unique<TSmtpDialogue>(Live, [this](const std::string& Line) { Log.push_back(Line); }))
    {
        // Masking starts on for every session. Cases that test it off clear HideEnabled after
        // construction and expect the change to take effect, as MaskingOffStillFollowsTheMessage
        // shows.
        Live.FHideEnabled = true;
    }

    TLiveSettings Live;
    // These are aliases into Live, so a case can flip one setting by name without reaching into
    // the settings object.
    bool& HideEnabled = Live.FHideEnabled;
    bool& HideSender = Live.FHideSender;
    std::string ToServer;
    std::string ToClient;
    std::vector<std::string> Log;
    // This latches to true once the dialogue's verdict says the connection ends, and never goes
    // back to false.
    bool Closed = false;

    // Feeds a client chunk in as many calls as the dialogue's room allows, draining after each
    // one. Draining sends released bytes on and frees room, so a chunk larger than the buffer
    // still goes in whole.
    void Client(const std::string& Data)
    {
        std::size_t Done = 0;
        while (Done < Data.size()) {
            // With no room, FeedClient could accept nothing, and the loop would never advance. The
            // assertion turns that stall into a failure; it returns only from this helper.
            ASSERT_GT(D->ClientRoom(), 0) << "the reader would stall";
            Done += D->FeedClient(Data.data() + Done, Data.size() - Done);
            Drain();
        }
    }

    void Server(const std::string& Data)
    {
        // The reply side keeps no backlog. Every server chunk must be taken whole in one call, so
        // the check compares the taken count with the chunk size.
        const std::size_t Taken = D->FeedServer(Data.data(), Data.size());
        ASSERT_EQ(Taken, Data.size()) << "the reply filter leaves nothing over";
        Drain();
    }

    // Each piece as its own chunk.
    void ServerPieces(const std::vector<std::string>& Pieces)
    {
        for (const auto& Piece : Pieces)
            Server(Piece);
    }

    const TSmtpDialogue& Data() const { return *D; }

    // The client's end-of-file: what is held is decided, and what is
    // released goes. Returns whether bytes still wait for a reply.
    bool ClientEnds()
    {
        // End-of-file makes the dialogue decide what it still holds. Draining afterwards collects
        // whatever that decision released. A count above zero means bytes remain that only a
        // server reply can settle, such as bytes after DATA.
        D->ClientEnded();
        Drain();
        return D->ClientCount() > 0;
    }

private:
    void Drain()
    {
        // Moves everything released toward the server into ToServer and everything owed to the
        // client into ToClient. The check after it keeps the rule that released bytes are never
        // more than the client bytes still counted.
        testsupport::TakeAllOutput(*D, ToServer, ToClient);
        EXPECT_LE(D->ToServer().size(), static_cast<std::size_t>(D->ClientCount()));
        // Checked after each drain, so an end that comes mid-step is not missed.
        Closed = Closed || D->Verdict().Ends;
    }

    std::unique_ptr<TSmtpDialogue> D;
};

const std::string Greeting = "220 mx.example ESMTP\r\n";
// The relay's own refusal lines. Tables expect them byte for byte in the client's stream.
const std::string StartTlsRefused = "502 5.5.1 STARTTLS is not available through this relay\r\n";
const std::string BdatRefused = "502 5.5.1 BDAT is not available through this relay, use DATA\r\n";

// --- EHLO replies ------------------------------------------------------------

struct TEhloCase {
    const char* Name;
    std::string Reply;
    std::string Expected;
    // When this is non-empty, it is the single log line expected for the reply.
    std::string Logged; // "" when nothing is withheld
};

// Lets gtest name a failing case by its Name instead of dumping its bytes.
void PrintTo(const TEhloCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

std::vector<TEhloCase> EhloCases()
{
    // The withheld keywords always appear in the log in the order STARTTLS, CHUNKING, BINARYMIME,
    // BURL, whatever their order in the reply. Case is ignored, and parameters after the keyword
    // don't matter. Only whole keywords on continuation lines of a 250 reply are removed. The
    // first line is never removed, since it names the host. When the removed line was the last,
    // the previous kept line gets the final "250 " form, so a reply left with only its first line
    // becomes "250 mx.example".
    return {
        {"StartTlsFirst", "250-mx.example\r\n250-STARTTLS\r\n250-PIPELINING\r\n250 8BITMIME\r\n",
         "250-mx.example\r\n250-PIPELINING\r\n250 8BITMIME\r\n", "Withheld from the server's EHLO reply: STARTTLS"},
        {"StartTlsInTheMiddle", "250-mx.example\r\n250-SIZE 1000\r\n250-STARTTLS\r\n250 8BITMIME\r\n",
         "250-mx.example\r\n250-SIZE 1000\r\n250 8BITMIME\r\n", "Withheld from the server's EHLO reply: STARTTLS"},
        {"StartTlsLast", "250-mx.example\r\n250-PIPELINING\r\n250 STARTTLS\r\n",
         "250-mx.example\r\n250 PIPELINING\r\n", "Withheld from the server's EHLO reply: STARTTLS"},
        {"AllWithheldButTheGreetingLine",
         "250-mx.example\r\n250-CHUNKING\r\n250-BINARYMIME\r\n250-BURL imap\r\n250 STARTTLS\r\n",
         "250 mx.example\r\n", "Withheld from the server's EHLO reply: STARTTLS CHUNKING BINARYMIME BURL"},
        {"ChunkingAndBinaryMimeLast", "250-mx.example\r\n250-8BITMIME\r\n250-CHUNKING\r\n250 BINARYMIME\r\n",
         "250-mx.example\r\n250 8BITMIME\r\n", "Withheld from the server's EHLO reply: CHUNKING BINARYMIME"},
        {"AnySpellingAndParameters", "250-mx.example\r\n250-starttls\r\n250-Chunking x=1\r\n250 HELP\r\n",
         "250-mx.example\r\n250 HELP\r\n", "Withheld from the server's EHLO reply: STARTTLS CHUNKING"},
        {"BareLfLines", "250-mx.example\n250-PIPELINING\n250 STARTTLS\n", "250-mx.example\n250 PIPELINING\n",
         "Withheld from the server's EHLO reply: STARTTLS"},
        {"LookAlikesKept", "250-mx.example\r\n250-STARTTLSX\r\n250-XCHUNKING\r\n250 SIZE\r\n",
         "250-mx.example\r\n250-STARTTLSX\r\n250-XCHUNKING\r\n250 SIZE\r\n", ""},
        {"HostNamedLikeAKeyword", "250-STARTTLS\r\n250 SIZE\r\n", "250-STARTTLS\r\n250 SIZE\r\n", ""},
        {"RefusalPassesWhole", "550-no\r\n550 STARTTLS\r\n", "550-no\r\n550 STARTTLS\r\n", ""},
        {"SingleLine", "250 mx.example\r\n", "250 mx.example\r\n", ""},
    };
}

class EhloReplyTest : public ::testing::TestWithParam<TEhloCase> {
protected:
    // The client's EHLO and the reply, cut where Pieces says.
    static TSession Run(const std::vector<std::string>& Pieces)
    {
        // Each call builds a fresh session with the greeting, the client's EHLO, then the reply
        // cut as given.
        TSession S;
        S.Server(Greeting);
        S.Client("EHLO me\r\n");
        S.ServerPieces(Pieces);
        // A plain reply afterwards must pass unchanged. That shows the filter has gone back to
        // pass-through once the EHLO reply ended.
        S.Server("250 after\r\n"); // the reply to the next command passes as it is
        return S;
    }
};

TEST_P(EhloReplyTest, ClientSeesTheReplyWithoutTheWithheldLines)
{
    const auto& Case = GetParam();
    TSession S;
    S.Server(Greeting);
    // NOOP is pipelined behind EHLO. Its reply contains the text "EHLO" and a continuation line,
    // yet must pass untouched, because only the reply that answers EHLO is filtered.
    S.Client("EHLO me\r\nNOOP\r\n");
    S.Server(Case.Reply + "250-not\r\n250 EHLO\r\n");
    EXPECT_EQ(S.ToServer, "EHLO me\r\nNOOP\r\n");
    EXPECT_EQ(S.ToClient, Greeting + Case.Expected + "250-not\r\n250 EHLO\r\n") << "only the EHLO reply changes";
    EXPECT_EQ(S.Log, Case.Logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{Case.Logged});
}

TEST_P(EhloReplyTest, EverySplitGivesTheSameBytes)
{
    const auto& Case = GetParam();
    const std::string Expected = Greeting + Case.Expected + "250 after\r\n";
    // Cut runs from 1 to size minus 1, so both pieces are always non-empty and every interior
    // boundary gets tried.
    for (std::size_t Cut = 1; Cut < Case.Reply.size(); ++Cut) {
        const auto S = Run({Case.Reply.substr(0, Cut), Case.Reply.substr(Cut)});
        ASSERT_EQ(S.ToClient, Expected) << "cut after byte " << Cut;
    }
    // Splitting into single bytes is the harshest split: every line and every code arrives one
    // byte per read.
    std::vector<std::string> Bytes;
    for (const char C : Case.Reply)
        Bytes.emplace_back(1, C);
    EXPECT_EQ(Run(Bytes).ToClient, Expected) << "one byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Table, EhloReplyTest, ::testing::ValuesIn(EhloCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(EhloReply, WithheldKeywordsAreLoggedOncePerConnection)
{
    TSession S;
    S.Server(Greeting);
    S.Client("EHLO a\r\n");
    // The second EHLO reply is filtered the same way, but its withheld keywords are not logged
    // again.
    S.Server("250-mx\r\n250 STARTTLS\r\n");
    S.Client("EHLO b\r\n");
    S.Server("250-mx\r\n250 STARTTLS\r\n");
    EXPECT_EQ(S.Log, std::vector<std::string>{"Withheld from the server's EHLO reply: STARTTLS"});
    EXPECT_EQ(S.ToClient, Greeting + "250 mx\r\n250 mx\r\n");
}

TEST(EhloReply, OverlongLastKeptLineIsClosedWithAHarmlessLine)
{
    TSession S;
    S.Server(Greeting);
    S.Client("EHLO a\r\n");
    // The kept line is 700 bytes of parameter. It reaches the client unchanged, still with its
    // hyphen, and the added "250 HELP" line closes the reply instead of a rewrite of that line.
    const std::string Long = "250-X-LONG " + std::string(700, 'p') + "\r\n";
    S.Server("250-mx\r\n" + Long + "250 STARTTLS\r\n");
    EXPECT_EQ(S.ToClient, Greeting + "250-mx\r\n" + Long + "250 HELP\r\n");
}

// --- Client command sequences ----------------------------------------------

struct TStep {
    bool FromClient;
    std::string Bytes;
};

// A named script of server and client steps, with the exact bytes each side must receive and
// whether the dialogue must end the connection.
struct TDialogueCase {
    const char* Name;
    std::vector<TStep> Steps;
    std::string ToServer;
    std::string ToClient;
    // Only a case whose client stream can no longer be followed sets this, such as a BDAT with no
    // size.
    bool Closed = false;
    // Cases that pass a second false after Closed turn masking off.
    bool HideEnabled = true;
};

void PrintTo(const TDialogueCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// Builds a client step. S builds a server step. The tables then read as a transcript.
TStep C(std::string Bytes)
{
    return {true, std::move(Bytes)};
}

TStep S(std::string Bytes)
{
    return {false, std::move(Bytes)};
}

std::vector<TDialogueCase> DialogueCases()
{
    // This server reply offers STARTTLS, which the client must never see.
    const std::string Ehlo = "250-mx\r\n250-STARTTLS\r\n250 PIPELINING\r\n";
    // Longer than the client's buffer.
    const std::size_t Long = TClientBytes::Capacity + 500;
    // In BdatIsRefusedAndItsChunkDropped, the chunk "To: a@b\r\n\r\n" is 4+3+2+2 = 11 bytes,
    // matching "BDAT 11". The relay drops those bytes and QUIT is the next command. In
    // BdatChunkSplitOverReads, the same 11 bytes come as 4+5+2 across three reads. A 354 with more
    // digits, or a refusal of DATA, leaves the following lines as commands. Own refusals queue
    // behind the reply still owed to an earlier command.
    return {
        {"StartTlsIsAnsweredByTheRelay",
         {S(Greeting), C("EHLO me\r\n"), S(Ehlo), C("STARTTLS\r\n"), C("QUIT\r\n"), S("221 bye\r\n")},
         "EHLO me\r\nQUIT\r\n",
         Greeting + "250-mx\r\n250 PIPELINING\r\n" + StartTlsRefused + "221 bye\r\n"},
        {"StartTlsAfterPipelinedCommandsWaitsForTheirReplies",
         {S(Greeting), C("EHLO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nstarttls\r\nNOOP\r\n"), S(Ehlo),
          S("250 sender ok\r\n"), S("250 rcpt ok\r\n250 noop\r\n")},
         "EHLO me\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nNOOP\r\n",
         Greeting + "250-mx\r\n250 PIPELINING\r\n250 sender ok\r\n250 rcpt ok\r\n" + StartTlsRefused +
             "250 noop\r\n"},
        {"BdatIsRefusedAndItsChunkDropped",
         {S(Greeting), C("EHLO me\r\n"), S("250 mx\r\n"), C("BDAT 11 LAST\r\nTo: a@b\r\n\r\nQUIT\r\n"),
          S("221 bye\r\n")},
         "EHLO me\r\nQUIT\r\n", Greeting + "250 mx\r\n" + BdatRefused + "221 bye\r\n"},
        {"BdatChunkSplitOverReads",
         {S(Greeting), C("BDAT 11\r\nTo: "), C("a@b\r\n"), C("\r\nRSET\r\n"), S("250 reset\r\n")},
         "RSET\r\n", Greeting + BdatRefused + "250 reset\r\n"},
        {"BdatWithoutASizeEndsTheClientStream",
         {S(Greeting), C("BDAT x\r\nTo: a@b\r\n\r\n.\r\nQUIT\r\n")}, "", Greeting + BdatRefused, true},
        {"BurlIsRefused", {S(Greeting), C("BURL imap://x LAST\r\nQUIT\r\n"), S("221 bye\r\n")}, "QUIT\r\n",
         Greeting + "502 5.5.1 BURL is not available through this relay, use DATA\r\n221 bye\r\n"},
        {"DataFollowedAtOnceByTheMessageWaitsForTheGoAhead",
         {S(Greeting), C("DATA\r\nTo: a@b\r\n\r\nbody To: c@d\r\n.\r\nQUIT\r\n"), S("354 go\r\n"),
          S("250 queued\r\n221 bye\r\n")},
         "DATA\r\nTo: undisclosed-recipients:;\r\n\r\nbody To: c@d\r\n.\r\nQUIT\r\n", Greeting + "354 go\r\n250 queued\r\n221 bye\r\n"},
        {"GoAheadWithoutText",
         {S(Greeting), C("DATA\r\n"), S("354\r\n"), C("Cc: a@b\r\n\r\n.\r\n")}, "DATA\r\nCc: undisclosed-recipients:;\r\n\r\n.\r\n",
         Greeting + "354\r\n"},
        {"GoAheadCodeWithMoreDigitsIsNoGoAhead",
         {S(Greeting), C("DATA\r\nSTARTTLS\r\n"), S("3540 x\r\n")}, "DATA\r\n",
         Greeting + "3540 x\r\n" + StartTlsRefused},
        {"RefusedDataLeavesTheRestCommands",
         {S(Greeting), C("DATA\r\nSTARTTLS\r\nNOOP\r\n"), S("503 need RCPT\r\n"), S("250 ok\r\n")},
         "DATA\r\nNOOP\r\n", Greeting + "503 need RCPT\r\n" + StartTlsRefused + "250 ok\r\n"},
        {"CommandsAfterTheMessageAreScannedAgain",
         {S(Greeting), C("DATA\r\n"), S("354 go\r\n"), C("To: a@b\r\n.\r\nSTARTTLS\r\nMAIL FROM:<x@y>\r\n"),
          S("250 queued\r\n"), S("250 sender\r\n")},
         "DATA\r\nTo: undisclosed-recipients:;\r\n.\r\nMAIL FROM:<x@y>\r\n",
         Greeting + "354 go\r\n250 queued\r\n" + StartTlsRefused + "250 sender\r\n"},
        {"BareLfMessageEnd",
         {S(Greeting), C("DATA\n"), S("354 go\n"), C("To: a@b\n\nbody\n.\nBDAT 1\nxNOOP\n"), S("250 ok\n"),
          S("250 noop\n")},
         "DATA\nTo: undisclosed-recipients:;\n\nbody\n.\nNOOP\n", Greeting + "354 go\n250 ok\n" + BdatRefused + "250 noop\n"},
        {"DotLinesInsideTheMessageDoNotEndIt",
         {S(Greeting), C("DATA\r\n"), S("354 go\r\n"), C("Subject: x\r\n\r\n..\r\n.x\r\nSTARTTLS\r\n.\r\n")},
         "DATA\r\nSubject: x\r\n\r\n..\r\n.x\r\nSTARTTLS\r\n.\r\n", Greeting + "354 go\r\n"},
        {"MaskingOffStillFollowsTheMessage",
         {S(Greeting), C("DATA\r\n"), S("354 go\r\n"), C("To: a@b\r\n\r\n.\r\nSTARTTLS\r\n"), S("250 ok\r\n")},
         "DATA\r\nTo: a@b\r\n\r\n.\r\n", Greeting + "354 go\r\n250 ok\r\n" + StartTlsRefused, false, false},
        {"ManyRefusalsBehindAnOutstandingReply",
         {S(Greeting), C("NOOP\r\nSTARTTLS\r\nSTARTTLS\r\nSTARTTLS\r\nSTARTTLS\r\nSTARTTLS\r\nSTARTTLS\r\nRSET\r\n"),
          S("250 noop\r\n"), S("250 reset\r\n")},
         "NOOP\r\nRSET\r\n",
         Greeting + "250 noop\r\n" + StartTlsRefused + StartTlsRefused + StartTlsRefused + StartTlsRefused +
             StartTlsRefused + StartTlsRefused + "250 reset\r\n"},
        {"LongCommandLinesPassOrGoByTheirVerb",
         {S(Greeting), C("NOOP " + std::string(Long, 'n') + "\r\nSTARTTLS " + std::string(Long, 's') + "\r\n"),
          S("250 noop\r\n")},
         "NOOP " + std::string(Long, 'n') + "\r\n", Greeting + "250 noop\r\n" + StartTlsRefused},
    };
}

class DialogueTest : public ::testing::TestWithParam<TDialogueCase> {
protected:
    // Every step is cut into chunks of Piece bytes. A Piece larger than a step feeds that step
    // whole.
    static TSession Run(const TDialogueCase& Case, std::size_t Piece)
    {
        TSession Session;
        // Set after construction. The dialogue already exists and reads the setting from Live.
        Session.HideEnabled = Case.HideEnabled;
        for (const auto& Step : Case.Steps) {
            for (std::size_t I = 0; I < Step.Bytes.size(); I += Piece) {
                const std::string Part = Step.Bytes.substr(I, Piece);
                if (Step.FromClient)
                    Session.Client(Part);
                else
                    Session.Server(Part);
            }
        }
        return Session;
    }
};

TEST_P(DialogueTest, ServerAndClientReceiveExactly)
{
    const auto& Case = GetParam();
    // Piece sizes of 1, 3 and 17 cut lines, codes and message ends at different places. The result
    // must be the same as with whole steps.
    for (const std::size_t Piece : {std::size_t{100000}, std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
        const auto Session = Run(Case, Piece);
        EXPECT_EQ(Session.ToServer, Case.ToServer) << "pieces of " << Piece;
        EXPECT_EQ(Session.ToClient, Case.ToClient) << "pieces of " << Piece;
        EXPECT_EQ(Session.Closed, Case.Closed) << "pieces of " << Piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DialogueTest, ::testing::ValuesIn(DialogueCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(Dialogue, NothingAfterDataGoesOutBeforeTheReply)
{
    TSession Session;
    Session.Server(Greeting);
    // Nothing after DATA may reach the server before DATA's reply decides whether it is message or
    // commands.
    Session.Client("DATA\r\nTo: a@b\r\n");
    EXPECT_EQ(Session.ToServer, "DATA\r\n");
    // "To: a@b\r\n" is 9 bytes. They are counted as held, but none of them is released.
    EXPECT_EQ(Session.Data().ClientCount(), 9) << "the message waits in Buffer";
    // Fills the buffer to exactly ReadCapacity, so one feed takes all of it and leaves no room.
    const std::string Rest(TClientBytes::ReadCapacity - 9, 'x');
    Session.Client(Rest);
    EXPECT_EQ(Session.Data().ClientCount(), TClientBytes::ReadCapacity) << "and the reader stops there";
    EXPECT_EQ(Session.Data().ClientRoom(), 0);
    // The go-ahead releases everything held. The To line comes out masked, and Rest passes
    // unchanged as body.
    Session.Server("354 go\r\n");
    EXPECT_EQ(Session.ToServer, "DATA\r\nTo: undisclosed-recipients:;\r\n" + Rest);
    EXPECT_EQ(Session.Log, std::vector<std::string>{"Parsing headers"});
}

TEST(Dialogue, PartialCommandLineWaitsForItsEnd)
{
    TSession Session;
    Session.Server(Greeting);
    // An unfinished line is held until its end arrives, because its verb can't be judged yet.
    Session.Client("STARTT");
    EXPECT_EQ(Session.ToServer, "");
    Session.Client("LS\r\n");
    EXPECT_EQ(Session.ToServer, "");
    EXPECT_EQ(Session.ToClient, Greeting + StartTlsRefused);
}

// At the client's end-of-file nothing more completes what is held: a held
// header part is masked as its field's end, a last line without its end
// goes on unless it is a refused command, and bytes after DATA still wait
// for its reply.
TEST(Dialogue, EndOfTheClientStreamDecidesWhatIsHeld)
{
    struct Case {
        const char* Name;
        // This starts after the greeting, the client's DATA and a 354, except in CommandCases,
        // where only the greeting comes first.
        std::string Before; // client bytes after the greeting and a 354 to a DATA
        std::string ToServer;
    };
    // In HeldAddress, the unfinished "<ann@exa" ends the field, and the name survives as "Ann:;".
    // In the folded Cc case, everything after "Cc:" is dropped. The body case shows bytes past the
    // header pass untouched.
    const Case Cases[] = {
        {"HeldAddress", "To: Ann <ann@exa", "DATA\r\nTo: Ann:;"},
        {"HeldAddressInAFoldedField", "Subject: s\r\nCc: a@b,\r\n c@", "DATA\r\nSubject: s\r\nCc:"},
        {"BodyPassesAsItCame", "To: x\r\n\r\nbody To: a@b", "DATA\r\nTo: x\r\n\r\nbody To: a@b"},
    };
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.Name);
        TSession Session;
        Session.Server(Greeting);
        Session.Client("DATA\r\n");
        Session.Server("354 go\r\n");
        Session.Client(K.Before);
        // Returns false because nothing is left waiting for a server reply.
        EXPECT_FALSE(Session.ClientEnds());
        EXPECT_EQ(Session.ToServer, K.ToServer);
        EXPECT_EQ(Session.Data().ClientCount(), 0);
    }
    // Cases without DATA. An unfinished last line goes on unless its verb is refused; a lowercase
    // bdat counts as refused too.
    const Case CommandCases[] = {
        {"LastLineWithoutItsEnd", "NOOP", "NOOP"},
        {"RefusedLastLineIsDropped", "NOOP\r\nSTARTTLS", "NOOP\r\n"},
        {"RefusedBdatLastLineIsDropped", "bdat 10 LAST", ""},
    };
    for (const auto& K : CommandCases) {
        SCOPED_TRACE(K.Name);
        TSession Session;
        Session.Server(Greeting);
        Session.Client(K.Before);
        EXPECT_FALSE(Session.ClientEnds());
        EXPECT_EQ(Session.ToServer, K.ToServer);
        EXPECT_EQ(Session.Data().ClientCount(), 0);
    }

    // After DATA the bytes wait for the reply, which decides them.
    TSession Session;
    Session.Server(Greeting);
    Session.Client("DATA\r\nTo: a@b");
    // Returns true because "To: a@b" comes after a DATA with no reply yet, so end-of-file alone
    // can't decide it.
    EXPECT_TRUE(Session.ClientEnds());
    EXPECT_EQ(Session.ToServer, "DATA\r\n");
    Session.Server("354 go\r\n");
    // The go-ahead has made the held bytes a header. The second end-of-file then masks the held
    // address away, leaving "To:".
    EXPECT_FALSE(Session.ClientEnds());
    EXPECT_EQ(Session.ToServer, "DATA\r\nTo:");
}

TEST(Dialogue, OwnRepliesFitTheReserve)
{
    // Each text is a refused command, and the BDAT one carries its one-byte chunk. Sending it
    // before the greeting makes the refusal wait, queued, behind the greeting.
    for (const auto* Text : {"STARTTLS\r\n", "BDAT 1\r\nx", "BURL x\r\n"}) {
        TSession Session;
        Session.Client(Text);
        Session.Server(Greeting);
        // Only the refusal is measured, so the greeting's length is subtracted from the client's
        // stream.
        EXPECT_LE(Session.ToClient.size() - Greeting.size(), static_cast<std::size_t>(TSmtpDialogue::OwnReplyMax));
    }
}

} // namespace

// --- Whole sessions at every split ---------------------------------------------

namespace {

struct TSessionCase {
    const char* Name;
    std::vector<TStep> Steps;
    std::string ToServer;
    std::string ToClient;
};

void PrintTo(const TSessionCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

std::vector<TSessionCase> SessionCases()
{
    // This reply offers both STARTTLS and CHUNKING. EhloSeen is what the client must see once both
    // are withheld.
    const std::string Ehlo = "250-mx\r\n250-PIPELINING\r\n250-STARTTLS\r\n250-CHUNKING\r\n250 8BITMIME\r\n";
    const std::string EhloSeen = "250-mx\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
    // The header has a display name, two addresses and a Cc. The body has a "To:" and a
    // dot-stuffed line, which must both pass as they are.
    const std::string Message = "From: Me <me@x>\r\nTo: Ann <ann@y>, bob@z\r\nCc: c@d\r\nSubject: hi\r\n\r\n"
                                "Body To: e@f\r\n..leading dot\r\n";
    // "To: Ann <ann@y>, bob@z" becomes "To: Ann:;," and the bare Cc address becomes
    // undisclosed-recipients. Subject and body are unchanged.
    const std::string Masked = "From: Me <me@x>\r\nTo: Ann:;,\r\nCc: undisclosed-recipients:;\r\nSubject: hi\r\n\r\n"
                               "Body To: e@f\r\n..leading dot\r\n";
    // In BdatRefusedThenDataServes, the chunk "To: x@y\r\n\r\nhello\r\n" is 4+3+2+2+5+2 = 18
    // bytes, matching "BDAT 18". DATA right after it is therefore read as a command.
    // SeveralMessages checks that masking starts again for a second message in the same
    // connection.
    return {
        {"PipelinedCommands",
         {S(Greeting), C("EHLO me\r\n"), S(Ehlo),
          C("MAIL FROM:<me@x>\r\nRCPT TO:<ann@y>\r\nRCPT TO:<bob@z>\r\nDATA\r\n" + Message + ".\r\nQUIT\r\n"),
          S("250 sender\r\n250 rcpt\r\n250 rcpt\r\n354 go\r\n"), S("250 queued\r\n221 bye\r\n")},
         "EHLO me\r\nMAIL FROM:<me@x>\r\nRCPT TO:<ann@y>\r\nRCPT TO:<bob@z>\r\nDATA\r\n" + Masked + ".\r\nQUIT\r\n",
         Greeting + EhloSeen + "250 sender\r\n250 rcpt\r\n250 rcpt\r\n354 go\r\n250 queued\r\n221 bye\r\n"},
        {"StartTlsRefusedAmongCommands",
         {S(Greeting), C("EHLO me\r\nSTARTTLS\r\nMAIL FROM:<me@x>\r\n"), S(Ehlo), S("250 sender\r\n")},
         "EHLO me\r\nMAIL FROM:<me@x>\r\n", Greeting + EhloSeen + StartTlsRefused + "250 sender\r\n"},
        {"BdatRefusedThenDataServes",
         {S(Greeting), C("EHLO me\r\n"), S(Ehlo), C("BDAT 18 LAST\r\nTo: x@y\r\n\r\nhello\r\nDATA\r\n"),
          S("354 go\r\n"), C(Message + ".\r\n"), S("250 queued\r\n")},
         "EHLO me\r\nDATA\r\n" + Masked + ".\r\n",
         Greeting + EhloSeen + BdatRefused + "354 go\r\n250 queued\r\n"},
        {"SeveralMessages",
         {S(Greeting), C("MAIL FROM:<a@b>\r\n"), S("250 ok\r\n"), C("DATA\r\n"), S("354 go\r\n"),
          C(Message + ".\r\nMAIL FROM:<a@b>\r\nDATA\r\n"), S("250 one\r\n250 ok\r\n354 go\r\n"),
          C("To: t@u\r\n\r\n.\r\nQUIT\r\n"), S("250 two\r\n221 bye\r\n")},
         "MAIL FROM:<a@b>\r\nDATA\r\n" + Masked + ".\r\nMAIL FROM:<a@b>\r\nDATA\r\nTo: undisclosed-recipients:;\r\n\r\n.\r\nQUIT\r\n",
         Greeting + "250 ok\r\n354 go\r\n250 one\r\n250 ok\r\n354 go\r\n250 two\r\n221 bye\r\n"},
    };
}

class WholeSessionTest : public ::testing::TestWithParam<TSessionCase> {
protected:
    // Every step whole, except step Cut, which goes in two reads split
    // after byte At.
    static TSession Run(const TSessionCase& Case, std::size_t Cut, std::size_t At)
    {
        TSession Session;
        for (std::size_t I = 0; I < Case.Steps.size(); ++I) {
            const TStep& Step = Case.Steps[I];
            std::vector<std::string> Parts{Step.Bytes};
            // Only step Cut is divided. All other steps go whole, so each failure points at one
            // boundary.
            if (I == Cut)
                Parts = {Step.Bytes.substr(0, At), Step.Bytes.substr(At)};
            for (const auto& Part : Parts) {
                // An empty part would be a read with no bytes, so it is not fed.
                if (Part.empty())
                    continue;
                if (Step.FromClient)
                    Session.Client(Part);
                else
                    Session.Server(Part);
            }
        }
        return Session;
    }
};

TEST_P(WholeSessionTest, EverySplitOfEveryStepGivesTheSameBytes)
{
    const auto& Case = GetParam();
    // Runs every step split at every interior byte, which is quadratic in step length.
    for (std::size_t Cut = 0; Cut < Case.Steps.size(); ++Cut) {
        for (std::size_t At = 1; At < Case.Steps[Cut].Bytes.size(); ++At) {
            const TSession Session = Run(Case, Cut, At);
            ASSERT_EQ(Session.ToServer, Case.ToServer) << "step " << Cut << " split after byte " << At;
            ASSERT_EQ(Session.ToClient, Case.ToClient) << "step " << Cut << " split after byte " << At;
            // None of these sessions contains anything that may end the connection.
            ASSERT_FALSE(Session.Closed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WholeSessionTest, ::testing::ValuesIn(SessionCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A body of some MiB passes in blocks of the client buffer's size; its end
// line is found wherever it falls against a block's edge, and a line that
// only looks like it ("..", ".x") ends nothing there.
TEST(Dialogue, TheEndLineOfALargeBodyIsFoundAtEveryPositionAgainstABlockEdge)
{
    const std::string Header = "To: a@b\r\nSubject: big\r\n\r\n";
    // Blocks of ReadCapacity are the most one feed can take.
    const std::size_t Block = TClientBytes::ReadCapacity;
    std::string Line = "A body line with an address c@d and nothing else of note.\r\n";
    for (const char* Decoy : {"..\r\n", ".x\r\n", ". \r\n"}) {
        for (std::size_t Offset = 0; Offset < 12; ++Offset) {
            SCOPED_TRACE(std::string(Decoy) + " offset " + std::to_string(Offset));
            // The client's stream after the go-ahead: header, body, the
            // decoy and the end line straddling the edge of the 33rd block.
            const std::size_t Edge = 32 * Block;
            std::string Body = Header;
            // Each added line keeps Body shorter than Edge - 8 + Offset. The 'p' padding is
            // therefore at least one byte and at most one Line long.
            while (Body.size() + Line.size() < Edge - 8 + Offset)
                Body += Line;
            // After the padding and "\r\n", Body ends at Edge - 6 + Offset, and the 4-byte decoy
            // ends it at Edge - 2 + Offset. With Offset 0, ".\r" falls in block 32 and "\n" begins
            // block 33. With Offset 2, "." is the first byte of block 33.
            Body += std::string(Edge - 8 + Offset - Body.size(), 'p') + "\r\n";
            Body += Decoy;
            const std::string Stream = Body + ".\r\nSTARTTLS\r\nNOOP\r\n";
            TSession Session;
            Session.Server(Greeting);
            Session.Client("DATA\r\n");
            Session.Server("354 go\r\n");
            Session.Client(Stream);
            Session.Server("250 queued\r\n250 noop\r\n");
            // Body.substr(9) drops the 9-byte "To: a@b\r\n", which is replaced by its masked form.
            // STARTTLS after the end line is refused, so only NOOP follows.
            const std::string Expected = "DATA\r\nTo: undisclosed-recipients:;\r\n" + Body.substr(9) + ".\r\nNOOP\r\n";
            // Sizes are compared first and the contents only as a boolean. A failure then does not
            // print strings several MiB long.
            ASSERT_EQ(Session.ToServer.size(), Expected.size());
            ASSERT_TRUE(Session.ToServer == Expected) << "the bytes differ";
            ASSERT_EQ(Session.ToClient, Greeting + "354 go\r\n250 queued\r\n" + StartTlsRefused + "250 noop\r\n");
        }
    }
}

} // namespace

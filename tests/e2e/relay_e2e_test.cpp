// Messages sent by a real mail client (swaks) through the relay to a real
// server (smtp-sink), and compared with the same messages sent straight to
// that server: the envelope and the body must arrive as they would without
// the relay, and only the addresses of the address fields may be gone.

#include "platform/errors.h"
#include "relay/relay.h"
#include "tests/e2e/mail_tools.h"
#include "tests/support/loop.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::SinkDump;
using e2e::SmtpSink;
using e2e::SwaksRun;

constexpr char EnvelopeFrom[] = "me@x.org";

// One header line as the client sends it and as the server must get it
// with masking on (CR LF left off both).
struct HeaderLine {
    std::string Sent;
    std::string Masked;
    bool IsFrom = false;
};

struct TestMessage {
    std::string Name;
    std::vector<HeaderLine> Headers;
    std::string Body; // CR LF lines
    std::vector<std::string> Recipients;
};

std::string Joined(const std::vector<std::string>& Parts, const std::string& Separator)
{
    std::string text;
    for (std::size_t i = 0; i < Parts.size(); ++i)
        text += (i ? Separator : "") + Parts[i];
    return text;
}

std::string BodyWithEveryKindOfLine()
{
    std::string body =
        "Hello all,\r\n"
        "To: body@x.org is body text and stays.\r\n"
        "Cc: nor is this a header\r\n"
        ".a line that starts with a dot\r\n"
        "..and one with two\r\n"
        ".\r\n"
        "Bytes above 0x7F: caf\xe9 \xff@\x80 \xa0<8bit@x.org>\r\n"
        "\r\n"
        "After an empty line in the body.\r\n";
    // Long enough to pass through the relay's buffer many times, with a
    // line longer than the buffer.
    body += std::string(3000, 'L') + "\r\n";
    for (int i = 0; i < 300; ++i)
        body += "line " + std::to_string(i) + " of the body, address user" + std::to_string(i) + "@x.org\r\n";
    body += "The end.\r\n";
    return body;
}

TestMessage EverydayMessage()
{
    TestMessage m;
    m.Name = "everyday";
    m.Headers = {
        {"From: \"Me Myself\" <me@x.org>", "From: \"Me Myself\":;", true},
        {"To: Ann <ann@x.org>, bob@y.org", "To: Ann:;,"},
        {"Cc: \"Doe, Jane\" <jane@z.org>,", "Cc: \"Doe, Jane\":;,"},
        {"\tCarl <carl@w.net>", "\tCarl:;"},
        {"bcc: hidden@x.org", "bcc: undisclosed-recipients:;"},
        {"Reply-To: back@x.org", "Reply-To: back@x.org"},
        {"Subject: lunch at noon, ask ann@x.org", "Subject: lunch at noon, ask ann@x.org"},
        {"Message-ID: <1234.5678@x.org>", "Message-ID: <1234.5678@x.org>"},
        {"MIME-Version: 1.0", "MIME-Version: 1.0"},
        {"Content-Type: text/plain; charset=ISO-8859-1", "Content-Type: text/plain; charset=ISO-8859-1"},
    };
    m.Body = BodyWithEveryKindOfLine();
    m.Recipients = {"ann@x.org", "bob@y.org", "jane@z.org", "carl@w.net", "hidden@x.org"};
    return m;
}

// Address fields far longer than the relay's buffer: a folded To with a
// recipient per line and a Cc on a single line of several thousand bytes,
// so that tokens are cut between reads.
TestMessage CrowdedMessage()
{
    TestMessage m;
    m.Name = "crowded";
    m.Headers.push_back({"From: Sender Person <me@x.org>", "From: Sender Person:;", true});
    for (int i = 0; i < 60; ++i) {
        const std::string name = "Person Number" + std::to_string(i);
        const std::string address = "<person" + std::to_string(i) + "@recipients.example.org>";
        const std::string lead = i == 0 ? "To: " : "\t";
        const std::string comma = i == 59 ? "" : ",";
        m.Headers.push_back({lead + name + " " + address + comma, lead + name + ":;" + comma});
    }
    std::string cc = "Cc: ";
    const std::string ccMasked = "Cc: undisclosed-recipients:;";
    for (int i = 0; i < 120; ++i)
        cc += (i ? ", " : "") + std::string("copy") + std::to_string(i) + "@copies.example.org";
    m.Headers.push_back({cc, ccMasked});
    m.Headers.push_back({"Subject: many people", "Subject: many people"});
    m.Body = "Short body.\r\nTo: still@body.org\r\n";
    m.Recipients = {"person0@recipients.example.org", "person59@recipients.example.org",
                    "copy0@copies.example.org"};
    return m;
}

std::vector<TestMessage> AllMessages()
{
    return {EverydayMessage(), CrowdedMessage()};
}

std::string WireText(const TestMessage& M)
{
    std::string text;
    for (const HeaderLine& h : M.Headers)
        text += h.Sent + "\r\n";
    return text + "\r\n" + M.Body;
}

struct RelayCase {
    const char* Name;
    bool HideEnabled;
    bool HideSender;
    bool Pipelining; // the server offers it and the client uses it
};

void PrintTo(const RelayCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

// The header block the server should get, as the sink writes it.
std::string ExpectedHeaders(const TestMessage& M, const RelayCase& C)
{
    std::string text;
    for (const HeaderLine& h : M.Headers) {
        const bool masked = C.HideEnabled && (!h.IsFrom || C.HideSender);
        text += (masked ? h.Masked : h.Sent) + "\n";
    }
    return text;
}

// The message split at its first empty line: {headers with their line
// ends, body}.
std::pair<std::string, std::string> SplitAtEmptyLine(const std::string& Message)
{
    const std::size_t end = Message.find("\n\n");
    if (end == std::string::npos)
        return {Message, {}};
    return {Message.substr(0, end + 1), Message.substr(end + 2)};
}

// The relay in-process, on a free port, with the sink as its server.
class LiveRelay {
public:
    LiveRelay(const RelayCase& C, int ServerPort)
        : Relay(Live, [this](const std::string& Text) { Log.push_back(Text); })
    {
        Live.FSMTPHost = "127.0.0.1";
        Live.FHideEnabled = C.HideEnabled;
        Live.FHideSender = C.HideSender;
        Relay.GatewayPort = ServerPort;
        Relay.Hook.Port = 0;
        Relay.ActivateListener();
    }

    int Port() const { return Relay.Hook.BoundPort(); }
    bool Listening() const { return Relay.Hook.Active(); }
    long Logged(const std::string& Text) const { return std::count(Log.begin(), Log.end(), Text); }

    TLiveSettings Live;
    std::vector<std::string> Log;
    TRelay Relay;
};

class RelayWithMailSoftware : public ::testing::TestWithParam<RelayCase> {
protected:
    void SetUp() override
    {
        for (const char* tool : {"swaks", "smtp-sink"}) {
            if (!e2e::FindTool(tool).empty())
                continue;
            const std::string why = std::string(tool) + " is not installed (packages swaks and postfix)";
            if (e2e::UnderCI())
                FAIL() << why;
            GTEST_SKIP() << why << "; the end-to-end tests need it";
        }
        PreviousDisplay = SetErrorDisplay([this](const std::string& Text) { Errors.push_back(Text); });
        ASSERT_TRUE(Files.isValid());
    }

    void TearDown() override
    {
        if (PreviousDisplay)
            SetErrorDisplay(PreviousDisplay);
        EXPECT_TRUE(Errors.empty()) << "shown to the user: " << Joined(Errors, " | ");
    }

    std::string WriteDataFile(const TestMessage& M, const std::string& Tag)
    {
        const QString path = Files.filePath(QString::fromStdString(M.Name + "-" + Tag + ".eml"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        const std::string text = WireText(M);
        file.write(text.data(), static_cast<qint64>(text.size()));
        return path.toStdString();
    }

    SwaksRun::Options SendOptions(const TestMessage& M, int Port, const std::string& Helo)
    {
        SwaksRun::Options o;
        o.Port = Port;
        o.Helo = Helo;
        o.From = EnvelopeFrom;
        o.To = Joined(M.Recipients, ",");
        o.DataFile = WriteDataFile(M, Helo);
        o.Pipelining = GetParam().Pipelining;
        return o;
    }

    // Runs the clients side by side, serving the relay from the loop,
    // until all have ended.
    static void RunAll(std::vector<std::unique_ptr<SwaksRun>>& Runs)
    {
        for (auto& run : Runs)
            run->Start();
        const bool ended = testsupport::RunLoopUntil(
            [&] { return std::all_of(Runs.begin(), Runs.end(), [](auto& r) { return r->Finished(); }); }, 60s);
        EXPECT_TRUE(ended) << "a client did not finish within 60 s";
        for (auto& run : Runs)
            EXPECT_TRUE(run->Succeeded()) << run->Output();
    }

    static void SendOne(const SwaksRun::Options& O)
    {
        std::vector<std::unique_ptr<SwaksRun>> runs;
        runs.push_back(std::make_unique<SwaksRun>(O));
        RunAll(runs);
    }

    // Compares what came through the relay with what came straight.
    void ExpectRelayed(const TestMessage& M, const SinkDump& Direct, const SinkDump& Relayed)
    {
        const RelayCase& c = GetParam();
        std::vector<std::string> envelope;
        for (const std::string& r : M.Recipients)
            envelope.push_back("<" + r + ">");
        EXPECT_EQ(Direct.MailArgs, "<" + std::string(EnvelopeFrom) + ">");
        EXPECT_EQ(Direct.RcptArgs, envelope);
        EXPECT_EQ(Relayed.MailArgs, Direct.MailArgs);
        EXPECT_EQ(Relayed.RcptArgs, Direct.RcptArgs);

        const auto [directHeaders, directBody] = SplitAtEmptyLine(Direct.Message);
        const auto [relayedHeaders, relayedBody] = SplitAtEmptyLine(Relayed.Message);
        // The direct copy shows that the sink stores the headers as sent.
        EXPECT_EQ(directHeaders, ExpectedHeaders(M, RelayCase{"", false, false, false}));
        EXPECT_EQ(relayedHeaders, ExpectedHeaders(M, c));
        EXPECT_TRUE(relayedBody == directBody) << "the body differs (" << relayedBody.size() << " bytes relayed, "
                                               << directBody.size() << " sent straight)";
        if (!c.HideEnabled) {
            EXPECT_TRUE(Relayed.Message == Direct.Message);
        }
    }

    QTemporaryDir Files;
    std::vector<std::string> Errors;
    TErrorDisplay PreviousDisplay;
};

TEST_P(RelayWithMailSoftware, MessagesArriveWithOnlyHeaderAddressesRemoved)
{
    const RelayCase& c = GetParam();
    SmtpSink sink(c.Pipelining);
    ASSERT_EQ(sink.Failure(), "");
    LiveRelay relay(c, sink.Port());
    ASSERT_TRUE(relay.Listening());

    const std::vector<TestMessage> messages = AllMessages();
    for (const TestMessage& m : messages) {
        SCOPED_TRACE(m.Name);
        SendOne(SendOptions(m, sink.Port(), "direct-" + m.Name));
        SendOne(SendOptions(m, relay.Port(), "relayed-" + m.Name));
        SinkDump direct, relayed;
        ASSERT_TRUE(sink.DumpFor("direct-" + m.Name, direct));
        ASSERT_TRUE(sink.DumpFor("relayed-" + m.Name, relayed));
        ExpectRelayed(m, direct, relayed);
    }

    const long expectedFilterRuns = c.HideEnabled ? static_cast<long>(messages.size()) : 0;
    EXPECT_EQ(relay.Logged("Parsing headers"), expectedFilterRuns);
    EXPECT_EQ(relay.Logged("Header end found"), expectedFilterRuns);
    EXPECT_EQ(relay.Logged("HookClientConnect"), static_cast<long>(messages.size()));
}

// Several mail clients at once, each with its own gateway: no connection
// may see another's data or filter state.
TEST_P(RelayWithMailSoftware, ClientsSendingAtOnceKeepTheirMessagesApart)
{
    const RelayCase& c = GetParam();
    SmtpSink sink(c.Pipelining);
    ASSERT_EQ(sink.Failure(), "");
    LiveRelay relay(c, sink.Port());
    ASSERT_TRUE(relay.Listening());

    constexpr int Clients = 4;
    std::vector<TestMessage> messages;
    for (int i = 0; i < Clients; ++i) {
        messages.push_back(i % 2 ? CrowdedMessage() : EverydayMessage());
        messages.back().Name += std::to_string(i);
        messages.back().Body += "Client " + std::to_string(i) + " signing off.\r\n";
    }
    std::vector<std::unique_ptr<SwaksRun>> direct, relayed;
    for (const TestMessage& m : messages) {
        direct.push_back(std::make_unique<SwaksRun>(SendOptions(m, sink.Port(), "direct-" + m.Name)));
        relayed.push_back(std::make_unique<SwaksRun>(SendOptions(m, relay.Port(), "relayed-" + m.Name)));
    }
    RunAll(direct);
    RunAll(relayed);

    for (const TestMessage& m : messages) {
        SCOPED_TRACE(m.Name);
        SinkDump straight, through;
        ASSERT_TRUE(sink.DumpFor("direct-" + m.Name, straight));
        ASSERT_TRUE(sink.DumpFor("relayed-" + m.Name, through));
        ExpectRelayed(m, straight, through);
    }
    EXPECT_TRUE(testsupport::RunLoopUntil([&] { return relay.Logged("HookClientDisconnect") == Clients; }, 10s))
        << relay.Logged("HookClientDisconnect") << " of " << Clients << " clients seen leaving";
}

const RelayCase RelayCases[] = {
    {"MaskingOff", false, false, true},
    {"MaskingOff_SenderSwitchAlone", false, true, false},
    {"MaskingOn", true, false, false},
    {"MaskingOn_Pipelining", true, false, true},
    {"SenderMasking", true, true, false},
    {"SenderMasking_Pipelining", true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RelayWithMailSoftware, ::testing::ValuesIn(RelayCases),
                         [](const ::testing::TestParamInfo<RelayCase>& Info) { return std::string(Info.param.Name); });

} // namespace

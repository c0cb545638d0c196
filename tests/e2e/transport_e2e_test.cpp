// No transport path past the filter, with real mail software: clients that
// use STARTTLS when it is offered are not offered it and stay on a plain
// connection the relay can mask, a BDAT the client sends anyway is refused
// before the server, and clients that send bare-LF messages (curl with an
// ordinary Unix file, Python's smtplib with LF bytes) have them masked.

#include "platform/errors.h"
#include "relay/relay.h"
#include "tests/e2e/mail_servers.h"
#include "tests/e2e/masking_relay.h"
#include "tests/e2e/mail_tools.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::MaskingRelay;
using e2e::ProcessRun;
using e2e::StoredMessage;
using e2e::TlsOfferingServer;

// The message every client sends (CR LF lines; the bare-LF clients get the
// same with LF), and what of its header the server must get.
const std::string Header = "From: Me <me@x.org>\r\nTo: Ann <ann@example.org>, bob@example.org\r\n"
                           "Cc: carl@example.org\r\nSubject: transport\r\n\r\n";
const std::string MaskedHeader = "From: Me <me@x.org>\r\nTo: Ann:;,\r\nCc: undisclosed-recipients:;\r\nSubject: transport\r\n\r\n";
const std::string Body = "Body To: body@example.org stays.\r\n";
const std::string Withheld = "Withheld from the server's EHLO reply: STARTTLS CHUNKING BINARYMIME";

std::string WithLf(std::string Text)
{
    Text.erase(std::remove(Text.begin(), Text.end(), '\r'), Text.end());
    return Text;
}

bool Contains(const std::string& Text, const std::string& Part)
{
    return Text.find(Part) != std::string::npos;
}

// Every header address is gone and the body is as it was (a client may add
// header fields of its own in front).
void ExpectMasked(const std::string& Content, const std::string& ExpectedHeader, const std::string& ExpectedBody)
{
    EXPECT_TRUE(Contains(Content, ExpectedHeader)) << Content;
    for (const char* address : {"ann@example.org", "bob@example.org", "carl@example.org"})
        EXPECT_FALSE(Contains(Content, address)) << address << " in\n" << Content;
    EXPECT_TRUE(Contains(Content, ExpectedBody)) << Content;
}

class TransportPaths : public ::testing::Test {
protected:
    std::string Tool(const char* Name, const char* Package)
    {
        const std::string path = e2e::FindTool(Name);
        if (path.empty())
            Missing = std::string(Name) + " (package " + Package + ") is not installed";
        return path;
    }
    std::string WriteFile(const std::string& Name, const std::string& Text, bool Private = false)
    {
        const QString path = Dir.filePath(QString::fromStdString(Name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Text.data(), static_cast<qint64>(Text.size()));
        if (Private)
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return path.toStdString();
    }
    // Waits (bounded) until the server has stored Count messages.
    static std::vector<StoredMessage> MessagesOf(const TlsOfferingServer& Server, std::size_t Count)
    {
        testsupport::RunLoopUntil([&] { return Server.Messages().size() >= Count; }, 10s);
        return Server.Messages();
    }

    QTemporaryDir Dir;
    std::string Missing;
};

// Skips (or fails under CI) when a program the test needs is missing.
#define REQUIRE_TOOLS()                                                                                               \
    do {                                                                                                              \
        if (!Missing.empty()) {                                                                                       \
            if (e2e::UnderCI())                                                                                       \
                FAIL() << Missing << "; the end-to-end tests need it";                                                \
            GTEST_SKIP() << Missing;                                                                                  \
        }                                                                                                             \
    } while (0)

// swaks with --tls-optional takes STARTTLS when the server offers it (the
// direct run shows it does). Through the relay it is not offered: the
// message goes over the plain connection, masked, and swaks reports success.
TEST_F(TransportPaths, AClientThatUsesStartTlsWhenOfferedStaysPlainAndIsMasked)
{
    const std::string swaks = Tool("swaks", "swaks");
    TlsOfferingServer server;
    if (Missing.empty())
        Missing = server.Failure();
    REQUIRE_TOOLS();
    MaskingRelay relay(server.Port());
    ASSERT_TRUE(relay.Listening());
    const std::string data = WriteFile("message.eml", Header + Body);
    auto run = [&](int Port, const char* Helo) {
        ProcessRun r(swaks, {"--server", QStringLiteral("127.0.0.1:%1").arg(Port), "--helo", Helo, "--from",
                             "me@x.org", "--to", "ann@example.org", "--tls-optional", "--data",
                             QString::fromStdString("@" + data), "--timeout", "20"});
        r.Start();
        EXPECT_TRUE(r.WaitForEnd());
        EXPECT_TRUE(r.Succeeded()) << r.Output();
        return r.Output();
    };

    const std::string direct = run(server.Port(), "direct.test");
    EXPECT_TRUE(Contains(direct, "<-  250-STARTTLS")) << direct;
    EXPECT_TRUE(Contains(direct, "TLS started")) << direct;
    auto stored = MessagesOf(server, 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].OverTls);

    const std::string relayed = run(relay.Port(), "relayed.test");
    EXPECT_TRUE(Contains(relayed, "Host did not advertise STARTTLS")) << relayed;
    EXPECT_FALSE(Contains(relayed, "250-STARTTLS")) << relayed;
    EXPECT_FALSE(Contains(relayed, "CHUNKING")) << relayed;
    EXPECT_FALSE(Contains(relayed, "TLS started")) << relayed;
    stored = MessagesOf(server, 2);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[1].OverTls);
    EXPECT_EQ(stored[1].Rcpts, std::vector<std::string>{"ann@example.org"});
    ExpectMasked(stored[1].Content, MaskedHeader, Body);
    EXPECT_EQ(relay.LogCount(Withheld), 1);
}

// msmtp with "tls on" and "tls_starttls on" uses STARTTLS (the direct run
// shows it); through the relay it is not offered, and msmtp stops with an
// error of its own rather than send anything in the clear. With "tls off"
// it delivers through the relay, masked.
TEST_F(TransportPaths, MsmtpWithTlsOnIsRefusedPlainAndWithTlsOffIsMasked)
{
    const std::string msmtp = Tool("msmtp", "msmtp");
    TlsOfferingServer server;
    if (Missing.empty())
        Missing = server.Failure();
    REQUIRE_TOOLS();
    MaskingRelay relay(server.Port());
    ASSERT_TRUE(relay.Listening());
    auto config = [&](const char* Name, int Port, bool Tls) {
        std::string text = "account t\nhost 127.0.0.1\nport " + std::to_string(Port) +
                           "\nfrom me@x.org\nauth off\ntimeout 20\n";
        text += Tls ? "tls on\ntls_starttls on\ntls_trust_file " + server.CaFile() + "\n" : "tls off\n";
        return WriteFile(Name, text, true);
    };
    auto run = [&](const std::string& Config, bool& Succeeded) {
        ProcessRun r(msmtp, {"-C", QString::fromStdString(Config), "-a", "t", "ann@example.org"}, Header + Body);
        r.Start();
        EXPECT_TRUE(r.WaitForEnd());
        Succeeded = r.Succeeded();
        return r.Output();
    };

    bool ok = false;
    const std::string direct = run(config("direct.rc", server.Port(), true), ok);
    EXPECT_TRUE(ok) << direct;
    auto stored = MessagesOf(server, 1);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].OverTls);

    const std::string refused = run(config("tls.rc", relay.Port(), true), ok);
    EXPECT_FALSE(ok) << "msmtp must not report success without the TLS it was told to use";
    EXPECT_TRUE(Contains(refused, "does not support TLS")) << refused;
    testsupport::RunLoopFor(200ms);
    EXPECT_EQ(server.Messages().size(), 1u) << "nothing was delivered";

    const std::string plain = run(config("plain.rc", relay.Port(), false), ok);
    EXPECT_TRUE(ok) << plain;
    stored = MessagesOf(server, 2);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[1].OverTls);
    ExpectMasked(stored[1].Content, MaskedHeader, Body);
}

// A client that sends BDAT although CHUNKING was never offered to it (the
// server did offer it): the relay refuses it, nothing of it reaches the
// server, and the dialogue goes on to a masked DATA.
TEST_F(TransportPaths, AScriptedClientSendingBdatAnywayIsRefusedBeforeTheServer)
{
    TlsOfferingServer server;
    Missing = server.Failure();
    REQUIRE_TOOLS();
    MaskingRelay relay(server.Port());
    ASSERT_TRUE(relay.Listening());

    int fd = testsupport::ConnectLoopback(relay.Port());
    ASSERT_GE(fd, 0);
    std::string replies;
    auto say = [&](const std::string& Text, const std::string& Until) {
        const std::size_t before = replies.size();
        EXPECT_TRUE(testsupport::WriteAll(fd, Text));
        return testsupport::RunLoopUntil([&] {
            testsupport::ReadAvailable(fd, replies);
            return Contains(replies.substr(before), Until);
        }, 20s);
    };
    ASSERT_TRUE(say("", "220 "));
    ASSERT_TRUE(say("EHLO bdat.test\r\n", "250 "));
    EXPECT_FALSE(Contains(replies, "CHUNKING")) << replies;
    EXPECT_FALSE(Contains(replies, "BINARYMIME")) << replies;
    ASSERT_TRUE(say("MAIL FROM:<me@x.org>\r\n", "250 "));
    ASSERT_TRUE(say("RCPT TO:<ann@example.org>\r\n", "250 "));
    const std::string chunk = "Subject: sent by BDAT\r\nTo: <ann@example.org>\r\n\r\nchunk\r\n";
    ASSERT_TRUE(say("BDAT " + std::to_string(chunk.size()) + " LAST\r\n" + chunk, "502 5.5.1 "));
    ASSERT_TRUE(say("DATA\r\n", "354 "));
    ASSERT_TRUE(say(Header + Body + ".\r\n", "250 2.0.0"));
    ASSERT_TRUE(say("QUIT\r\n", "221 "));
    testsupport::CloseFd(fd);

    const auto stored = MessagesOf(server, 1);
    ASSERT_EQ(stored.size(), 1u);
    ExpectMasked(stored[0].Content, MaskedHeader, Body);
    testsupport::RunLoopFor(100ms);
    const std::string received = server.Received();
    EXPECT_FALSE(Contains(received, "BDAT")) << received;
    EXPECT_FALSE(Contains(received, "sent by BDAT")) << received;
    EXPECT_FALSE(Contains(replies, "500 ")) << "the server never saw the BDAT:\n" << replies;
}

// curl uploads an ordinary Unix file as it is, LF line ends and all.
TEST_F(TransportPaths, CurlWithAnLfFileIsMasked)
{
    const std::string curl = Tool("curl", "curl");
    e2e::SmtpSink sink(false);
    if (Missing.empty())
        Missing = sink.Failure();
    REQUIRE_TOOLS();
    MaskingRelay relay(sink.Port());
    ASSERT_TRUE(relay.Listening());
    // To in second place: the case that an LF-blind filter lets through.
    const std::string file = WriteFile("lf.txt", WithLf(Header + Body));
    ProcessRun r(curl, {"-sS", QStringLiteral("smtp://127.0.0.1:%1/curl.test").arg(relay.Port()), "--mail-from",
                        "me@x.org", "--mail-rcpt", "ann@example.org", "--upload-file", QString::fromStdString(file)});
    r.Start();
    ASSERT_TRUE(r.WaitForEnd());
    EXPECT_TRUE(r.Succeeded()) << r.Output();
    e2e::SinkDump dump;
    ASSERT_TRUE(sink.DumpFor("curl.test", dump));
    ExpectMasked(dump.Message, WithLf(MaskedHeader), WithLf(Body));
}

// smtplib.sendmail passes bytes as they are: LF lines reach the relay.
TEST_F(TransportPaths, PythonSmtplibWithLfBytesIsMasked)
{
    e2e::SmtpSink sink(false);
    Missing = QFile::exists(QStringLiteral("/usr/bin/python3")) ? sink.Failure() : "/usr/bin/python3 is not installed";
    REQUIRE_TOOLS();
    MaskingRelay relay(sink.Port());
    ASSERT_TRUE(relay.Listening());
    const std::string file = WriteFile("lf.txt", WithLf(Header + Body));
    const std::string script = "import smtplib, sys\n"
                               "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), local_hostname='smtplib.test', "
                               "timeout=20)\n"
                               "s.sendmail('me@x.org', ['ann@example.org'], open(sys.argv[2], 'rb').read())\n"
                               "s.quit()\n";
    ProcessRun r("/usr/bin/python3", {"-c", QString::fromStdString(script), QString::number(relay.Port()),
                                      QString::fromStdString(file)});
    r.Start();
    ASSERT_TRUE(r.WaitForEnd());
    EXPECT_TRUE(r.Succeeded()) << r.Output();
    e2e::SinkDump dump;
    ASSERT_TRUE(sink.DumpFor("smtplib.test", dump));
    ExpectMasked(dump.Message, WithLf(MaskedHeader), WithLf(Body));
}

} // namespace

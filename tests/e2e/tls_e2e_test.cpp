// Mail sent by a real client (swaks, plain text to the relay, AUTH PLAIN)
// through the relay to a real server that takes submissions only over TLS
// (aiosmtpd): TLS from the first byte, or STARTTLS required before anything
// else. The message must arrive masked, AUTH must succeed inside TLS, and a
// tap between the relay and the server shows that nothing but the relay's
// own EHLO and STARTTLS ever went over that leg in plain text.

#include "platform/errors.h"
#include "relay/relay.h"
#include "tests/e2e/mail_tools.h"
#include "tests/support/loop.h"
#include "tests/support/tcp_tap.h"
#include "tests/support/tls_pki.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr char User[] = "alice@provider.test";
constexpr char Password[] = "s3cret-Passw0rd";

const std::string MessageText =
    "From: Me <me@x.org>\r\n"
    "To: Ann <ann@x.org>, bob@y.org\r\n"
    "Cc: Carl <carl@z.org>\r\n"
    "Subject: sent over TLS\r\n"
    "\r\n"
    "The body, with an address dora@x.org in it.\r\n";

struct TlsCase {
    const char* Name;
    TSmtpSecurity Security;
};

void PrintTo(const TlsCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

class RelayToTlsServer : public ::testing::TestWithParam<TlsCase> {
protected:
    void SetUp() override
    {
        std::string why;
        if (e2e::FindTool("swaks").empty())
            why = "swaks is not installed";
        else
            why = e2e::TlsSmtpServer::Missing();
        if (!why.empty()) {
            if (e2e::UnderCI())
                FAIL() << why;
            GTEST_SKIP() << why << "; the end-to-end TLS tests need it";
        }
        PreviousDisplay = SetErrorDisplay([this](const std::string& Text) { Errors.push_back(Text); });
        ASSERT_TRUE(Files.isValid());
    }

    void TearDown() override
    {
        if (PreviousDisplay)
            SetErrorDisplay(PreviousDisplay);
        EXPECT_TRUE(Errors.empty()) << "shown to the user: " << (Errors.empty() ? "" : Errors[0]);
    }

    std::string WriteDataFile()
    {
        const QString path = Files.filePath(QStringLiteral("message.eml"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(MessageText.data(), static_cast<qint64>(MessageText.size()));
        return path.toStdString();
    }

    QTemporaryDir Files;
    std::vector<std::string> Errors;
    TErrorDisplay PreviousDisplay;
};

// Where the plain-text prefix of a STARTTLS connection ends: after the line
// that holds Marker (the relay's STARTTLS command, or the server's 220
// reply to it).
std::size_t AfterStartTls(const std::string& Bytes, const std::string& Marker)
{
    const std::size_t at = Bytes.find(Marker);
    if (at == std::string::npos)
        return std::string::npos;
    const std::size_t end = Bytes.find("\r\n", at + Marker.size());
    return end == std::string::npos ? std::string::npos : end + 2;
}

TEST_P(RelayToTlsServer, MessageArrivesMaskedAfterAuthAndNothingPassesInPlainText)
{
    const TlsCase& c = GetParam();
    const bool startTls = c.Security == TSmtpSecurity::StartTls;

    testsupport::ThrowawayPki pki;
    const testsupport::IssuedCertificate cert = pki.Issue("server", {{"mail.test"}, {"127.0.0.1"}});
    e2e::TlsSmtpServer server(startTls, cert.CertFile, cert.KeyFile, User, Password);
    ASSERT_EQ(server.Failure(), "");
    testsupport::TcpTap tap(server.Port());

    // The live settings as the user would set them; the port is the
    // tap's, which forwards to the server.
    TLiveSettings live;
    live.FSMTPHost = "127.0.0.1";
    live.FSMTPPort = tap.Port();
    live.FSMTPSecurity = c.Security;
    live.FSMTPCAFile = pki.CaFile();
    live.FHideEnabled = true;
    std::vector<std::string> log;
    TRelay relay(live, [&](const std::string& Text) { log.push_back(Text); });
    relay.Hook.Port = 0;
    relay.ActivateListener();
    ASSERT_TRUE(relay.Hook.Active());

    e2e::SwaksRun::Options o;
    o.Port = relay.Hook.BoundPort();
    o.Helo = "client.test";
    o.From = "me@x.org";
    o.To = "ann@x.org,bob@y.org,carl@z.org";
    o.DataFile = WriteDataFile();
    o.AuthUser = User;
    o.AuthPassword = Password;
    e2e::SwaksRun swaks(o);
    swaks.Start();
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return swaks.Finished(); }, 60s)) << swaks.Output();
    EXPECT_TRUE(swaks.Succeeded()) << swaks.Output() << "\nserver: " << server.Output();
    // AUTH was offered inside TLS and taken.
    EXPECT_NE(swaks.Output().find("235 "), std::string::npos) << swaks.Output();

    std::vector<std::string> messages;
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return !(messages = server.Messages()).empty(); }, 10s))
        << server.Output();
    const std::string& stored = messages[0];
    EXPECT_NE(stored.find(std::string("X-Auth: ") + User + "\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("X-Mail-From: me@x.org\n"), std::string::npos) << stored;
    for (const char* rcpt : {"ann@x.org", "bob@y.org", "carl@z.org"})
        EXPECT_NE(stored.find(std::string("X-Rcpt-To: ") + rcpt + "\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("\nTo: Ann:;,\r\nCc: Carl:;\r\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("From: Me <me@x.org>\r\n"), std::string::npos) << stored;
    EXPECT_NE(stored.find("The body, with an address dora@x.org in it.\r\n"), std::string::npos) << stored;
    const std::string header = stored.substr(0, stored.find("\r\n\r\n"));
    EXPECT_EQ(header.find("ann@x.org>"), std::string::npos) << stored;

    // The wire between the relay and the server.
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return tap.Connections() == 1; }, 5s));
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return !tap.ToClient()[0].empty(); }, 5s));
    const std::string toServer = tap.ToServer()[0];
    const std::string toClient = tap.ToClient()[0];
    std::size_t secureFrom = 0;
    std::size_t secureReplyFrom = 0;
    if (startTls) {
        // Only the relay's own commands before the handshake, in the
        // order RFC 3207 asks for, and the server's replies to them.
        secureFrom = AfterStartTls(toServer, "STARTTLS");
        ASSERT_NE(secureFrom, std::string::npos) << toServer.substr(0, 200);
        EXPECT_EQ(toServer.substr(0, secureFrom), "EHLO [127.0.0.1]\r\nSTARTTLS\r\n");
        secureReplyFrom = AfterStartTls(toClient, "\r\n220 ");
        ASSERT_NE(secureReplyFrom, std::string::npos) << toClient.substr(0, 400);
        EXPECT_EQ(toClient.compare(0, 4, "220 "), 0) << toClient.substr(0, 400);
    }
    std::string why;
    EXPECT_TRUE(testsupport::OnlyTlsRecords(toServer.substr(secureFrom), &why)) << "to the server: " << why;
    EXPECT_TRUE(testsupport::OnlyTlsRecords(toClient.substr(secureReplyFrom), &why)) << "to the relay: " << why;
    for (const char* secret : {"AUTH", "MAIL FROM", "RCPT TO", "client.test", "Subject", "alice"})
        EXPECT_EQ(toServer.find(secret), std::string::npos) << secret << " passed in plain text";
    EXPECT_EQ(std::count(log.begin(), log.end(), "TLS established with 127.0.0.1 port " + std::to_string(tap.Port())),
              1);
}

INSTANTIATE_TEST_SUITE_P(Security, RelayToTlsServer,
                         ::testing::Values(TlsCase{"ImplicitTls", TSmtpSecurity::Tls},
                                           TlsCase{"StartTlsRequired", TSmtpSecurity::StartTls}),
                         [](const ::testing::TestParamInfo<TlsCase>& I) { return std::string(I.param.Name); });

} // namespace

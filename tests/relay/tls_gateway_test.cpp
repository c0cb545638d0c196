// The relay's TLS to the server: each way the handshake, the certificate's
// check or the STARTTLS preamble can fail reaches the client as one 421 line
// and end-of-file, is shown once with the server's name, and lets nothing of
// the client's through in plain text; and a 20 MB message over TLS to a
// server that stops reading keeps the relay's memory bounded and arrives
// whole.

#include "tests/relay/relay_fixture.h"
#include "tests/support/tcp_tap.h"
#include "tests/support/tls_pki.h"
#include "tests/support/tls_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using namespace relaytest;
using testsupport::TlsTestServer;

namespace {

// The commands a client sends at once, before any greeting: the relay must
// keep them until the server's side is secured, and here it never is.
const std::string EarlyCommands =
    "EHLO client.test\r\nMAIL FROM:<me@example.org>\r\nRCPT TO:<ann@example.org>\r\nDATA\r\n";

const std::string RelayEhlo = "EHLO [127.0.0.1]\r\n";
const std::string RelayStartTls = "STARTTLS\r\n";

enum class TCert { Good, Untrusted, WrongHost, Expired };

// What the server does before (or instead of) its side of the handshake.
enum class TPlain {
    None,            // TLS from the first byte
    OffersStartTls,  // greeting, EHLO reply with STARTTLS, 220 to STARTTLS
    NoStartTls,      // greeting, EHLO reply without STARTTLS
    RefusesStartTls, // offers it, then answers 454
    CloseInHello,    // reads the start of the ClientHello and closes
    SilentInHello,   // reads the ClientHello and never answers
    SilentAfterEhlo, // greeting, then no answer to the relay's EHLO
};

struct TlsFailureCase {
    const char* Name;
    TSmtpSecurity Security;
    TCert Cert;
    TPlain Plain;
    // The one line the client receives, without its CR LF.
    const char* Reply;
    // What the server may receive in plain text before TLS records.
    std::string PlainToServer;
    // The trust file, where it is not the test authority's.
    const char* CaFile = nullptr;
};

const TlsFailureCase FailureCases[] = {
    {"UntrustedCertificate", TSmtpSecurity::Tls, TCert::Untrusted, TPlain::None,
     "421 4.7.0 certificate for 127.0.0.1 not trusted", ""},
    {"WrongHostName", TSmtpSecurity::Tls, TCert::WrongHost, TPlain::None,
     "421 4.7.0 host name does not match: the certificate is not for 127.0.0.1", ""},
    {"ExpiredCertificate", TSmtpSecurity::Tls, TCert::Expired, TPlain::None,
     "421 4.7.0 certificate for 127.0.0.1 expired", ""},
    {"NoStartTlsOffered", TSmtpSecurity::StartTls, TCert::Good, TPlain::NoStartTls,
     "421 4.7.0 127.0.0.1 does not offer STARTTLS", RelayEhlo},
    {"StartTlsRefused", TSmtpSecurity::StartTls, TCert::Good, TPlain::RefusesStartTls,
     "421 4.7.0 127.0.0.1 refused STARTTLS: 454 4.7.0 TLS not available now", RelayEhlo + RelayStartTls},
    {"UntrustedAfterStartTls", TSmtpSecurity::StartTls, TCert::Untrusted, TPlain::OffersStartTls,
     "421 4.7.0 certificate for 127.0.0.1 not trusted", RelayEhlo + RelayStartTls},
    {"ServerClosesInHandshake", TSmtpSecurity::Tls, TCert::Good, TPlain::CloseInHello,
     "421 4.7.0 127.0.0.1 closed the connection during the TLS handshake", ""},
    {"HandshakeNeverCompletes", TSmtpSecurity::Tls, TCert::Good, TPlain::SilentInHello,
     "421 4.4.2 127.0.0.1 did not complete the TLS handshake within 300 ms", ""},
    {"NoAnswerToTheRelaysEhlo", TSmtpSecurity::StartTls, TCert::Good, TPlain::SilentAfterEhlo,
     "421 4.4.2 127.0.0.1 did not complete the STARTTLS exchange within 300 ms", RelayEhlo},
    {"UnreadableTrustFile", TSmtpSecurity::Tls, TCert::Good, TPlain::None,
     "421 4.7.0 cannot read the trust file /nonexistent/velmarin-ca.pem: No such file or directory", "",
     "/nonexistent/velmarin-ca.pem"},
};

void PrintTo(const TlsFailureCase& C, std::ostream* Out)
{
    *Out << C.Name;
}

TlsTestServer::Preamble PlainPart(TPlain Plain)
{
    switch (Plain) {
    case TPlain::None:
        return {};
    case TPlain::OffersStartTls:
    case TPlain::NoStartTls:
    case TPlain::RefusesStartTls:
        return [Plain](int Fd) {
            TlsTestServer::PlainWrite(Fd, "220 mx.test ESMTP\r\n");
            TlsTestServer::PlainReadUntil(Fd, "\r\n");
            if (Plain == TPlain::NoStartTls) {
                TlsTestServer::PlainWrite(Fd, "250-mx.test\r\n250 AUTH PLAIN\r\n");
                // Whatever comes now is read (and shows in the tap) until
                // the relay closes.
                TlsTestServer::PlainReadUntil(Fd, "never sent");
                return false;
            }
            TlsTestServer::PlainWrite(Fd, "250-mx.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
            TlsTestServer::PlainReadUntil(Fd, "\r\n");
            if (Plain == TPlain::RefusesStartTls) {
                TlsTestServer::PlainWrite(Fd, "454 4.7.0 TLS not available now\r\n");
                TlsTestServer::PlainReadUntil(Fd, "never sent");
                return false;
            }
            return TlsTestServer::PlainWrite(Fd, "220 2.0.0 go ahead\r\n");
        };
    case TPlain::CloseInHello:
        return [](int Fd) {
            char start[5];
            ::recv(Fd, start, sizeof start, MSG_WAITALL);
            return false;
        };
    case TPlain::SilentAfterEhlo:
        return [](int Fd) {
            TlsTestServer::PlainWrite(Fd, "220 mx.test ESMTP\r\n");
            TlsTestServer::PlainReadUntil(Fd, "never sent");
            return false;
        };
    case TPlain::SilentInHello:
        return [](int Fd) {
            TlsTestServer::PlainReadUntil(Fd, "never sent");
            return false;
        };
    }
    return {};
}

class TlsFailure : public RelayFixture, public ::testing::WithParamInterface<TlsFailureCase> {};

TEST_P(TlsFailure, ReachesTheClientAsOne421AndNothingPassesInPlainText)
{
    const TlsFailureCase& c = GetParam();
    testsupport::ThrowawayPki pki;
    testsupport::ThrowawayPki stranger;
    testsupport::CertificateRequest request{{"mx.test"}, {"127.0.0.1"}};
    if (c.Cert == TCert::WrongHost)
        request = {{"mail.example.org"}, {"127.0.0.2"}};
    if (c.Cert == TCert::Expired) {
        request.NotBeforeDays = -30;
        request.NotAfterDays = -1;
    }
    const testsupport::IssuedCertificate cert =
        (c.Cert == TCert::Untrusted ? stranger : pki).Issue("server", request);
    TlsTestServer server(cert.CertFile, cert.KeyFile, {}, PlainPart(c.Plain));
    testsupport::TcpTap tap(server.Port());

    Live.FSMTPSecurity = c.Security;
    Live.FSMTPCAFile = c.CaFile ? c.CaFile : pki.CaFile();
    Relay.GatewayPort = tap.Port();
    // Short only where the case is the time-out, so that a slow machine
    // does not turn the other failures into time-outs.
    if (c.Plain == TPlain::SilentInHello)
        Relay.Timeouts.HandshakeMs = 300;
    if (c.Plain == TPlain::SilentAfterEhlo)
        Relay.Timeouts.GreetingMs = 300;

    Client client(Port());
    ASSERT_TRUE(client.Send(EarlyCommands));
    ASSERT_TRUE(client.WaitForEnd());
    EXPECT_EQ(client.Replies, std::string(c.Reply) + "\r\n");
    CloseFd(client.Fd);

    // The user is told once, with the server's name, and the log says the
    // same.
    ASSERT_EQ(Errors.Shown.size(), 1u);
    const std::string& shown = Errors.Shown[0];
    const std::string what = std::string(c.Reply).substr(10);
    const std::string serverName = "127.0.0.1 port " + std::to_string(tap.Port());
    EXPECT_NE(shown.find(serverName), std::string::npos) << shown;
    // The reply's words, after the host where it begins with it.
    EXPECT_NE(shown.find(what.compare(0, 10, "127.0.0.1 ") == 0 ? what.substr(10) : what), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("not sent"), std::string::npos) << shown;
    EXPECT_EQ(LogCount(shown), 1);
    EXPECT_TRUE(RunLoopUntil([&] { return GatewayCount() == 0 && Relay.Hook.ActiveConnections() == 0; }));

    // What reached the server: the relay's own plain-text commands at most,
    // then only TLS records, and none of the client's commands.
    ASSERT_TRUE(server.Join());
    ASSERT_TRUE(RunLoopUntil([&] { return tap.Connections() == 1; }));
    RunLoopFor(100ms);
    const std::string toServer = tap.ToServer()[0];
    ASSERT_EQ(toServer.compare(0, c.PlainToServer.size(), c.PlainToServer), 0) << toServer.substr(0, 200);
    std::string why;
    EXPECT_TRUE(testsupport::OnlyTlsRecords(toServer.substr(c.PlainToServer.size()), &why)) << why;
    for (const char* command : {"client.test", "MAIL", "RCPT", "DATA"})
        EXPECT_EQ(toServer.find(command), std::string::npos) << command << " reached the server";
}

INSTANTIATE_TEST_SUITE_P(Gateway, TlsFailure, ::testing::ValuesIn(FailureCases),
                         [](const ::testing::TestParamInfo<TlsFailureCase>& I) { return std::string(I.param.Name); });

// ---------------------------------------------------------------------------
// A whole dialogue over each kind of TLS, with the live port and security.

// A server script: a dialogue with a greeting inside TLS (implicit TLS) or
// none (after STARTTLS), answering EHLO afresh and taking one message.
void ServeOneMessage(SSL* Ssl, bool Greet, std::string& Got)
{
    if (Greet)
        TlsTestServer::WriteAll(Ssl, "220 mx.test ESMTP inside TLS\r\n");
    Got += TlsTestServer::ReadUntil(Ssl, "\r\n");
    TlsTestServer::WriteAll(Ssl, "250-mx.test\r\n250 AUTH PLAIN\r\n");
    for (const char* reply : {"250 sender ok\r\n", "250 rcpt ok\r\n", "354 go ahead\r\n"}) {
        Got += TlsTestServer::ReadUntil(Ssl, "\r\n");
        TlsTestServer::WriteAll(Ssl, reply);
    }
    Got += TlsTestServer::ReadUntil(Ssl, "\r\n.\r\n");
    TlsTestServer::WriteAll(Ssl, "250 2.0.0 taken\r\n");
    Got += TlsTestServer::ReadUntil(Ssl, "QUIT\r\n");
    TlsTestServer::WriteAll(Ssl, "221 bye\r\n");
}

class TlsDialogue : public RelayFixture, public ::testing::WithParamInterface<TSmtpSecurity> {};

TEST_P(TlsDialogue, PassesWithTheGreetingFirstAndTheClientsEhloInsideTls)
{
    const bool startTls = GetParam() == TSmtpSecurity::StartTls;
    testsupport::ThrowawayPki pki;
    const auto cert = pki.Issue("server", {{"mx.test"}, {"127.0.0.1"}});
    std::string got;
    TlsTestServer server(
        cert.CertFile, cert.KeyFile, [&](SSL* Ssl) { ServeOneMessage(Ssl, !startTls, got); },
        startTls ? PlainPart(TPlain::OffersStartTls) : TlsTestServer::Preamble{});

    Live.FSMTPSecurity = GetParam();
    Live.FSMTPCAFile = pki.CaFile();
    Live.FSMTPPort = server.Port();
    Live.FHideEnabled = true;
    Relay.GatewayPort = 0; // the live setting

    Client client(Port());
    // Sent before the greeting: it must wait until the server's side is
    // secured.
    ASSERT_TRUE(client.Send("EHLO client.test\r\n"));
    ASSERT_TRUE(client.WaitForReply("250 AUTH PLAIN\r\n"));
    EXPECT_EQ(client.Replies.compare(0, 2, "22"), 0);
    EXPECT_EQ(client.Replies, std::string(startTls ? "220 mx.test ESMTP\r\n" : "220 mx.test ESMTP inside TLS\r\n") +
                                  "250-mx.test\r\n250 AUTH PLAIN\r\n");
    ASSERT_TRUE(client.Say("MAIL FROM:<me@example.org>\r\n", "250 "));
    ASSERT_TRUE(client.Say("RCPT TO:<ann@example.org>\r\n", "250 "));
    ASSERT_TRUE(client.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(client.Say("To: Ann <ann@example.org>\r\nSubject: s\r\n\r\nbody\r\n.\r\n", "250 2.0.0"));
    ASSERT_TRUE(client.Say("QUIT\r\n", "221 "));
    ASSERT_TRUE(client.WaitForEnd());
    ASSERT_TRUE(server.Join());
    EXPECT_EQ(server.ServerName(), "") << "no SNI for an address literal";
    EXPECT_EQ(got, "EHLO client.test\r\nMAIL FROM:<me@example.org>\r\nRCPT TO:<ann@example.org>\r\nDATA\r\n"
                   "To: Ann:;\r\nSubject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    EXPECT_TRUE(Errors.Shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Security, TlsDialogue, ::testing::Values(TSmtpSecurity::Tls, TSmtpSecurity::StartTls),
                         [](const ::testing::TestParamInfo<TSmtpSecurity>& I) {
                             return std::string(I.param == TSmtpSecurity::Tls ? "ImplicitTls" : "StartTls");
                         });

// A host given by name: the certificate is checked against that name,
// which also goes to the server as SNI.
TEST_F(RelayFixture, AServerNameIsSentAsSniAndTheCertificateCheckedAgainstIt)
{
    testsupport::ThrowawayPki pki;
    const auto cert = pki.Issue("server", {{"localhost"}, {}});
    TlsTestServer server(cert.CertFile, cert.KeyFile, [](SSL* Ssl) {
        TlsTestServer::WriteAll(Ssl, "220 localhost ESMTP\r\n");
        TlsTestServer::ReadUntil(Ssl, "QUIT\r\n");
        TlsTestServer::WriteAll(Ssl, "221 bye\r\n");
    });
    Live.FSMTPHost = "localhost";
    Live.FSMTPSecurity = TSmtpSecurity::Tls;
    Live.FSMTPCAFile = pki.CaFile();
    Relay.GatewayPort = server.Port();

    Client client(Port());
    ASSERT_TRUE(client.WaitForReply("220 localhost ESMTP\r\n")) << client.Replies;
    ASSERT_TRUE(client.Say("QUIT\r\n", "221 "));
    ASSERT_TRUE(server.Join());
    EXPECT_EQ(server.ServerName(), "localhost");
    EXPECT_TRUE(Errors.Shown.empty());
}

// A greeting longer than the relay's reply chunk, kept by the STARTTLS
// preamble, reaches the client whole and before the answer to its EHLO,
// although the server sends nothing more to announce the rest.
TEST_F(RelayFixture, ALongGreetingKeptForStartTlsReachesTheClientWhole)
{
    testsupport::ThrowawayPki pki;
    const auto cert = pki.Issue("server", {{"mx.test"}, {"127.0.0.1"}});
    std::string greeting;
    for (int i = 0; i < 80; ++i)
        greeting += "220-mx.test line " + std::to_string(i) + " of a long greeting, " + std::string(40, 'g') + "\r\n";
    greeting += "220 mx.test ESMTP\r\n";
    ASSERT_GT(greeting.size(), 4000u);
    TlsTestServer server(
        cert.CertFile, cert.KeyFile,
        [](SSL* Ssl) {
            TlsTestServer::ReadUntil(Ssl, "EHLO client.test\r\n");
            TlsTestServer::WriteAll(Ssl, "250 mx.test\r\n");
            TlsTestServer::ReadUntil(Ssl, "QUIT\r\n");
            TlsTestServer::WriteAll(Ssl, "221 bye\r\n");
        },
        [&greeting](int Fd) {
            TlsTestServer::PlainWrite(Fd, greeting);
            TlsTestServer::PlainReadUntil(Fd, "\r\n");
            TlsTestServer::PlainWrite(Fd, "250-mx.test\r\n250 STARTTLS\r\n");
            TlsTestServer::PlainReadUntil(Fd, "\r\n");
            return TlsTestServer::PlainWrite(Fd, "220 go ahead\r\n");
        });
    Live.FSMTPSecurity = TSmtpSecurity::StartTls;
    Live.FSMTPCAFile = pki.CaFile();
    Relay.GatewayPort = server.Port();

    Client client(Port());
    ASSERT_TRUE(client.Send("EHLO client.test\r\n"));
    ASSERT_TRUE(client.WaitForReply("250 mx.test\r\n"));
    EXPECT_EQ(client.Replies, greeting + "250 mx.test\r\n");
    ASSERT_TRUE(client.Say("QUIT\r\n", "221 "));
    ASSERT_TRUE(server.Join());
}

// The security is read when a client connects: a change serves later
// clients only, like the host.
TEST_F(RelayFixture, ASecurityChangeServesOnlyLaterClients)
{
    Client plain(Port());
    ASSERT_TRUE(plain.WaitForReply("220 "));
    Live.FSMTPSecurity = TSmtpSecurity::Tls;
    ASSERT_TRUE(plain.Say("MAIL FROM:<me@example.org>\r\n", "250 "));
    // The plain test server cannot speak TLS: the next client's handshake
    // fails, and says so.
    Client secured(Port());
    ASSERT_TRUE(secured.WaitForEnd());
    EXPECT_EQ(secured.Replies.compare(0, 10, "421 4.7.0 "), 0) << secured.Replies;
    ASSERT_TRUE(plain.Say("QUIT\r\n", "221 "));
}

// ---------------------------------------------------------------------------
// Flow control over TLS

long ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

TEST_F(RelayFixture, ATwentyMegabyteMessageOverTlsToAServerThatStopsReadingStaysBoundedAndArrivesWhole)
{
    testsupport::ThrowawayPki pki;
    const auto cert = pki.Issue("server", {{"mx.test"}, {"127.0.0.1"}});
    // No address field, so that masking (on) leaves every byte as it is.
    std::string body = "Subject: twenty megabytes\r\n\r\n";
    for (int line = 0; body.size() < 20u * 1024 * 1024; ++line)
        body += "Line " + std::to_string(line) + " of the body, with an address c@d in it.\r\n";
    body += ".\r\n";
    std::atomic<bool> reading{false};
    std::atomic<std::size_t> matched{0};
    std::atomic<bool> intact{true};
    // The server checks the message as it comes instead of keeping it, so
    // that the process's memory shows the relay's part only.
    TlsTestServer server(
        cert.CertFile, cert.KeyFile,
        [&](SSL* Ssl) {
            TlsTestServer::WriteAll(Ssl, "220 mx.test ESMTP\r\n");
            TlsTestServer::ReadUntil(Ssl, "DATA\r\n");
            TlsTestServer::WriteAll(Ssl, "354 go ahead\r\n");
            for (int i = 0; i < 2000 && !reading; ++i)
                std::this_thread::sleep_for(10ms);
            char chunk[16384];
            while (matched < body.size()) {
                std::size_t n = 0;
                if (SSL_read_ex(Ssl, chunk, sizeof chunk, &n) != 1)
                    break;
                if (body.compare(matched, n, chunk, n) != 0) {
                    intact = false;
                    break;
                }
                matched += n;
            }
            TlsTestServer::WriteAll(Ssl, "250 2.0.0 taken\r\n");
            TlsTestServer::ReadUntil(Ssl, "QUIT\r\n");
            TlsTestServer::WriteAll(Ssl, "221 bye\r\n");
        },
        {}, 65536);
    Live.FSMTPSecurity = TSmtpSecurity::Tls;
    Live.FSMTPCAFile = pki.CaFile();
    Live.FHideEnabled = true;
    Relay.GatewayPort = server.Port();

    Client client(Port(), 65536);
    ASSERT_TRUE(client.WaitForReply("220 "));
    ASSERT_TRUE(client.Say("DATA\r\n", "354 "));
    const long before = ResidentKilobytes();
    ASSERT_GT(before, 0) << "no VmRSS in /proc/self/status";

    // The server does not read: the client is held back once the kernel
    // buffers on the way are full, and the relay holds no more than its
    // record's buffer and OpenSSL's record.
    std::size_t written = 0;
    ASSERT_TRUE(client.FillUntilRefused(body, written));
    auto* record = Relay.DataOf(Relay.Hook.Connections(0));
    ASSERT_TRUE(RunLoopUntil([&] {
        client.SendSomeOf(body, written);
        return record->State == TConnectionState::Blocked;
    }));
    // Once the buffers on the way are full, the client makes no progress.
    ASSERT_TRUE(RunLoopUntil([&] {
        const std::size_t last = written;
        RunLoopFor(300ms);
        client.SendSomeOf(body, written);
        return written == last;
    }));
    const std::size_t heldBack = written;
    RunLoopFor(300ms);
    client.SendSomeOf(body, written);
    EXPECT_EQ(written, heldBack) << "the relay read on while the server did not";
    const long stalled = ResidentKilobytes();
    EXPECT_LE(record->Dialogue.ClientCount(), TClientBytes::ReadCapacity);
    EXPECT_LT(stalled - before, 4096) << "kilobytes the process grew while the server was not reading";

    reading = true;
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            client.SendSomeOf(body, written);
            ReadAvailable(client.Fd, client.Replies);
            return client.Replies.find("250 2.0.0 taken") != std::string::npos || !intact;
        },
        60s));
    EXPECT_TRUE(intact) << "the message differed from byte " << matched;
    EXPECT_EQ(matched, body.size());
    const long after = ResidentKilobytes();
    EXPECT_LT(after - before, 8192) << "kilobytes the process grew over the whole message";
    ASSERT_TRUE(client.Say("QUIT\r\n", "221 "));
    ASSERT_TRUE(server.Join());
    std::cout << "[ flow     ] held back after " << heldBack << " of " << body.size()
              << " bytes; resident growth " << (stalled - before) << " kB stalled, " << (after - before)
              << " kB at the end (of " << before << " kB)\n";
}

} // namespace

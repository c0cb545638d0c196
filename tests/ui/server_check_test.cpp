// The settings dialog's Check against real servers on loopback: plain,
// TLS, STARTTLS, a certificate for another name, an untrusted one, a
// server that says nothing, a port where nothing listens, and TLS asked of
// a server that speaks plain text. Each says what it found or what to
// change, and none sends a mail command.

#include "tests/support/loop.h"
#include "tests/support/peer.h"
#include "tests/support/tls_pki.h"
#include "tests/support/tls_server.h"
#include "tests/ui/ui_fixture.h"
#include "ui/ServerCheck.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <ostream>

namespace {

using testsupport::TlsTestServer;
using namespace uitest;

// The kinds of loopback server a case can start. StartServer builds a TlsTestServer script for
// each kind except NothingListens, which gets no server, so the test checks a free port instead.
enum class TServer {
    Plain,          // greets in plain text, waits for QUIT
    Tls,            // TLS from the first byte, then greets
    StartTls,       // greets, offers STARTTLS, greets again inside TLS
    Silent,         // takes the connection and says nothing
    NothingListens, // a port with no server
};
// Good and WrongName certificates come from the PKI whose CA file the check is given; WrongName
// carries only other names. Untrusted comes from a second PKI whose CA the check never receives.
enum class TCert { Good, WrongName, Untrusted };

// One row of the parameterised test. Ok is compared with the result's Ok, and Says is matched
// against its Text by ExpectSays.
struct CheckCase {
    const char* Name;
    TServer Server;
    TSmtpSecurity Security;
    TCert Cert;
    bool Ok;
    // Parts of the text, in order; %P stands for 127.0.0.1 and the port.
    std::vector<std::string> Says;
};

// gtest calls this to print a parameter, so a failing case shows its Name rather than the struct's
// bytes.
void PrintTo(const CheckCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// Says parts are matched as ordered substrings, not as the whole text: "TLS 1." and ", certificate
// valid…" leave the minor version open between them. The 300 ms and 1 s in the Silent rows follow
// from the test setting SilenceMs to 300 and TotalMs to 1000.
const CheckCase Cases[] = {
    {"Plain", TServer::Plain, TSmtpSecurity::None, TCert::Good, true,
     {"Connected to %P in plain text (no TLS).", "The server says: 220 mx.test ESMTP"}},
    {"Tls", TServer::Tls, TSmtpSecurity::Tls, TCert::Good, true,
     {"Connected to %P with TLS, TLS 1.", ", certificate valid for 127.0.0.1.", "220 mx.test ESMTP inside TLS"}},
    {"StartTls", TServer::StartTls, TSmtpSecurity::StartTls, TCert::Good, true,
     {"Connected to %P with STARTTLS, TLS 1.", ", certificate valid for 127.0.0.1.", "220 mx.test ESMTP"}},
    {"WrongName", TServer::Tls, TSmtpSecurity::Tls, TCert::WrongName, false,
     {"The certificate is for mail.example.org and mx.example.org, not 127.0.0.1.",
      "Enter the server's name as the certificate has it"}},
    {"WrongNameAfterStartTls", TServer::StartTls, TSmtpSecurity::StartTls, TCert::WrongName, false,
     {"The certificate is for mail.example.org and mx.example.org, not 127.0.0.1."}},
    {"Untrusted", TServer::Tls, TSmtpSecurity::Tls, TCert::Untrusted, false,
     {"The certificate of 127.0.0.1 is not trusted.", "choose the file of its certificate authority as CA file"}},
    {"UntrustedAfterStartTls", TServer::StartTls, TSmtpSecurity::StartTls, TCert::Untrusted, false,
     {"The certificate of 127.0.0.1 is not trusted."}},
    // STARTTLS (or plain text) asked of a server that waits for a TLS
    // handshake: it says nothing.
    {"SilentForStartTls", TServer::Silent, TSmtpSecurity::StartTls, TCert::Good, false,
     {"The server sent nothing for 300 ms after the connection: ", "choose TLS."}},
    {"SilentForPlain", TServer::Silent, TSmtpSecurity::None, TCert::Good, false,
     {"The server sent nothing for 300 ms after the connection: ", "choose TLS."}},
    {"SilentForTls", TServer::Silent, TSmtpSecurity::Tls, TCert::Good, false,
     {"%P did not complete the TLS handshake within 1 s: ", "choose STARTTLS or None."}},
    {"TlsToAPlainServer", TServer::Plain, TSmtpSecurity::Tls, TCert::Good, false,
     {"TLS with %P failed (", "choose STARTTLS or None."}},
    {"NothingListens", TServer::NothingListens, TSmtpSecurity::None, TCert::Good, false,
     {"%P refused the connection: nothing listens on port ", "Check the port"}},
};

// What every server records: whether anything beyond the greeting's
// answers came, which a check must never send.
struct TSeen {
    // Atomic because the server's script may set it on a thread other than the test body that
    // reads it.
    std::atomic<bool> MailCommand{false};
};

// A plain case-sensitive substring search over everything the server read. It only ever sets the
// flag and never clears it, so one hit anywhere in any connection sticks.
void NoteCommands(const std::string& Got, TSeen& Seen)
{
    // AUTH counts too, so a check that logs in is caught as well as one that sends mail.
    for (const char* command : {"MAIL", "RCPT", "DATA", "AUTH"})
        if (Got.find(command) != std::string::npos)
            Seen.MailCommand = true;
}

// Returns nullptr only for NothingListens. The lambdas hold Seen by reference, so Seen must
// outlive the server; in the test, seen is declared before server and is therefore destroyed after
// it.
std::unique_ptr<TlsTestServer> StartServer(TServer Kind, const testsupport::IssuedCertificate& Cert, TSeen& Seen)
{
    switch (Kind) {
    case TServer::Plain:
        // An empty TLS script and a plain phase that returns false. By contrast, the STARTTLS
        // script's plain phase returns the result of its last write before its TLS script runs.
        return std::make_unique<TlsTestServer>(Cert.CertFile, Cert.KeyFile, TlsTestServer::Script{},
                                               [&Seen](int Fd) {
                                                   TlsTestServer::PlainWrite(Fd, "220 mx.test ESMTP\r\n");
                                                   // Reads until the client's QUIT, so all the client
                                                   // sent before it goes through NoteCommands. In
                                                   // TlsToAPlainServer, the TLS handshake bytes arrive
                                                   // here too.
                                                   NoteCommands(TlsTestServer::PlainReadUntil(Fd, "QUIT\r\n"), Seen);
                                                   return false;
                                               });
    case TServer::Tls:
        // The script is handed the session only after the handshake, so the greeting is sent
        // inside TLS.
        return std::make_unique<TlsTestServer>(Cert.CertFile, Cert.KeyFile, [&Seen](ssl_st* Ssl) {
            TlsTestServer::WriteAll(Ssl, "220 mx.test ESMTP inside TLS\r\n");
            NoteCommands(TlsTestServer::ReadUntil(Ssl, "QUIT\r\n"), Seen);
        });
    // The plain phase answers EHLO with an offer of STARTTLS, then answers the STARTTLS command.
    // Only what comes after the handshake goes to NoteCommands.
    case TServer::StartTls:
        return std::make_unique<TlsTestServer>(
            Cert.CertFile, Cert.KeyFile,
            [&Seen](ssl_st* Ssl) { NoteCommands(TlsTestServer::ReadUntil(Ssl, "QUIT\r\n"), Seen); },
            [](int Fd) {
                TlsTestServer::PlainWrite(Fd, "220 mx.test ESMTP\r\n");
                // Takes one line, whatever it is, as the client's EHLO.
                TlsTestServer::PlainReadUntil(Fd, "\r\n");
                TlsTestServer::PlainWrite(Fd, "250-mx.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n");
                // Takes the next line as the STARTTLS command without checking its text.
                TlsTestServer::PlainReadUntil(Fd, "\r\n");
                // The result of this last plain write is what the plain phase returns before the
                // TLS script takes over.
                return TlsTestServer::PlainWrite(Fd, "220 2.0.0 go ahead\r\n");
            });
    // Waits for text that no client sends, so the server holds the connection and says nothing.
    case TServer::Silent:
        return std::make_unique<TlsTestServer>(Cert.CertFile, Cert.KeyFile, TlsTestServer::Script{}, [](int Fd) {
            TlsTestServer::PlainReadUntil(Fd, "never sent");
            return false;
        });
    case TServer::NothingListens:
        break;
    }
    // NothingListens leaves the switch and lands here.
    return nullptr;
}

std::string WithPlace(std::string Text, int Port)
{
    const std::string place = "127.0.0.1:" + std::to_string(Port);
    const std::size_t at = Text.find("%P");
    if (at != std::string::npos)
        Text.replace(at, 2, place);
    return Text;
}

// Each part must appear after the end of the previous part's match. For example, "Connected to %P
// with TLS, TLS 1." ends just before "3", and ", certificate valid…" is then searched from there.
// A missing part fails the test but leaves the start where it was, so later parts are still
// checked.
void ExpectSays(const std::string& Text, const std::vector<std::string>& Parts, int Port)
{
    std::size_t from = 0;
    for (const std::string& part : Parts) {
        const std::string wanted = WithPlace(part, Port);
        const std::size_t at = Text.find(wanted, from);
        EXPECT_NE(at, std::string::npos) << "wanted \"" << wanted << "\" in: " << Text;
        if (at != std::string::npos)
            from = at + wanted.size();
    }
}

class ServerCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ServerCheck, SaysWhatItFoundOrWhatToChange)
{
    const CheckCase& c = GetParam();
    // pki's CA file is the one handed to the check; stranger's is never handed over, which makes
    // its certificates untrusted.
    testsupport::ThrowawayPki pki;
    testsupport::ThrowawayPki stranger;
    const auto cert = c.Cert == TCert::Untrusted ? stranger.Issue("server", {{"mx.test"}, {"127.0.0.1"}})
                      : c.Cert == TCert::WrongName ? pki.Issue("server", {{"mail.example.org", "mx.example.org"}, {}})
                                                   : pki.Issue("server", {{"mx.test"}, {"127.0.0.1"}});
    TSeen seen;
    const auto server = StartServer(c.Server, cert, seen);
    // With no server, a free port stands in, so the connection is refused.
    const int port = server ? server->Port() : testsupport::FreePort();
    // A name mismatch is followed by a look at the certificate's names.
    if (server && c.Cert == TCert::WrongName)
        server->ServeMore(1);

    TServerCheck check;
    // These two limits produce the "1 s" and "300 ms" in the Cases texts.
    check.TotalMs = 1000;
    check.SilenceMs = 300;
    std::optional<TServerCheckResult> result;
    int reports = 0;
    // Reports are counted, so that a second call of OnDone shows up below.
    check.OnDone = [&](const TServerCheckResult& Result) {
        result = Result;
        ++reports;
    };
    // The CA file is always pki's, whatever the case; only the certificate's issuer differs
    // between cases.
    check.Start({"127.0.0.1", port, c.Security, pki.CaFile()});
    // OnDone must be called only later, from the event loop, never synchronously from Start.
    EXPECT_FALSE(result) << "reported from inside Start";
    // ASSERT, because the lines after it dereference result.
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(5)));
    EXPECT_EQ(result->Ok, c.Ok) << result->Text;
    ExpectSays(result->Text, c.Says, port);
    // The check is no longer running once it has reported.
    EXPECT_FALSE(check.Running());
    // Once, and the server got no mail command.
    testsupport::RunLoopFor(std::chrono::milliseconds(50));
    // Still one report after 50 ms more of the loop: a late second OnDone would have raised this
    // count.
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(seen.MailCommand);
}

// The generator names each test after Case.Name, so names must be unique and valid in test names.
INSTANTIATE_TEST_SUITE_P(Servers, ServerCheck, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CheckCase>& Info) { return Info.param.Name; });

// The report texts are built without any network. 5000 ms reads as "5 s"; port 465 suggests TLS
// and port 587 suggests STARTTLS. "TLSv1.3" is shown as "TLS 1.3", and with the last argument
// empty, the certificate is named valid for the host.
TEST(ServerCheckReport, NamesThePortsUsualSecurity)
{
    const TServerCheckResult silent =
        ServerCheckReport::Silent({"smtp.example.org", 465, TSmtpSecurity::StartTls, ""}, 5000);
    EXPECT_EQ(silent.Text, "The server sent nothing for 5 s after the connection: port 465 usually wants TLS from "
                           "the first byte: choose TLS.");
    const TServerCheckResult good =
        ServerCheckReport::Connected({"smtp.example.org", 587, TSmtpSecurity::StartTls, ""}, "TLSv1.3", "");
    EXPECT_EQ(good.Text, "Connected to smtp.example.org:587 with STARTTLS, TLS 1.3, certificate valid for "
                         "smtp.example.org.");
    EXPECT_NE(ServerCheckReport::TlsFailed({"smtp.example.org", 587, TSmtpSecurity::Tls, ""}, tfProtocol, "x")
                  .Text.find("port 587 usually wants STARTTLS: choose STARTTLS"),
              std::string::npos);
}

// The dialog's side: the fields as they are (not the saved settings) are
// checked, the button waits meanwhile, and the result shows in the dialog.
class CheckButton : public TWindowTest {};

// Uses the dialog's own checker, which is given a 2 s total here, and a STARTTLS server whose CA
// is typed into the dialog's fields.
TEST_F(CheckButton, ChecksTheFieldsAndShowsTheResultInTheDialog)
{
    testsupport::ThrowawayPki pki;
    const auto cert = pki.Issue("server", {{"mx.test"}, {"127.0.0.1"}});
    TSeen seen;
    const auto server = StartServer(TServer::StartTls, cert, seen);
    TfrmMain& m = Start();
    m.mnuFileSettingsClick(&m);
    TfrmSettings& d = *frmSettings;
    d.Checker.TotalMs = 2000;
    d.SMTPName->setText(QStringLiteral("127.0.0.1"));
    d.SMTPPort->setText(QString::number(server->Port()));
    // The cast uses the enum's value as the combo index.
    d.SMTPSecurity->setCurrentIndex(static_cast<int>(TSmtpSecurity::StartTls));
    d.SMTPCAFile->setText(QString::fromStdString(pki.CaFile()));
    d.ButtonCheck->click();
    // Straight after the click, the button is disabled and the "Checking…" text is shown, before
    // the loop has run.
    EXPECT_FALSE(d.ButtonCheck->isEnabled());
    EXPECT_TRUE(d.CheckResult->text().startsWith(QStringLiteral("Checking 127.0.0.1:")));
    // The button being enabled again is the sign that the check has finished.
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return d.ButtonCheck->isEnabled(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(d.CheckSucceeded()) << d.CheckResult->text().toStdString();
    EXPECT_TRUE(d.CheckResult->text().startsWith(QStringLiteral("Connected to 127.0.0.1:")));
    EXPECT_TRUE(d.CheckResult->isVisible());
    // Nothing was saved or applied by checking.
    EXPECT_EQ(m.FSMTPHost, "");
    EXPECT_EQ(ReadIni(), "<none>");
    // Reopened, the dialog starts afresh.
    d.ButtonCancel->click();
    // d is used again after reopening, so reopening reuses the same dialog object.
    m.mnuFileSettingsClick(&m);
    EXPECT_FALSE(d.CheckResult->isVisible());
    // Errors stays empty, so the check's outcome appears only in the dialog's label.
    EXPECT_TRUE(Errors.empty());
}

// An empty port is reported as one error before any check starts, and the button stays usable.
TEST_F(CheckButton, ABadPortIsAClearErrorAndNoCheckStarts)
{
    TfrmMain& m = Start();
    m.mnuFileSettingsClick(&m);
    frmSettings->SMTPName->setText(QStringLiteral("127.0.0.1"));
    frmSettings->SMTPPort->setText(QString());
    frmSettings->ButtonCheck->click();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("The server port must be a number"), std::string::npos) << Errors[0];
    EXPECT_FALSE(frmSettings->Checker.Running());
    EXPECT_TRUE(frmSettings->ButtonCheck->isEnabled());
}

} // namespace

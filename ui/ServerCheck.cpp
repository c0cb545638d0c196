/*
 * Checks an SMTP server the way the relay will connect to it, and puts the outcome into sentences.
 * TServerCheck opens a TClientSocket with the chosen security. Incoming bytes go either to a
 * TStartTlsPreamble until it is ready for TLS, or line by line into the greeting, and the check
 * ends through Finish, which cancels everything and calls OnDone. Two single-shot timers bound it:
 * FTotal covers the whole check, and FSilence runs from the connection until the first bytes
 * arrive. On a host-name mismatch, a TCertificateNames makes a second connection that only reads
 * the certificate's names, and the report waits for those names.
 */
#include "ui/ServerCheck.h"

#include "platform/errors.h"
#include "platform/tls.h"
#include "ui/TrayState.h"

#include <QSslCertificate>
#include <QSslSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace {

// The name the check gives in its EHLO, as the relay does.
constexpr const char* EhloName = "[127.0.0.1]";
// Quoted adds "..." past this length, so a quote is at most 203 characters.
constexpr std::size_t MaxGreetingQuote = 200;

// HostAndPort brackets a host containing ':', so "::1" on port 25 reads "[::1]:25".
std::string Place(const TServerCheckSettings& Settings)
{
    return HostAndPort(Settings.Host, Settings.Port).toStdString();
}

// "5 s", or "300 ms" for a bound shorter than a second.
std::string Duration(int Milliseconds)
{
    // Whole seconds only, because the integer division drops the rest: 999 gives "999 ms", 1500
    // gives "1 s", and 15000 gives "15 s".
    if (Milliseconds < 1000)
        return std::to_string(Milliseconds) + " ms";
    return std::to_string(Milliseconds / 1000) + " s";
}

// "TLSv1.3" as people write it.
std::string ProtocolWords(const std::string& Protocol)
{
    // rfind from position 0 only tests the prefix: "TLSv1.3" becomes "TLS 1.3", and any other
    // text, an empty one included, is returned unchanged.
    if (Protocol.rfind("TLSv", 0) == 0)
        return "TLS " + Protocol.substr(4);
    return Protocol;
}

// A server's line as it may be shown: printable ASCII, cut short.
std::string Quoted(const std::string& Line)
{
    std::string text;
    // Control characters, CR and LF included, and every byte outside ASCII are dropped. With a
    // signed char those bytes are negative and fail the first test; with an unsigned char they
    // fail the second.
    for (const char c : Line)
        if (c >= 0x20 && c < 0x7f)
            text += c;
    // The cut comes after filtering, so a 250-character line becomes its first 200 kept characters
    // plus "...".
    if (text.size() > MaxGreetingQuote)
        text = text.substr(0, MaxGreetingQuote) + "...";
    return text;
}

// What to choose instead when the security in use does not fit the port.
std::string SecurityAdvice(const TServerCheckSettings& Settings)
{
    // The port is tested first, then the security in use. Port 465 with TLS, or 587 with STARTTLS,
    // falls through to the general advice, which points away from what is set: 465 with TLS
    // suggests STARTTLS or None, and port 25 with None suggests TLS.
    if (Settings.Port == 465 && Settings.Security != TSmtpSecurity::Tls)
        return "port 465 usually wants TLS from the first byte: choose TLS";
    if (Settings.Port == 587 && Settings.Security != TSmtpSecurity::StartTls)
        return "port 587 usually wants STARTTLS: choose STARTTLS";
    if (Settings.Security == TSmtpSecurity::Tls)
        return "the server may want STARTTLS (usually port 587) or plain text: choose STARTTLS or None";
    return "the server may want TLS from the first byte (usually port 465): choose TLS";
}

} // namespace

namespace ServerCheckReport {

// The only report with Ok true. With None the TLS protocol is not used; otherwise, for example,
// port 465, Tls and "TLSv1.3" give "Connected to host:465 with TLS, TLS 1.3, certificate valid for
// host.", and the greeting follows on its own line only when it is not empty.
TServerCheckResult Connected(const TServerCheckSettings& Settings, const std::string& TlsProtocol,
                             const std::string& Greeting)
{
    std::string text = "Connected to " + Place(Settings);
    if (Settings.Security == TSmtpSecurity::None)
        text += " in plain text (no TLS)";
    else
        text += std::string(" with ") + (Settings.Security == TSmtpSecurity::StartTls ? "STARTTLS" : "TLS") +
                ", " + ProtocolWords(TlsProtocol) + ", certificate valid for " + Settings.Host;
    text += ".";
    if (!Greeting.empty())
        text += "\nThe server says: " + Quoted(Greeting);
    return {true, text};
}

TServerCheckResult LookupFailed(const TServerCheckSettings& Settings)
{
    return {false, "The name " + Settings.Host +
                       " was not found: check the server's name (your provider gives it), and that this "
                       "machine is online."};
}

// errno values separate a refusal from a timeout; any other code is worded by strerror.
TServerCheckResult ConnectFailed(const TServerCheckSettings& Settings, int ErrorCode)
{
    const std::string place = Place(Settings);
    if (ErrorCode == ECONNREFUSED)
        return {false, place + " refused the connection: nothing listens on port " + std::to_string(Settings.Port) +
                           " there. Check the port (usually 465 or 587 at a provider)."};
    if (ErrorCode == ETIMEDOUT)
        return {false, "No answer from " + place +
                           ": the port may be blocked by this network (many block port 25). Check the port, or "
                           "try 465 or 587."};
    return {false, "Cannot connect to " + place + ": " + std::strerror(ErrorCode) +
                       ". Check the server's name and port, and that this machine is online."};
}

// Failure is one of the tf codes from the TLS layer. Reason is only shown for set-up, closed,
// protocol and unlisted failures.
TServerCheckResult TlsFailed(const TServerCheckSettings& Settings, int Failure, const std::string& Reason,
                             const std::vector<std::string>& CertificateNames)
{
    const std::string place = Place(Settings);
    switch (Failure) {
    case tfUntrusted:
        return {false, "The certificate of " + Settings.Host +
                           " is not trusted. If the server is your company's or your own, choose the file of "
                           "its certificate authority as CA file; otherwise check the server's name."};
    case tfHostMismatch: {
        // Without known names, for instance when the second connection timed out, the sentence
        // cannot say which names the certificate has.
        if (CertificateNames.empty())
            return {false, "The certificate is not for " + Settings.Host +
                               ". Enter the server's name exactly as your provider gives it."};
        std::string names;
        for (std::size_t i = 0; i < CertificateNames.size(); ++i)
            names += (i == 0 ? "" : i + 1 == CertificateNames.size() ? " and " : ", ") + Quoted(CertificateNames[i]);
        return {false, "The certificate is for " + names + ", not " + Settings.Host +
                           ". Enter the server's name as the certificate has it, or as your provider gives it."};
    }
    case tfExpired:
        return {false, "The certificate of " + Settings.Host +
                           " has expired. The server's keepers have to renew it; nothing to change here."};
    case tfNotYetValid:
        return {false, "The certificate of " + Settings.Host +
                           " is not valid yet: check this machine's date and time."};
    case tfSetup:
        // The Reason text opens the sentence as it stands.
        return {false, Reason + ". Choose a CA file that can be read (PEM certificates), or clear the field."};
    case tfClosed:
    // A closed connection or a protocol error during the handshake usually means a security that
    // does not fit the port, so the advice is added.
    case tfProtocol:
        return {false, "TLS with " + place + " failed (" + Reason + "): " + SecurityAdvice(Settings) + "."};
    default:
        return {false, "TLS with " + place + " failed: " + Reason + "."};
    }
}

TServerCheckResult PreambleFailed(const TServerCheckSettings& Settings, const std::string& Reason)
{
    return {false, "STARTTLS with " + Place(Settings) + " failed: " + Reason + ". " +
                       "If the server does not offer STARTTLS, it may want TLS from the first byte "
                       "(usually port 465): choose TLS."};
}

TServerCheckResult Silent(const TServerCheckSettings& Settings, int SilentMs)
{
    // SilentMs is worded by Duration, so 5000 reads "5 s".
    return {false, "The server sent nothing for " + Duration(SilentMs) + " after the connection: " +
                       SecurityAdvice(Settings) + "."};
}

TServerCheckResult TimedOut(const TServerCheckSettings& Settings, int BoundMs, bool InHandshake)
{
    // InHandshake picks between blaming the handshake, with security advice, and a generic lack of
    // answer.
    if (InHandshake)
        return {false, Place(Settings) + " did not complete the TLS handshake within " + Duration(BoundMs) + ": " +
                           SecurityAdvice(Settings) + "."};
    return {false, "No answer from " + Place(Settings) + " within " + Duration(BoundMs) +
                       ": check the server's name and port."};
}

TServerCheckResult ClosedEarly(const TServerCheckSettings& Settings)
{
    return {false, Place(Settings) + " closed the connection before it greeted: " + SecurityAdvice(Settings) + "."};
}

TServerCheckResult Refused(const TServerCheckSettings& Settings, const std::string& Greeting)
{
    return {false, Place(Settings) + " does not take mail now; it says: " + Quoted(Greeting) +
                   ". Try again later, or ask your provider."};
}

} // namespace ServerCheckReport

// ---------------------------------------------------------------------------
// TCertificateNames

TCertificateNames::TCertificateNames(QObject* Parent)
    : QObject(Parent)
{
    FTimeout.setSingleShot(true);
    // A timeout reports no names. It goes through Finish like the other endings, so only the first
    // ending counts.
    connect(&FTimeout, &QTimer::timeout, this, [this] { Guarded([this] { Finish({}); }); });
}

TCertificateNames::~TCertificateNames() = default;

void TCertificateNames::Start(const std::string& Host, int Port, bool StartTls, int TimeoutMs,
                              std::function<void(std::vector<std::string>)> Done)
{
    // Set first, because Finish returns at once while FDone is empty; this makes encrypted, error,
    // timeout and preamble failure report at most once between them.
    FDone = std::move(Done);
    FSocket = std::make_unique<QSslSocket>();
    // The check that failed is the relay's; this one only looks.
    FSocket->setPeerVerifyMode(QSslSocket::QueryPeer);
    connect(FSocket.get(), &QSslSocket::encrypted, this, [this] {
        Guarded([this] {
            const QSslCertificate certificate = FSocket->peerCertificate();
            std::vector<std::string> names;
            const auto alternatives = certificate.subjectAlternativeNames();
            // A multi-map gives the names of one kind last-first: turned
            // back into the certificate's own order.
            for (const QSsl::AlternativeNameEntryType kind : {QSsl::DnsEntry, QSsl::IpAddressEntry}) {
                // DNS names are listed before addresses.
                const QStringList ofKind = alternatives.values(kind);
                for (auto name = ofKind.crbegin(); name != ofKind.crend(); ++name)
                    names.push_back(name->toStdString());
            }
            // The common name is used only when the certificate has no alternative names of those
            // two kinds.
            if (names.empty())
                for (const QString& common : certificate.subjectInfo(QSslCertificate::CommonName))
                    names.push_back(common.toStdString());
            Finish(std::move(names));
        });
    });
    // Any socket error ends the read with no names.
    connect(FSocket.get(), &QAbstractSocket::errorOccurred, this, [this] { Guarded([this] { Finish({}); }); });
    // Started before connecting, so the look-up, the preamble and the handshake all count against
    // TimeoutMs.
    FTimeout.start(TimeoutMs);
    const QString host = QString::fromStdString(Host);
    const auto port = static_cast<quint16>(Port);
    if (!StartTls) {
        // With TLS from the first byte, Qt starts the handshake as soon as TCP is up, and no
        // preamble is needed.
        FSocket->connectToHostEncrypted(host, port);
        return;
    }
    FPreamble = std::make_unique<TStartTlsPreamble>(EhloName);
    // readyRead is only wired for STARTTLS: the preamble drives the plain-text part until it asks
    // for TLS.
    connect(FSocket.get(), &QIODevice::readyRead, this, [this] { Guarded([this] { Readable(); }); });
    FSocket->connectToHost(host, port);
}

void TCertificateNames::Readable()
{
    // Once the preamble is done and encryption has started, the bytes belong to the TLS layer and
    // are left alone.
    if (!FPreamble || FSocket->isEncrypted())
        return;
    const QByteArray got = FSocket->readAll();
    // Received returns what should be written back, which may be nothing.
    const std::string reply = FPreamble->Received(got.constData(), static_cast<std::size_t>(got.size()));
    if (FPreamble->Failed()) {
        Finish({});
        return;
    }
    if (!reply.empty())
        FSocket->write(reply.data(), static_cast<qint64>(reply.size()));
    if (FPreamble->ReadyForTls()) {
        // Reset before encryption starts, so the guard above ignores every later readyRead.
        FPreamble.reset();
        FSocket->startClientEncryption();
    }
}

void TCertificateNames::Finish(std::vector<std::string> Names)
{
    if (!FDone)
        return;
    FTimeout.stop();
    auto done = std::move(FDone);
    // A moved-from std::function is left in an unspecified state, so it is cleared explicitly for
    // the guard above.
    FDone = nullptr;
    // The socket may be inside its own signal here: it goes from the loop.
    if (FSocket) {
        // Disconnecting from this stops further encrypted, error or readyRead signals from
        // reaching the handlers.
        FSocket->disconnect(this);
        FSocket->abort();
        FSocket.release()->deleteLater();
    }
    FPreamble.reset();
    // Done always runs from the loop, never inside Start or a socket signal. With this object as
    // the context, the call is dropped if the object is deleted first.
    QTimer::singleShot(0, this, [done = std::move(done), names = std::move(Names)] { Guarded([&] { done(names); }); });
}

// ---------------------------------------------------------------------------
// TServerCheck

TServerCheck::TServerCheck(QObject* Parent)
    : QObject(Parent)
{
    FTotal.setSingleShot(true);
    FSilence.setSingleShot(true);
    connect(&FTotal, &QTimer::timeout, this, [this] {
        Guarded([this] {
            // With TLS from the first byte the connection counts as up only
            // once the handshake is done.
            const bool handshaking = FSocket && !FTcpUp && !FSocket->LookingUp() &&
                                     FSettings.Security == TSmtpSecurity::Tls;
            Finish(ServerCheckReport::TimedOut(FSettings, TotalMs, handshaking));
        });
    });
    connect(&FSilence, &QTimer::timeout, this,
            [this] { Guarded([this] { Finish(ServerCheckReport::Silent(FSettings, SilenceMs)); }); });
}

TServerCheck::~TServerCheck() = default;

void TServerCheck::Start(const TServerCheckSettings& Settings)
{
    // Any earlier check ends silently, so its socket, timers and name read never report into this
    // one.
    Cancel();
    FSettings = Settings;
    FLine.clear();
    FGreeting.clear();
    FGreeted = false;
    FTcpUp = false;
    // A preamble exists only for STARTTLS. Readable and OnSecured both branch on whether it is
    // there.
    FPreamble = Settings.Security == TSmtpSecurity::StartTls ? std::make_unique<TStartTlsPreamble>(EhloName)
                                                             : nullptr;
    FSocket = std::make_unique<TClientSocket>();
    TClientSocket& socket = *FSocket;
    socket.Host = Settings.Host;
    socket.Port = Settings.Port;
    socket.TlsFromStart = Settings.Security == TSmtpSecurity::Tls;
    socket.TlsCaFile = Settings.CaFile;
    socket.OnConnect = [this](QObject*, TCustomWinSocket*) { Connected(); };
    socket.OnRead = [this](QObject*, TCustomWinSocket*) { Readable(); };
    socket.OnSecured = [this](QObject*, TCustomWinSocket*) {
        // With TLS from the start the greeting is still to come; after
        // STARTTLS it came before.
        if (FPreamble)
            Secured();
    };
    socket.OnDisconnect = [this](QObject*, TCustomWinSocket*) {
        // Deferred to the loop. If the check has already finished, Finish finds no socket and does
        // nothing.
        QTimer::singleShot(0, this, [this] { Guarded([this] { Finish(ServerCheckReport::ClosedEarly(FSettings)); }); });
    };
    socket.OnError = [this](QObject*, TCustomWinSocket*, TErrorEvent Event, int& Code) { Failed(Event, Code); };
    // Started before the host test, so even the empty-host report finds a running check.
    FTotal.start(TotalMs);
    if (Settings.Host.empty()) {
        // Reported from the loop to keep the promise that OnDone never comes from inside Start.
        // FSocket is already set, so Finish passes its guard.
        QTimer::singleShot(0, this, [this] {
            Guarded([this] { Finish({false, "Enter the SMTP server's name first (your provider gives it)."}); });
        });
        return;
    }
    socket.SetActive(true);
}

void TServerCheck::Cancel()
{
    FTotal.stop();
    FSilence.stop();
    if (FSocket) {
        // Its handlers may be on the stack: it goes from the loop.
        TClientSocket* socket = FSocket.release();
        // The handlers point at this object; clearing them keeps a socket that is dying later from
        // calling back into a finished or restarted check.
        socket->OnConnect = nullptr;
        socket->OnRead = nullptr;
        socket->OnSecured = nullptr;
        socket->OnDisconnect = nullptr;
        // Errors raised while the socket shuts down are swallowed by zeroing Code, as Failed does.
        socket->OnError = [](QObject*, TCustomWinSocket*, TErrorEvent, int& Code) { Code = 0; };
        socket->SetActive(false);
        socket->deleteLater();
    }
    FPreamble.reset();
    // A certificate-name read still running is dropped with the check.
    if (FNames)
        FNames.release()->deleteLater();
}

void TServerCheck::Connected()
{
    // FTcpUp tells the total timer which stage timed out. The silence wait starts only now, so
    // look-up and connect time count only against the total.
    FTcpUp = true;
    FSilence.start(SilenceMs);
}

void TServerCheck::Readable()
{
    char buffer[4096];
    // Finish clears FSocket through Cancel, which ends this loop.
    while (FSocket) {
        const int got = FSocket->Socket()->ReceiveBuf(buffer, sizeof buffer);
        // A negative count ends this pass without any report.
        if (got < 0)
            return;
        // Zero bytes means the server closed. The preamble is told first, so it can decide whether
        // it failed.
        if (got == 0) {
            if (FPreamble)
                FPreamble->Closed();
            Finish(FPreamble && FPreamble->Failed() ? ServerCheckReport::PreambleFailed(FSettings, FPreamble->FailureReason())
                                                    : ServerCheckReport::ClosedEarly(FSettings));
            return;
        }
        // Any byte at all ends the wait for the first bytes.
        FSilence.stop();
        if (FPreamble) {
            const std::string reply = FPreamble->Received(buffer, static_cast<std::size_t>(got));
            if (FPreamble->Failed()) {
                Finish(ServerCheckReport::PreambleFailed(FSettings, FPreamble->FailureReason()));
                return;
            }
            if (!reply.empty())
                Send(reply);
            if (FPreamble->ReadyForTls()) {
                // Returns without reading on: the greeting already came during the preamble, and
                // Secured reports once TLS is up.
                FSocket->StartTls();
                return;
            }
            continue;
        }
        // Walked byte by byte because GreetingLine may finish the check in the middle of the
        // buffer; the FSocket test stops the walk then.
        for (int i = 0; i < got && FSocket; ++i) {
            FLine += buffer[i];
            if (buffer[i] == '\n') {
                std::string line = FLine;
                FLine.clear();
                GreetingLine(line);
            } else if (FLine.size() > TStartTlsPreamble::MaxLineLength) {
                GreetingLine(FLine);
            }
        }
    }
}

void TServerCheck::GreetingLine(const std::string& Line)
{
    std::string text = Line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // Only the first line is kept for the report.
    if (FGreeting.empty())
        FGreeting = text;
    // The greeting ends with its line whose code is followed by a blank.
    if (text.size() >= 4 && text[3] == '-')
        return;
    // Continuation lines return above, so the code is judged once the last line has come:
    // "220-hello" then "220 ready" gives Connected, quoting "220-hello", while "554 no service"
    // gives Refused.
    if (FGreeting.rfind("220", 0) != 0) {
        Finish(ServerCheckReport::Refused(FSettings, FGreeting));
        return;
    }
    // QUIT is sent before Finish, because Finish cancels the socket; no answer is awaited.
    Send("QUIT\r\n");
    Finish(ServerCheckReport::Connected(FSettings, FSocket->TlsProtocol(), FGreeting));
}

void TServerCheck::Secured()
{
    // OnSecured calls this only while FPreamble exists. The greeting recorded by the preamble is
    // cut at its first line end.
    std::string greeting = FPreamble->Greeting();
    const std::size_t end = greeting.find_first_of("\r\n");
    if (end != std::string::npos)
        greeting.resize(end);
    Send("QUIT\r\n");
    Finish(ServerCheckReport::Connected(FSettings, FSocket->TlsProtocol(), greeting));
}

void TServerCheck::Failed(TErrorEvent Event, int& Code)
{
    // Kept before being zeroed, because the report needs the original code.
    const int code = Code;
    // Reported here, never thrown.
    Code = 0;
    TServerCheckResult result;
    if (Event == eeLookup)
        result = ServerCheckReport::LookupFailed(FSettings);
    else if (Event == eeConnect)
        result = ServerCheckReport::ConnectFailed(FSettings, code);
    else if (Event == eeTls && code == tfHostMismatch)
        return ReadCertificateNames(FSocket ? FSocket->TlsError() : std::string());
    else if (Event == eeTls)
        result = ServerCheckReport::TlsFailed(FSettings, code, FSocket ? FSocket->TlsError() : std::string());
    else
        result = ServerCheckReport::ClosedEarly(FSettings);
    // Reported from the loop: the socket is inside its own handler here.
    QTimer::singleShot(0, this, [this, result] { Guarded([&] { Finish(result); }); });
}

void TServerCheck::ReadCertificateNames(const std::string& Reason)
{
    // Within what is left of the check's bound; the total timer still
    // ends the check should this take longer.
    const int left = std::max(1, FTotal.remainingTime());
    FNames = std::make_unique<TCertificateNames>();
    FNames->Start(FSettings.Host, FSettings.Port, FSettings.Security == TSmtpSecurity::StartTls, left,
                  [this, Reason](std::vector<std::string> Names) {
                      // Goes through Finish, so it is dropped if the total timer has already ended
                      // the check.
                      Finish(ServerCheckReport::TlsFailed(FSettings, tfHostMismatch, Reason, Names));
                  });
}

void TServerCheck::Send(const std::string& Bytes)
{
    // After Finish the socket is gone, and nothing is sent.
    if (FSocket)
        FSocket->Socket()->SendBuf(Bytes.data(), static_cast<int>(Bytes.size()));
}

void TServerCheck::Finish(TServerCheckResult Result)
{
    // The first report wins, and later ones find no socket.
    if (!FSocket)
        return;
    // Cancel comes before OnDone, so OnDone may Start a new check without that check being torn
    // down afterwards.
    Cancel();
    if (OnDone)
        OnDone(Result);
}

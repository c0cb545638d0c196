#pragma once

// The settings dialog's Check: connects to the SMTP server the way the
// relay will (name look-up, TCP, the TLS handshake or the STARTTLS
// preamble, the certificate and its name, the greeting), sends no mail
// command, and says in one or two sentences what it found, or what failed
// and what to change.
//
// TServerCheckReport turns findings into those sentences (plain code, no
// sockets); TServerCheck drives a connection on the loop and reports once.

#include "platform/sockets.h"
#include "relay/live_settings.h"
#include "relay/starttls.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSslSocket;

// After a name mismatch: one more connection with the same steps (the
// STARTTLS preamble where it is used), whose handshake checks nothing and
// only reads which names the certificate is for. The relay's own
// connections never go this way.
class TCertificateNames : public QObject {
public:
    explicit TCertificateNames(QObject* Parent = nullptr);
    ~TCertificateNames() override;

    // Done comes once, from the loop: the names (DNS names and addresses,
    // else the certificate's common name), empty when they could not be
    // read within TimeoutMs.
    void Start(const std::string& Host, int Port, bool StartTls, int TimeoutMs,
               std::function<void(std::vector<std::string>)> Done);

private:
    void Readable();
    void Finish(std::vector<std::string> Names);

    std::unique_ptr<QSslSocket> FSocket;
    std::unique_ptr<TStartTlsPreamble> FPreamble;
    QTimer FTimeout;
    std::function<void(std::vector<std::string>)> FDone;
};

struct TServerCheckSettings {
    std::string Host;
    int Port = 25;
    TSmtpSecurity Security = TSmtpSecurity::None;
    std::string CaFile;
};

struct TServerCheckResult {
    bool Ok = false;
    std::string Text;
};

// The sentences for each finding.
namespace ServerCheckReport {
// Connected and greeted: "Connected to smtp.example.org:587 with STARTTLS,
// TLS 1.3, certificate valid for smtp.example.org."
TServerCheckResult Connected(const TServerCheckSettings& Settings, const std::string& TlsProtocol,
                             const std::string& Greeting);
TServerCheckResult LookupFailed(const TServerCheckSettings& Settings);
TServerCheckResult ConnectFailed(const TServerCheckSettings& Settings, int ErrorCode);
// CertificateNames: the names the server's certificate is for, where they
// are known (a name mismatch says which they are).
TServerCheckResult TlsFailed(const TServerCheckSettings& Settings, int Failure, const std::string& Reason,
                             const std::vector<std::string>& CertificateNames = {});
TServerCheckResult PreambleFailed(const TServerCheckSettings& Settings, const std::string& Reason);
// Nothing came for SilentMs after the connection (no greeting).
TServerCheckResult Silent(const TServerCheckSettings& Settings, int SilentMs);
// The whole check took longer than its bound.
TServerCheckResult TimedOut(const TServerCheckSettings& Settings, int BoundMs, bool InHandshake);
TServerCheckResult ClosedEarly(const TServerCheckSettings& Settings);
// A greeting that is not "220": the server is there but will not serve.
TServerCheckResult Refused(const TServerCheckSettings& Settings, const std::string& Greeting);
} // namespace ServerCheckReport

class TServerCheck : public QObject {
public:
    explicit TServerCheck(QObject* Parent = nullptr);
    ~TServerCheck() override;

    // The bound of the whole check, and how long the greeting may keep
    // the check waiting once the connection is up. Tests shorten them.
    int TotalMs = 15000;
    int SilenceMs = 5000;

    // Starts a check (ending one that runs); OnDone comes once, from the
    // loop, never from inside Start.
    void Start(const TServerCheckSettings& Settings);
    // Ends a running check without a report.
    void Cancel();
    bool Running() const { return FSocket != nullptr; }

    std::function<void(const TServerCheckResult& Result)> OnDone;

private:
    void Connected();
    void Readable();
    void Secured();
    void Failed(TErrorEvent Event, int& Code);
    void ReadCertificateNames(const std::string& Reason);
    void GreetingLine(const std::string& Line);
    void Finish(TServerCheckResult Result);
    void Send(const std::string& Bytes);

    TServerCheckSettings FSettings;
    std::unique_ptr<TClientSocket> FSocket;
    std::unique_ptr<TStartTlsPreamble> FPreamble;
    std::unique_ptr<TCertificateNames> FNames;
    QTimer FTotal;
    QTimer FSilence;
    std::string FLine;
    std::string FGreeting; // the greeting's first line
    bool FGreeted = false;
    bool FTcpUp = false;
};

#pragma once

// More real mail software for the end-to-end tests: any client program run
// as a child process, and a server that offers what the relay must keep
// from the client (STARTTLS with a throw-away certificate, CHUNKING,
// BINARYMIME), built on aiosmtpd from Debian's python3-aiosmtpd.

#include "tests/support/tls_pki.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// One run of a program; Input goes to its standard input, which is then
// closed. Its standard output and error are kept together.
class ProcessRun {
public:
    ProcessRun(const std::string& Program, const QStringList& Arguments, std::string Input = {});
    ~ProcessRun();
    ProcessRun(const ProcessRun&) = delete;
    ProcessRun& operator=(const ProcessRun&) = delete;

    void Start();
    // Runs the loop until the program has ended (bounded); false when it
    // had to be killed.
    bool WaitForEnd(std::chrono::milliseconds Timeout = std::chrono::seconds(60));
    // It ran to its end with exit status 0.
    bool Succeeded() const;
    std::string Output();

private:
    QProcess FProcess;
    std::string FProgram;
    QStringList FArguments;
    std::string FInput;
    std::string FOutput;
};

// One message as the server stored it.
struct StoredMessage {
    bool OverTls = false; // the session had switched to TLS with STARTTLS
    std::string MailFrom;
    std::vector<std::string> Rcpts;
    std::string Content; // as it came after DATA, CR LF lines, dots unstuffed
};

// aiosmtpd on 127.0.0.1 offering STARTTLS, CHUNKING and BINARYMIME (it
// does not implement BDAT: a BDAT that reached it would get its "500").
// It stores every message and every byte each connection sent it.
class TlsOfferingServer {
public:
    TlsOfferingServer();
    ~TlsOfferingServer();
    TlsOfferingServer(const TlsOfferingServer&) = delete;
    TlsOfferingServer& operator=(const TlsOfferingServer&) = delete;

    // Empty when it runs and accepts connections; otherwise why not.
    const std::string& Failure() const { return FFailure; }
    int Port() const { return FPort; }
    // The authority that issued the server's certificate, for clients that
    // check it.
    const std::string& CaFile() const { return FPki.CaFile(); }

    std::vector<StoredMessage> Messages() const;
    // Every byte any connection sent, connection after connection.
    std::string Received() const;

private:
    QTemporaryDir FDir;
    testsupport::ThrowawayPki FPki;
    QProcess FProcess;
    int FPort = 0;
    std::string FFailure;
};

} // namespace e2e

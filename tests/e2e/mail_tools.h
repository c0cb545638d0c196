#pragma once

// Real mail software for the end-to-end tests: postfix's smtp-sink as the
// server (it writes every message it takes to a file, envelope included)
// and swaks as the mail client. Both run as child processes while the test
// runs the Qt loop, so the relay under test can serve them in-process.

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// The full path of a program on PATH or in /usr/sbin, or empty.
std::string FindTool(const char* Name);

// Whether the tests run under CI, where a missing tool is a failure.
bool UnderCI();

bool StartsWith(const std::string& Text, const std::string& Prefix);

// A file's bytes, or empty when it cannot be read.
std::string ReadWholeFile(const QString& Path);

// Asks a child process to end, and kills it when it does not (each wait
// bounded).
void StopProcess(QProcess& Process);

// What a server started on a free loopback port is and how to tell it is
// ready.
struct ServerLaunch {
    QString Program;
    std::function<QStringList(int Port)> ArgumentsFor;
    // Polled from the loop while the process runs.
    std::function<bool(int Port)> Ready;
    std::chrono::milliseconds ReadyWithin;
    std::string StartName;  // in "... did not start"
    std::string ListenName; // in "... did not listen on 127.0.0.1:<port>"
};

// Starts the server on a free port, which it takes itself: another program
// may get there first, so a few ports are tried. Sets Port; returns empty
// when the server runs and is ready, otherwise why not.
std::string StartOnFreePort(QProcess& Process, const ServerLaunch& Launch, int& Port);

// One message as smtp-sink dumped it. The sink writes lines ending in LF
// (the CR of each CR LF is gone) with the dot-stuffing undone.
struct SinkDump {
    std::string Helo;                  // argument of EHLO/HELO
    std::string MailArgs;              // argument of MAIL FROM:
    std::vector<std::string> RcptArgs; // arguments of RCPT TO:, in order
    std::string Message;               // header and body, as the server took them
};

// Splits a dump file's text; false when it is not in the sink's format.
bool ParseSinkDump(const std::string& Text, SinkDump& Out);

// smtp-sink on 127.0.0.1 and a free port, dumping every message into a
// temporary directory. Stopped on destruction.
class SmtpSink {
public:
    // Pipelining: whether the server offers PIPELINING (it then answers a
    // batch of commands in one write).
    explicit SmtpSink(bool Pipelining);
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // Empty when the sink runs and accepts connections; otherwise why not.
    const std::string& Failure() const { return FFailure; }
    int Port() const { return FPort; }

    // Every message dumped so far, in no particular order.
    std::vector<SinkDump> Dumps() const;
    // The message sent with the given EHLO argument; waits (bounded) for
    // its file. False when there is none.
    bool DumpFor(const std::string& Helo, SinkDump& Out) const;

private:
    QTemporaryDir FDir;
    QProcess FProcess;
    int FPort = 0;
    std::string FFailure;
};

// One swaks run to 127.0.0.1:Port. Start() returns at once; Finished() is
// polled from the loop.
class SwaksRun {
public:
    struct Options {
        int Port = 0;
        std::string Helo;
        std::string From;
        std::string To;       // comma-separated envelope recipients
        std::string DataFile; // the whole message, CR LF lines
        bool Pipelining = false;
        // AUTH PLAIN with these when AuthUser is set.
        std::string AuthUser;
        std::string AuthPassword;
    };
    explicit SwaksRun(const Options& O);

    void Start();
    bool Finished() const;
    // True when swaks ran to its end and reported success.
    bool Succeeded() const;
    // What swaks printed (the dialogue), for failure messages.
    std::string Output();

private:
    QProcess FProcess;
    QStringList FArguments;
    std::string FOutput;
};

// The aiosmtpd server of tls_smtp_server.py (Debian's python3-aiosmtpd,
// run by /usr/bin/python3) on 127.0.0.1 and a port it picks: TLS from the
// first byte, or STARTTLS required; AUTH required either way. Each message
// it takes is a file: "X-Auth:", "X-Mail-From:" and "X-Rcpt-To:" lines, an
// empty line, the message as it arrived. Stopped on destruction.
class TlsSmtpServer {
public:
    TlsSmtpServer(bool StartTls, const std::string& CertFile, const std::string& KeyFile, const std::string& User,
                  const std::string& Password);
    ~TlsSmtpServer();
    TlsSmtpServer(const TlsSmtpServer&) = delete;
    TlsSmtpServer& operator=(const TlsSmtpServer&) = delete;

    // Empty when the server runs; otherwise why not.
    const std::string& Failure() const { return FFailure; }
    int Port() const { return FPort; }
    // The stored messages' files, in the order taken.
    std::vector<std::string> Messages() const;
    // What the server printed (its log), for failure messages.
    std::string Output();

    // Whether python3-aiosmtpd can be run; empty when it can, else why not.
    static std::string Missing();

private:
    QTemporaryDir FDir;
    QProcess FProcess;
    int FPort = 0;
    std::string FFailure;
    std::string FOutput;
};

} // namespace e2e

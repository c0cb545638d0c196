/*
 * Starts and drives real mail programs as child processes for the end-to-end tests: it finds their
 * executables, launches servers on free loopback ports, runs swaks as a client, and reads back
 * what the servers stored. Both servers follow the same life: the constructor leaves a reason in
 * FFailure (empty means running) and sets FPort, the test then talks to Port() and reads the
 * stored files, and the destructor ends the process through StopProcess. SmtpSink starts through
 * StartOnFreePort with a connect probe as its readiness test, while TlsSmtpServer learns its port
 * from the first line its script prints.
 */
#include "tests/e2e/mail_tools.h"

#include "tests/support/loop.h"
#include "tests/support/peer.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

using namespace std::chrono_literals;

std::string FindTool(const char* Name)
{
    // smtp-sink lives in /usr/sbin, which a user's PATH often lacks.
    const QString name = QString::fromLatin1(Name);
    // The PATH is searched first; the four fixed directories are tried only when that finds
    // nothing, so a copy on PATH wins.
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/sbin"),
                                                    QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin")});
    // An empty QString becomes an empty std::string, which callers take as "not installed".
    return found.toStdString();
}

bool UnderCI()
{
    const char* ci = std::getenv("CI");
    // Any non-empty value other than exactly "0" or "false" counts as CI, so "1", "true" and even
    // "FALSE" all do; an unset or empty variable does not.
    return ci && *ci && std::string(ci) != "0" && std::string(ci) != "false";
}

bool StartsWith(const std::string& Text, const std::string& Prefix)
{
    // compare stops at Text's end, so a Text shorter than Prefix compares unequal and gives false;
    // an empty Prefix always gives true.
    return Text.compare(0, Prefix.size(), Prefix) == 0;
}

std::string ReadWholeFile(const QString& Path)
{
    QFile file(Path);
    // A missing or unreadable file gives the same empty result as an empty file.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void StopProcess(QProcess& Process)
{
    // A process never started or already ended is left alone, so destructors can call this in
    // every case.
    if (Process.state() == QProcess::NotRunning)
        return;
    // terminate asks the process to end (SIGTERM on Unix); kill follows only after 5 s, so the
    // call waits about 10 s at most.
    Process.terminate();
    if (!Process.waitForFinished(5000)) {
        Process.kill();
        Process.waitForFinished(5000);
    }
}

std::string StartOnFreePort(QProcess& Process, const ServerLaunch& Launch, int& Port)
{
    std::string failure;
    // Merged channels let the failure text below carry the server's error output together with its
    // standard output.
    Process.setProcessChannelMode(QProcess::MergedChannels);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The port is free when probed but not reserved, so the server may lose it before it
        // binds; it then exits or never becomes ready, and the next attempt takes a fresh port.
        Port = testsupport::FreePort();
        Process.start(Launch.Program, Launch.ArgumentsFor(Port));
        // A program that cannot start at all would not start on another port either, so this
        // returns at once without retrying.
        if (!Process.waitForStarted(5000))
            return Launch.StartName + " did not start";
        // The wait ends early when the server exits, so a lost port does not cost the whole
        // ReadyWithin.
        const bool ready = testsupport::RunLoopUntil(
            [&] { return Process.state() != QProcess::Running || Launch.Ready(Port); }, Launch.ReadyWithin);
        // Both checks are needed: Ready may have passed just before the process died.
        if (ready && Process.state() == QProcess::Running)
            return {};
        // Overwritten on each attempt, so after three failures only the last attempt's reason and
        // output are returned, and Port is left at that last port.
        failure = Launch.ListenName + " did not listen on 127.0.0.1:" + std::to_string(Port) + ": " +
                  Process.readAll().toStdString();
        Process.kill();
        Process.waitForFinished(5000);
    }
    return failure;
}

bool ParseSinkDump(const std::string& Text, SinkDump& Out)
{
    // Resetting first drops what an earlier call left in Out; on a false return Out may still hold
    // the fields read so far.
    Out = SinkDump{};
    std::size_t at = 0;
    bool inReceived = false;
    while (at < Text.size()) {
        const std::size_t end = Text.find('\n', at);
        // A last line without LF means the file is cut short, for example while the sink is still
        // writing it.
        if (end == std::string::npos)
            return false;
        const std::string line = Text.substr(at, end - at);
        // The Received header and its tab-indented continuation lines are the last lines the sink
        // adds; the first line after them starts the message, and it is left unread at "at".
        if (inReceived && !StartsWith(line, "\t"))
            break;
        at = end + 1;
        if (StartsWith(line, "X-Helo-Args: "))
            Out.Helo = line.substr(13);
        else if (StartsWith(line, "X-Mail-Args: "))
            Out.MailArgs = line.substr(13);
        else if (StartsWith(line, "X-Rcpt-Args: "))
            Out.RcptArgs.push_back(line.substr(13));
        else if (StartsWith(line, "Received: "))
            inReceived = true;
    }
    // Without a Received header there is no known point where the message starts.
    if (!inReceived)
        return false;
    // The sink ends each dump with an empty line of its own.
    Out.Message = Text.substr(at);
    if (Out.Message.empty() || Out.Message.back() != '\n')
        return false;
    Out.Message.pop_back();
    return true;
}

SmtpSink::SmtpSink(bool Pipelining)
{
    const std::string sink = FindTool("smtp-sink");
    if (sink.empty()) {
        FFailure = "smtp-sink (package postfix) is not installed";
        return;
    }
    if (!FDir.isValid()) {
        FFailure = "no temporary directory";
        return;
    }
    QStringList arguments;
    // As root the sink must drop to another user, who then writes the
    // dump files: the directory must let it.
    if (::geteuid() == 0) {
        ::chmod(FDir.path().toLocal8Bit().constData(), 0777);
        // The sink then runs as that user, which is why the directory was opened to everyone
        // first.
        arguments << QStringLiteral("-u") << QStringLiteral("nobody");
    }
    // The sink is given -p only when it must not offer PIPELINING.
    if (!Pipelining)
        arguments << QStringLiteral("-p");
    arguments << QStringLiteral("-t") << QStringLiteral("30");
    // Dump files are named from this prefix, which Dumps() finds again with "msg.*".
    arguments << QStringLiteral("-d") << FDir.filePath(QStringLiteral("msg."));

    const ServerLaunch launch{
        QString::fromStdString(sink),
        [&arguments](int Port) {
            // The lambda holds arguments by reference and is used only while this constructor
            // runs; each attempt appends the address with that attempt's port.
            return arguments + QStringList{QStringLiteral("127.0.0.1:%1").arg(Port), QStringLiteral("32")};
        },
        [](int Port) {
            // A connect that succeeds shows the sink listens; the socket is closed again at once.
            int fd = testsupport::ConnectLoopback(Port);
            const bool connected = fd >= 0;
            testsupport::CloseFd(fd);
            return connected;
        },
        10s, "smtp-sink", "smtp-sink"};
    FFailure = StartOnFreePort(FProcess, launch, FPort);
}

SmtpSink::~SmtpSink()
{
    StopProcess(FProcess);
}

std::vector<SinkDump> SmtpSink::Dumps() const
{
    std::vector<SinkDump> dumps;
    const QDir dir(FDir.path());
    for (const QString& name : dir.entryList({QStringLiteral("msg.*")}, QDir::Files)) {
        SinkDump dump;
        // Files that do not parse, such as one still being written, are skipped rather than
        // reported.
        if (ParseSinkDump(ReadWholeFile(dir.filePath(name)), dump))
            dumps.push_back(std::move(dump));
    }
    return dumps;
}

bool SmtpSink::DumpFor(const std::string& Helo, SinkDump& Out) const
{
    // The sink closes a message's file before it answers the final dot, so
    // a client that saw its 250 finds the file complete; the wait covers
    // only the file showing up in the directory listing.
    return testsupport::RunLoopUntil(
        [&] {
            // Each poll re-reads and re-parses every dump file; the first listed dump with the
            // matching argument is taken, and Out stays untouched when none matches within 5 s.
            for (SinkDump& dump : Dumps()) {
                if (dump.Helo == Helo) {
                    Out = std::move(dump);
                    return true;
                }
            }
            return false;
        },
        5s);
}

SwaksRun::SwaksRun(const Options& O)
{
    FArguments << QStringLiteral("--server") << QStringLiteral("127.0.0.1")
               << QStringLiteral("--port") << QString::number(O.Port)
               << QStringLiteral("--helo") << QString::fromStdString(O.Helo)
               << QStringLiteral("--from") << QString::fromStdString(O.From)
               << QStringLiteral("--to") << QString::fromStdString(O.To)
               << QStringLiteral("--data") << QString::fromStdString(O.DataFile)
               << QStringLiteral("--timeout") << QStringLiteral("30");
    if (O.Pipelining)
        FArguments << QStringLiteral("--pipeline");
    if (!O.AuthUser.empty())
        FArguments << QStringLiteral("--auth") << QStringLiteral("PLAIN")
                   << QStringLiteral("--auth-user") << QString::fromStdString(O.AuthUser)
                   << QStringLiteral("--auth-password") << QString::fromStdString(O.AuthPassword);
    // Merged so that Output() shows swaks's error messages within the dialogue.
    FProcess.setProcessChannelMode(QProcess::MergedChannels);
}

void SwaksRun::Start()
{
    // When swaks is not found the program name is empty and the start fails; Finished() then turns
    // true and Succeeded() false.
    FProcess.start(QString::fromStdString(FindTool("swaks")), FArguments);
}

bool SwaksRun::Finished() const
{
    return FProcess.state() == QProcess::NotRunning;
}

bool SwaksRun::Succeeded() const
{
    // error() stays UnknownError only while QProcess has reported no failure, so a failed start or
    // a crash fails here even when an exit code of 0 is read.
    return Finished() && FProcess.error() == QProcess::UnknownError &&
           FProcess.exitStatus() == QProcess::NormalExit && FProcess.exitCode() == 0;
}

std::string SwaksRun::Output()
{
    // readAll drains the process's buffer, so the text is kept in FOutput and each call returns
    // everything printed so far.
    FOutput += FProcess.readAll().toStdString();
    return FOutput;
}

namespace {

constexpr char Python[] = "/usr/bin/python3";

QString ServerScript()
{
    // Adjacent string literals join at compile time: the source directory macro followed by the
    // script's relative path.
    return QStringLiteral(VELMARIN_SOURCE_DIR "/tests/e2e/tls_smtp_server.py");
}

} // namespace

std::string TlsSmtpServer::Missing()
{
    if (!QFile::exists(QString::fromLatin1(Python)))
        return "/usr/bin/python3 is not installed";
    QProcess probe;
    // Importing the module shows both that python3 runs and that aiosmtpd can be loaded.
    probe.start(QString::fromLatin1(Python), {QStringLiteral("-c"), QStringLiteral("import aiosmtpd.smtp")});
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0)
        return "python3-aiosmtpd is not installed";
    return {};
}

TlsSmtpServer::TlsSmtpServer(bool StartTls, const std::string& CertFile, const std::string& KeyFile,
                             const std::string& User, const std::string& Password)
{
    if (!FDir.isValid()) {
        FFailure = "no temporary directory";
        return;
    }
    FProcess.setProcessChannelMode(QProcess::MergedChannels);
    // "--mode" selects TLS from the first byte or STARTTLS; the certificate, key, credentials and
    // output directory go to the script as given.
    FProcess.start(QString::fromLatin1(Python),
                   {ServerScript(), QStringLiteral("--mode"), StartTls ? QStringLiteral("starttls") : QStringLiteral("tls"),
                    QStringLiteral("--cert"), QString::fromStdString(CertFile), QStringLiteral("--key"),
                    QString::fromStdString(KeyFile), QStringLiteral("--out"), FDir.path(), QStringLiteral("--user"),
                    QString::fromStdString(User), QStringLiteral("--password"), QString::fromStdString(Password)});
    // The first line of its output is the port it listens on.
    const bool told = testsupport::RunLoopUntil(
        [this] {
            FOutput += FProcess.readAll().toStdString();
            // Stops at the first complete line, or when the script has ended, for example on a bad
            // argument, so a dead script does not cost the full 20 s.
            return FOutput.find('\n') != std::string::npos || FProcess.state() == QProcess::NotRunning;
        },
        20s);
    if (told && FProcess.state() == QProcess::Running)
        FPort = std::atoi(FOutput.c_str());
    // One check covers a timeout, an ended script and a non-numeric first line, and the output
    // gathered so far goes into the reason.
    if (FPort <= 0)
        FFailure = "the aiosmtpd server did not start: " + Output();
}

TlsSmtpServer::~TlsSmtpServer()
{
    StopProcess(FProcess);
}

std::vector<std::string> TlsSmtpServer::Messages() const
{
    std::vector<std::string> messages;
    const QDir dir(FDir.path());
    QStringList names = dir.entryList({QStringLiteral("msg*.eml")}, QDir::Files);
    // Shorter names sort first, then alphabetically, so "msg9.eml" precedes "msg10.eml" as the
    // numbers would; this holds while the numbers have no leading zeros.
    std::sort(names.begin(), names.end(), [](const QString& A, const QString& B) {
        return A.size() != B.size() ? A.size() < B.size() : A < B;
    });
    for (const QString& name : names)
        messages.push_back(ReadWholeFile(dir.filePath(name)));
    return messages;
}

std::string TlsSmtpServer::Output()
{
    // Kept as in SwaksRun::Output, so the result also holds the port line read at start.
    FOutput += FProcess.readAll().toStdString();
    return FOutput;
}

} // namespace e2e

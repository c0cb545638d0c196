/*
 * Provides helpers for end-to-end tests. ProcessRun runs a program with fixed standard input and
 * collects its merged output. TlsOfferingServer starts a Python aiosmtpd server on a free port
 * with a freshly issued certificate, then reads back what it recorded in its temporary directory.
 * The script publishes each message through a .tmp file and a rename, so Messages can be read
 * while the server runs. Setup failures are kept in FFailure rather than thrown.
 */
#include "tests/e2e/mail_servers.h"

#include "tests/e2e/mail_tools.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace e2e {

using namespace std::chrono_literals;

namespace {

// The server: argv port, directory, certificate, key. Each message goes to
// msg.N (a few header lines of the server's, an empty line, the content),
// each connection's bytes to raw.N.
constexpr char ServerScript[] = R"PY(
import os, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP

port, outdir, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
counter = {'msg': 0, 'raw': 0}

def publish(name, data):
    path = os.path.join(outdir, name)
    with open(path + '.tmp', 'wb') as f:
        f.write(data)
    os.rename(path + '.tmp', path)

class Recording(SMTP):
    def connection_made(self, transport):
        counter['raw'] += 1
        self.raw_name = os.path.join(outdir, 'raw.%d' % counter['raw'])
        super().connection_made(transport)
    def data_received(self, data):
        with open(self.raw_name, 'ab') as f:
            f.write(data)
        super().data_received(data)

class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        last = responses.pop()
        return responses + ['250-CHUNKING', '250-BINARYMIME', last]
    async def handle_DATA(self, server, session, envelope):
        counter['msg'] += 1
        tls = server.transport.get_extra_info('sslcontext') is not None
        head = b'Tls: ' + (b'yes' if tls else b'no') + b'\n'
        head += b'From: ' + envelope.mail_from.encode() + b'\n'
        for rcpt in envelope.rcpt_tos:
            head += b'Rcpt: ' + rcpt.encode() + b'\n'
        publish('msg.%d' % counter['msg'], head + b'\n' + envelope.original_content)
        return '250 2.0.0 stored'

class Recorder(Controller):
    def factory(self):
        return Recording(self.handler, **self.SMTP_kwargs)

controller = Recorder(Handler(), hostname='127.0.0.1', port=port, tls_context=context,
                      require_starttls=False, decode_data=False)
controller.start()
print('ready', flush=True)
threading.Event().wait()
)PY";

} // namespace

ProcessRun::ProcessRun(const std::string& Program, const QStringList& Arguments, std::string Input)
    : FProgram(Program), FArguments(Arguments), FInput(std::move(Input))
{
    FProcess.setProcessChannelMode(QProcess::MergedChannels);
}

ProcessRun::~ProcessRun()
{
    // A process still running is killed so the QProcess is not destroyed while its child lives;
    // the wait is capped at five seconds.
    if (FProcess.state() != QProcess::NotRunning) {
        FProcess.kill();
        FProcess.waitForFinished(5000);
    }
}

void ProcessRun::Start()
{
    FProcess.start(QString::fromStdString(FProgram), FArguments);
    if (!FProcess.waitForStarted(5000))
        return;
    if (!FInput.empty())
        FProcess.write(FInput.data(), static_cast<qint64>(FInput.size()));
    // Closing the write channel sends end-of-file, so a program that reads its input to the end
    // can finish.
    FProcess.closeWriteChannel();
}

bool ProcessRun::WaitForEnd(std::chrono::milliseconds Timeout)
{
    // Output is read on each check, so FOutput holds what has arrived even when the wait times
    // out.
    const bool ended = testsupport::RunLoopUntil(
        [this] {
            Output();
            return FProcess.state() == QProcess::NotRunning;
        },
        Timeout);
    if (!ended) {
        FProcess.kill();
        FProcess.waitForFinished(5000);
    }
    return ended;
}

bool ProcessRun::Succeeded() const
{
    return FProcess.state() == QProcess::NotRunning && FProcess.exitStatus() == QProcess::NormalExit &&
           FProcess.exitCode() == 0;
}

std::string ProcessRun::Output()
{
    // readAll returns only what arrived since the last call; FOutput accumulates, so each call
    // returns everything so far.
    const QByteArray more = FProcess.readAll();
    FOutput.append(more.constData(), static_cast<std::size_t>(more.size()));
    return FOutput;
}

TlsOfferingServer::TlsOfferingServer()
{
    const std::string python = "/usr/bin/python3";
    if (!QFile::exists(QString::fromStdString(python))) {
        FFailure = "/usr/bin/python3 is not installed";
        return;
    }
    if (!FDir.isValid()) {
        FFailure = "no temporary directory";
        return;
    }
    const QString script = FDir.filePath(QStringLiteral("server.py"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly) || file.write(ServerScript) < 0) {
        FFailure = "the server script could not be written";
        return;
    }
    file.close();
    testsupport::CertificateRequest request;
    request.DnsNames = {"localhost"};
    request.IpAddresses = {"127.0.0.1"};
    const testsupport::IssuedCertificate certificate = FPki.Issue("server", request);
    // The server counts as up once its output shows "ready", which the script prints after the
    // controller starts; peek leaves those bytes unread.
    const ServerLaunch launch{
        QString::fromStdString(python),
        [&](int Port) {
            // Built per port, in the order the script reads sys.argv: port, output directory,
            // certificate, key.
            return QStringList{script, QString::number(Port), FDir.path(), QString::fromStdString(certificate.CertFile),
                               QString::fromStdString(certificate.KeyFile)};
        },
        [this](int) { return FProcess.peek(4096).contains("ready"); },
        20s, "python3", "aiosmtpd (package python3-aiosmtpd)"};
    FFailure = StartOnFreePort(FProcess, launch, FPort);
}

TlsOfferingServer::~TlsOfferingServer()
{
    StopProcess(FProcess);
}

std::vector<StoredMessage> TlsOfferingServer::Messages() const
{
    std::vector<StoredMessage> messages;
    const QDir dir(FDir.path());
    QStringList names = dir.entryList({QStringLiteral("msg.*")}, QDir::Files);
    // A message still being written exists only as msg.N.tmp until its rename, so half-written
    // messages are left out.
    names.removeIf([](const QString& Name) { return Name.endsWith(QStringLiteral(".tmp")); });
    // Sorted by the number after "msg.", so msg.10 follows msg.9 rather than msg.1.
    std::sort(names.begin(), names.end(), [](const QString& A, const QString& B) {
        return A.mid(4).toInt() < B.mid(4).toInt();
    });
    for (const QString& name : names) {
        const std::string text = ReadWholeFile(dir.filePath(name));
        const std::size_t end = text.find("\n\n");
        if (end == std::string::npos)
            continue;
        StoredMessage m;
        std::size_t at = 0;
        // Reads header lines up to the first empty line; because end was found as "\n\n", each of
        // them has its own newline.
        while (at < end) {
            const std::size_t lineEnd = text.find('\n', at);
            const std::string line = text.substr(at, lineEnd - at);
            at = lineEnd + 1;
            if (StartsWith(line, "Tls: "))
                m.OverTls = line.substr(5) == "yes";
            else if (StartsWith(line, "From: "))
                m.MailFrom = line.substr(6);
            else if (StartsWith(line, "Rcpt: "))
                m.Rcpts.push_back(line.substr(6));
        }
        // The content begins after both newlines, as the server received it, since decode_data is
        // off.
        m.Content = text.substr(end + 2);
        messages.push_back(std::move(m));
    }
    return messages;
}

std::string TlsOfferingServer::Received() const
{
    std::string all;
    const QDir dir(FDir.path());
    // Here raw.10 sorts before raw.2, unlike the numeric order in Messages.
    for (const QString& name : dir.entryList({QStringLiteral("raw.*")}, QDir::Files))
        all += ReadWholeFile(dir.filePath(name));
    return all;
}

} // namespace e2e

/*
 * Runs a loopback SMTP server for tests. Each accepted connection gets a heap-held Session in
 * FSessions, and its readyRead calls Serve, which appends the bytes to Received and Pending.
 * Answer then splits Pending at CR LF, asks ReplyTo for each full line and writes the joined
 * replies at once, keeping a partial line for the next read. Delayed answers go out on single-shot
 * timers owned by this object, and every byte sent back is also appended to Replies.
 */
#include "tests/relay/smtp_test_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace {

// Matches without regard to case, and only as a prefix: Command must be upper case, so "ehlo x"
// and "EHLOX" both match while "EHL" does not.
bool StartsWithCommand(const std::string& Line, const char* Command)
{
    for (std::size_t i = 0; Command[i]; ++i) {
        if (i >= Line.size() || std::toupper(static_cast<unsigned char>(Line[i])) != Command[i])
            return false;
    }
    return true;
}

} // namespace

TestSmtpServer::TestSmtpServer(bool OfferPipelining) : FPipelining(OfferPipelining)
{
    FServer.listen(QHostAddress::LocalHost, 0);
    connect(&FServer, &QTcpServer::newConnection, this, [this] { Accept(); });
}

TestSmtpServer::~TestSmtpServer()
{
    // The sockets go first, while the sessions their signals name still exist.
    for (auto& session : FSessions) {
        session->Socket->disconnect(this);
        delete session->Socket;
    }
}

void TestSmtpServer::Accept()
{
    while (QTcpSocket* socket = FServer.nextPendingConnection()) {
        auto session = std::make_unique<Session>();
        session->Socket = socket;
        session->Paused = PauseNewSessions;
        // Bounded, so that a paused session leaves the data in the kernel.
        socket->setReadBufferSize(ReadBufferBytes);
        // The raw pointer stays valid after the move into FSessions because the Session lives on
        // the heap under its unique_ptr; both lambdas capture it.
        Session* s = session.get();
        FSessions.push_back(std::move(session));
        connect(socket, &QTcpSocket::readyRead, this, [this, s] { Serve(*s); });
        connect(socket, &QTcpSocket::disconnected, this, [s] { s->Closed = true; });
        const std::string greeting = "220 test.invalid ESMTP ready\r\n";
        s->Replies += greeting;
        socket->write(greeting.data(), static_cast<qint64>(greeting.size()));
    }
}

void TestSmtpServer::SetPaused(int Index, bool Paused)
{
    Session& s = At(Index);
    s.Paused = Paused;
    // Serve drains what arrived while the session was paused; without this call that data would
    // wait for the next readyRead.
    if (!Paused)
        Serve(s);
}

void TestSmtpServer::CloseSession(int Index)
{
    Session& s = At(Index);
    s.Socket->close();
    s.Closed = true;
}

void TestSmtpServer::Serve(Session& S)
{
    if (S.Paused || S.Closed)
        return;
    const QByteArray data = S.Socket->readAll();
    S.Received.append(data.constData(), static_cast<std::size_t>(data.size()));
    // Pending holds only what Answer has not consumed: for "EHLO a\r\nMAI", Answer replies to the
    // EHLO line and leaves "MAI".
    S.Pending.append(data.constData(), static_cast<std::size_t>(data.size()));
    Answer(S);
}

// Answers every complete line that has arrived, in one write.
void TestSmtpServer::Answer(Session& S)
{
    std::string replies;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = S.Pending.find("\r\n", start);
        if (end == std::string::npos)
            break;
        replies += ReplyTo(S, S.Pending.substr(start, end - start));
        start = end + 2;
    }
    S.Pending.erase(0, start);
    if (replies.empty())
        return;
    S.Replies += replies;
    S.Socket->write(replies.data(), static_cast<qint64>(replies.size()));
    // Into the kernel now: Qt drops what it still buffers when it finds the
    // peer's end-of-file, and a half-closing client sends that right after
    // its last command.
    S.Socket->flush();
}

std::string TestSmtpServer::ReplyTo(Session& S, const std::string& Line)
{
    if (S.InData) {
        // Inside DATA, every line except a lone dot is swallowed without a reply.
        if (Line != ".")
            return {};
        S.InData = false;
        ++S.Messages;
        if (MessageAnswerDelayMs > 0) {
            QPointer<QTcpSocket> socket = S.Socket;
            // The reply to the dot is left out of this batch, so replies to any lines after it in
            // the same batch are written first; the QPointer and Closed cover a socket that went
            // away before the timer fires.
            QTimer::singleShot(MessageAnswerDelayMs, this, [socket, &S] {
                if (!socket || S.Closed)
                    return;
                const std::string answer = "250 2.0.0 queued\r\n";
                S.Replies += answer;
                socket->write(answer.data(), static_cast<qint64>(answer.size()));
            });
            return {};
        }
        return "250 2.0.0 queued\r\n";
    }
    if (StartsWithCommand(Line, "EHLO") && !EhloReply.empty())
        return EhloAnswer(S);
    if (StartsWithCommand(Line, "EHLO"))
        return FPipelining ? "250-test.invalid\r\n250-PIPELINING\r\n250 8BITMIME\r\n"
                           : "250-test.invalid\r\n250 8BITMIME\r\n";
    if (StartsWithCommand(Line, "HELO"))
        return "250 test.invalid\r\n";
    if (StartsWithCommand(Line, "DATA")) {
        S.InData = true;
        return "354 End data with <CR><LF>.<CR><LF>\r\n";
    }
    if (StartsWithCommand(Line, "QUIT"))
        return QuitReply;
    // Any other line, such as MAIL, RCPT, RSET or an unknown command, gets the same 250.
    return "250 2.1.0 ok\r\n";
}

// The first piece goes with this batch; the others follow on timers.
std::string TestSmtpServer::EhloAnswer(Session& S)
{
    std::size_t from = 0;
    std::string first;
    int delay = 0;
    for (std::size_t i = 0; i <= EhloCuts.size(); ++i) {
        // Each cut is clamped to the reply's length, and the extra last round ends at that length.
        // With a 30-byte reply, cuts {10, 20} and PieceDelayMs 5, bytes 0-10 are returned, 10-20
        // follow at 5 ms and 20-30 at 10 ms. A cut below the one before it is skipped.
        const std::size_t to = i < EhloCuts.size() ? std::min(EhloCuts[i], EhloReply.size()) : EhloReply.size();
        if (to < from)
            continue;
        std::string piece = EhloReply.substr(from, to - from);
        from = to;
        if (i == 0) {
            first = piece;
            continue;
        }
        delay += PieceDelayMs;
        QPointer<QTcpSocket> socket = S.Socket;
        QTimer::singleShot(delay, this, [socket, &S, piece] {
            // Empty pieces, which come from repeated cuts, still add to the delay but write
            // nothing.
            if (!socket || S.Closed || piece.empty())
                return;
            S.Replies += piece;
            socket->write(piece.data(), static_cast<qint64>(piece.size()));
            socket->flush();
        });
    }
    return first;
}

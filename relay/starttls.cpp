#include "relay/starttls.h"

namespace {

bool Printable(char C)
{
    return C >= 0x20 && C < 0x7f;
}

char Upper(char C)
{
    return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C;
}

// "250-STARTTLS" and "250 starttls" name the extension; "250-STARTTLSX"
// does not.
bool NamesStartTls(const std::string& Line)
{
    static const std::string keyword = "STARTTLS";
    if (Line.size() < 4 + keyword.size())
        return false;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        if (Upper(Line[4 + i]) != keyword[i])
            return false;
    }
    return Line.size() == 4 + keyword.size() || Line[4 + keyword.size()] == ' ';
}

} // namespace

TStartTlsPreamble::TStartTlsPreamble(const std::string& EhloName)
{
    for (char c : EhloName) {
        if (Printable(c) && c != ' ')
            FEhloName.push_back(c);
    }
    if (FEhloName.empty())
        FEhloName = "localhost";
}

std::string TStartTlsPreamble::Received(const char* Data, std::size_t Length)
{
    FToSend.clear();
    for (std::size_t i = 0; i < Length; ++i) {
        if (FState == TState::Failed)
            break;
        if (FState == TState::StartTls) {
            // Bytes after the 220 would be taken for the server's part of
            // the secured session: an injection, never to be trusted.
            Fail("server sent data after its reply to STARTTLS");
            break;
        }
        if (FReplyComplete) {
            // The server spoke again before it was asked anything.
            Fail("server sent data out of turn");
            break;
        }
        FLine.push_back(Data[i]);
        const bool lineEnded = FReader.Take(Data[i]);
        if (++FReplyBytes > MaxReplyBytes || FLine.size() > MaxLineLength + 2) {
            Fail("server reply too long");
            break;
        }
        if (lineEnded) {
            const std::string raw = std::move(FLine);
            FLine.clear();
            LineDone(raw);
        }
    }
    // The reply that asked for an answer is answered; the next one may come.
    if (FState != TState::Failed && FReplyComplete && !FToSend.empty())
        FReplyComplete = false;
    return FState == TState::Failed ? std::string() : FToSend;
}

void TStartTlsPreamble::Closed()
{
    if (FState != TState::StartTls && FState != TState::Failed)
        Fail("server closed the connection before TLS started");
}

void TStartTlsPreamble::LineDone(const std::string& Raw)
{
    std::string line = Raw.substr(0, Raw.size() - 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();

    const int code = FReader.Code();
    if (code == 0) {
        Fail("server sent a malformed reply: " + Quoted(line));
        return;
    }
    if (FCode == 0) {
        FCode = code;
        FFirstLine = line;
    } else if (code != FCode) {
        Fail("server sent a malformed reply: " + Quoted(line));
        return;
    } else if (FState == TState::AwaitEhloReply && NamesStartTls(line)) {
        // The first line of an EHLO reply names the server; the extensions
        // follow it.
        FStartTlsOffered = true;
    }
    if (FState == TState::AwaitGreeting)
        FGreeting += Raw;
    if (!FReader.Continues())
        ReplyDone();
}

void TStartTlsPreamble::ReplyDone()
{
    const int code = FCode;
    const std::string first = FFirstLine;
    const bool offered = FStartTlsOffered;
    FCode = 0;
    FFirstLine.clear();
    FReplyBytes = 0;
    FStartTlsOffered = false;
    FReplyComplete = true;

    switch (FState) {
    case TState::AwaitGreeting:
        if (code != 220) {
            Fail("server did not greet with 220: " + Quoted(first));
            return;
        }
        FToSend = "EHLO " + FEhloName + "\r\n";
        FState = TState::AwaitEhloReply;
        return;
    case TState::AwaitEhloReply:
        if (code != 250) {
            Fail("server refused EHLO: " + Quoted(first));
            return;
        }
        if (!offered) {
            Fail("server does not offer STARTTLS");
            return;
        }
        FToSend = "STARTTLS\r\n";
        FState = TState::AwaitStartTlsReply;
        return;
    case TState::AwaitStartTlsReply:
        if (code != 220) {
            Fail("server refused STARTTLS: " + Quoted(first));
            return;
        }
        FState = TState::StartTls;
        return;
    case TState::StartTls:
    case TState::Failed:
        return;
    }
}

void TStartTlsPreamble::Fail(std::string Reason)
{
    FState = TState::Failed;
    FReason = std::move(Reason);
    FToSend.clear();
    FLine.clear();
    FLine.shrink_to_fit();
}

// The server's words go into a reply line of the relay's own: printable
// ASCII only, so that nothing the server sends can end that line early.
std::string TStartTlsPreamble::Quoted(const std::string& Line) const
{
    std::string quoted;
    for (char c : Line) {
        if (quoted.size() >= MaxQuotedLength) {
            quoted += "...";
            break;
        }
        quoted.push_back(Printable(c) ? c : '?');
    }
    return quoted;
}

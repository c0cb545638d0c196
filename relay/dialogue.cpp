#include "relay/dialogue.h"

#include "relay/header_filter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr char LF = '\n';
constexpr char CR = '\r';

// A broken invariant is a fault of the program's own: stop the handler (its
// error is shown) rather than move bytes out of bounds.
void Require(bool Holds, const char* What)
{
    if (!Holds)
        throw std::logic_error(std::string("SMTP dialogue: ") + What);
}

char AsciiUpper(char C)
{
    return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 'a' + 'A') : C;
}

bool EndsWord(char C)
{
    return C == ' ' || C == '\t' || C == CR || C == LF;
}

// Whether Text starts with Word (upper case) followed by a word end or the
// end of Text.
bool StartsWithWord(std::string_view Text, std::string_view Word)
{
    if (Text.size() < Word.size())
        return false;
    for (std::size_t I = 0; I < Word.size(); ++I)
        if (AsciiUpper(Text[I]) != Word[I])
            return false;
    return Text.size() == Word.size() || EndsWord(Text[Word.size()]);
}

bool IsOwn(TReplyKind Kind)
{
    return Kind == TReplyKind::OwnStartTls || Kind == TReplyKind::OwnBdat || Kind == TReplyKind::OwnBurl;
}

bool Merges(TReplyKind Kind)
{
    return Kind != TReplyKind::ServerData && Kind != TReplyKind::ServerEhlo;
}

std::string_view OwnReplyText(TReplyKind Kind)
{
    switch (Kind) {
    case TReplyKind::OwnStartTls:
        return "502 5.5.1 STARTTLS is not available through this relay\r\n";
    case TReplyKind::OwnBdat:
        return "502 5.5.1 BDAT is not available through this relay, use DATA\r\n";
    case TReplyKind::OwnBurl:
        return "502 5.5.1 BURL is not available through this relay, use DATA\r\n";
    default:
        return {};
    }
}

enum class TVerb { Other, Data, Ehlo, StartTls, Bdat, Burl };

TVerb VerbOf(std::string_view Line)
{
    if (StartsWithWord(Line, "DATA"))
        return TVerb::Data;
    if (StartsWithWord(Line, "EHLO") || StartsWithWord(Line, "HELO"))
        return TVerb::Ehlo;
    if (StartsWithWord(Line, "STARTTLS"))
        return TVerb::StartTls;
    if (StartsWithWord(Line, "BDAT"))
        return TVerb::Bdat;
    if (StartsWithWord(Line, "BURL"))
        return TVerb::Burl;
    return TVerb::Other;
}

TReplyKind ReplyKindOf(TVerb Verb)
{
    switch (Verb) {
    case TVerb::Data:
        return TReplyKind::ServerData;
    case TVerb::Ehlo:
        return TReplyKind::ServerEhlo;
    case TVerb::StartTls:
        return TReplyKind::OwnStartTls;
    case TVerb::Bdat:
        return TReplyKind::OwnBdat;
    case TVerb::Burl:
        return TReplyKind::OwnBurl;
    case TVerb::Other:
        break;
    }
    return TReplyKind::Server;
}

bool IsRefused(TVerb Verb)
{
    return Verb == TVerb::StartTls || Verb == TVerb::Bdat || Verb == TVerb::Burl;
}

// The chunk size of "BDAT <size> [LAST]", or -1 when it cannot be read.
std::int64_t BdatSize(std::string_view Line)
{
    std::size_t I = 4;
    while (I < Line.size() && (Line[I] == ' ' || Line[I] == '\t'))
        ++I;
    std::int64_t Size = 0;
    std::size_t Digits = 0;
    for (; I < Line.size() && Line[I] >= '0' && Line[I] <= '9'; ++I, ++Digits) {
        if (Digits == 18)
            return -1;
        Size = Size * 10 + (Line[I] - '0');
    }
    if (Digits == 0 || (I < Line.size() && !EndsWord(Line[I])))
        return -1;
    return Size;
}

// What a line that no SMTP client sends before MAIL says it is.
enum class TNotSmtp { No, Http, Header };

bool EndsWith(std::string_view Text, std::string_view Tail)
{
    return Text.size() >= Tail.size() && Text.substr(Text.size() - Tail.size()) == Tail;
}

// An HTTP request line ("POST / HTTP/1.1", "CONNECT host:443 ..."), or a
// header line ("Host: x": a name of visible bytes right before a colon).
TNotSmtp NotSmtpKindOf(std::string_view Line)
{
    while (!Line.empty() && (Line.back() == LF || Line.back() == CR))
        Line.remove_suffix(1);
    for (const char* Method : {"GET", "POST", "PUT", "HEAD", "OPTIONS", "CONNECT", "DELETE", "PATCH"}) {
        const std::string_view method(Method);
        if (Line.size() > method.size() && StartsWithWord(Line, method) && Line[method.size()] == ' ')
            return TNotSmtp::Http;
    }
    if (EndsWith(Line, " HTTP/1.0") || EndsWith(Line, " HTTP/1.1"))
        return TNotSmtp::Http;
    for (std::size_t I = 0; I < Line.size(); ++I) {
        const auto C = static_cast<unsigned char>(Line[I]);
        if (C == ':')
            return I > 0 ? TNotSmtp::Header : TNotSmtp::No;
        if (C <= 0x20 || C >= 0x7f)
            break;
    }
    return TNotSmtp::No;
}

// The first word of a line, fit for the log: visible ASCII, bounded.
std::string FirstWordOf(std::string_view Line)
{
    std::string word;
    for (const char C : Line) {
        if (C == ' ' || C == CR || C == LF || word.size() == 40)
            break;
        word.push_back(C > 0x20 && C < 0x7f ? C : '?');
    }
    return word;
}

std::uint8_t WithheldBitOf(std::string_view Keyword)
{
    if (StartsWithWord(Keyword, "STARTTLS"))
        return WithheldStartTls;
    if (StartsWithWord(Keyword, "CHUNKING"))
        return WithheldChunking;
    if (StartsWithWord(Keyword, "BINARYMIME"))
        return WithheldBinaryMime;
    if (StartsWithWord(Keyword, "BURL"))
        return WithheldBurl;
    return 0;
}

// Messages masked since the program started, for the filter's summary.
std::uint64_t NextMessageNumber()
{
    static std::uint64_t masked = 0;
    return ++masked;
}

} // namespace

// ---------------------------------------------------------------------------
// Buffers

void TClientBytes::Drop(std::int32_t From, std::int32_t Length)
{
    Require(0 <= From && 0 <= Length && From + Length <= Count, "drop beyond the held bytes");
    char* data = Data();
    std::memmove(data + From, data + From + Length, static_cast<std::size_t>(Count - From - Length));
    Count -= Length;
}

void TClientBound::Put(const char* Bytes, std::int32_t Length)
{
    if (Length <= 0)
        return;
    if (Room() < Length && Start > 0) {
        std::memmove(Block.Data(), Block.Data() + Start, static_cast<std::size_t>(Count));
        Start = 0;
    }
    Require(Room() >= Length, "client-bound bytes beyond the buffer");
    std::memcpy(Block.Data() + Start + Count, Bytes, static_cast<std::size_t>(Length));
    Count += Length;
}

// ---------------------------------------------------------------------------
// The replies the client waits for

bool TReplyQueue::CanQueue(TReplyKind Kind) const
{
    if (IsOwn(Kind) && FOwnPending >= OwnMax)
        return false;
    if (FCount == 0)
        return true;
    const TEntry& last = FEntries[FCount - 1];
    return (last.Kind == Kind && Merges(Kind)) || FCount < Slots;
}

void TReplyQueue::Queue(TReplyKind Kind)
{
    if (IsOwn(Kind))
        ++FOwnPending;
    if (FCount > 0) {
        TEntry& last = FEntries[FCount - 1];
        if (last.Kind == Kind && Merges(Kind)) {
            ++last.Count;
            return;
        }
    }
    Require(FCount < Slots, "reply queue overflow");
    FEntries[FCount++] = {Kind, 1};
}

void TReplyQueue::PopFront()
{
    TEntry& first = FEntries[0];
    if (IsOwn(first.Kind))
        --FOwnPending;
    if (--first.Count > 0)
        return;
    std::move(FEntries + 1, FEntries + FCount, FEntries);
    --FCount;
}

bool TReplyQueue::OwnDue() const
{
    return FCount > 0 && IsOwn(FEntries[0].Kind);
}

// ---------------------------------------------------------------------------
// The dialogue

TSmtpDialogue::TSmtpDialogue(const TLiveSettings& Live, TLogFn Log) : FLive(Live), FLog(std::move(Log)) {}

TSmtpDialogue::~TSmtpDialogue() = default;

void TSmtpDialogue::End(TEndReason Reason, std::string Cause)
{
    if (FVerdict.Ends)
        return;
    FVerdict.Ends = true;
    FVerdict.Reason = Reason;
    FVerdict.Cause = std::move(Cause);
}

void TSmtpDialogue::ReleaseIdleBuffers()
{
    if (FClient.Count == 0)
        FClient.Block.Release();
    if (FOut.Count == 0) {
        FOut.Start = 0;
        FOut.Block.Release();
    }
}

std::string_view TSmtpDialogue::ClientHeld() const
{
    if (FClient.Count == 0)
        return {};
    return {FClient.Data(), static_cast<std::size_t>(FClient.Count)};
}

// --- STARTTLS ----------------------------------------------------------------

void TSmtpDialogue::BeginPreamble(const std::string& EhloName)
{
    FPreamble = std::make_unique<TStartTlsPreamble>(EhloName);
}

void TSmtpDialogue::FeedPreamble(const char* Bytes, std::size_t Length)
{
    FPreambleOut += FPreamble->Received(Bytes, Length);
    if (FPreamble->Failed()) {
        End(TEndReason::TlsFailed, FPreamble->FailureReason());
        return;
    }
    if (FPreamble->ReadyForTls())
        FPreambleDone = true;
}

void TSmtpDialogue::TlsEstablished()
{
    FTlsUp = true;
    FeedKeptGreeting();
}

// The greeting the preamble kept reaches the client through the reply
// filter, so that it counts as the first reply.
void TSmtpDialogue::FeedKeptGreeting()
{
    if (!FPreamble || !FTlsUp)
        return;
    const std::string& greeting = FPreamble->Greeting();
    while (FGreetingSent < greeting.size() && ServerByteFits())
        ServerByte(greeting[FGreetingSent++]);
    if (FGreetingSent >= greeting.size())
        FPreamble.reset();
    Advance();
}

// --- client to server --------------------------------------------------------

char* TSmtpDialogue::ClientArea()
{
    return FClient.Data() + FClient.Count;
}

std::int32_t TSmtpDialogue::ClientRoom() const
{
    // A stream that can no longer be followed is still read, and dropped.
    if (FScan.Finished || (FVerdict.Ends && !FScan.Broken))
        return 0;
    return FClient.Room();
}

void TSmtpDialogue::ClientReceived(std::int32_t Count)
{
    Require(0 <= Count && Count <= FClient.Room(), "receive beyond the buffer");
    if (Count == 0)
        return;
    FClient.Count += Count;
    if (FScan.Broken) {
        FClient.Drop(FClient.SendLimit, FClient.Count - FClient.SendLimit);
        return;
    }
    Advance();
}

std::size_t TSmtpDialogue::FeedClient(const char* Bytes, std::size_t Length)
{
    const auto taken = static_cast<std::int32_t>(std::min<std::size_t>(Length, static_cast<std::size_t>(ClientRoom())));
    if (taken == 0)
        return 0;
    std::memcpy(ClientArea(), Bytes, static_cast<std::size_t>(taken));
    ClientReceived(taken);
    return static_cast<std::size_t>(taken);
}

void TSmtpDialogue::ClientEnded()
{
    if (FScan.Finished)
        return;
    FScan.Finished = true;
    Advance();
}

std::string_view TSmtpDialogue::ToServer() const
{
    if (!FPreambleOut.empty())
        return FPreambleOut;
    if (FPreamble && !FTlsUp)
        return {};
    return {FClient.Count > 0 ? FClient.Data() : nullptr, static_cast<std::size_t>(FClient.SendLimit)};
}

void TSmtpDialogue::ServerTook(std::size_t Count)
{
    if (Count == 0)
        return;
    if (!FPreambleOut.empty()) {
        Require(Count <= FPreambleOut.size(), "more sent than owed");
        FPreambleOut.erase(0, Count);
        return;
    }
    const auto sent = static_cast<std::int32_t>(Count);
    Require(sent <= FClient.SendLimit, "more sent than released");
    FClient.Drop(0, sent);
    FClient.SendLimit -= sent;
    FAwaitingAnswer = true;
    Advance();
}

bool TSmtpDialogue::ServerStreamDone() const
{
    return FScan.Finished && FClient.Count == 0;
}

// Runs the scans until nothing changes: the client's bytes as far as the
// replies allow, the own replies that have become due, the late lines.
void TSmtpDialogue::Advance()
{
    for (int round = 0; round < 64; ++round) {
        FScan.Blocked = false;
        if (!FScan.Broken) {
            for (bool more = true; more;) {
                switch (FScan.Mode) {
                case TClientMode::Commands:
                    more = ScanCommands();
                    break;
                case TClientMode::AwaitingDataReply:
                    more = false;
                    break;
                case TClientMode::Message:
                    more = ScanMessage();
                    break;
                }
            }
            if (FScan.Finished)
                EndClientData();
        }
        if (FScan.Broken && !FVerdict.Ends) {
            FClient.Drop(FClient.SendLimit, FClient.Count - FClient.SendLimit);
            EmitDueOwnReplies();
            if (FLog)
                FLog("The mail client sent BDAT without a readable size: connection closed.");
            End(TEndReason::ClientGone);
        }
        const bool emitted = EmitDueOwnReplies();
        MoveLateLines();
        if (!(FScan.Blocked && emitted))
            return;
    }
}

bool TSmtpDialogue::ScanCommands()
{
    const std::int32_t held = FClient.Count - FClient.SendLimit;
    if (held == 0 || FVerdict.Ends)
        return false;
    if (FScan.Skip > 0) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(FScan.Skip, held));
        FClient.Drop(FClient.SendLimit, n);
        FScan.Skip -= n;
        return true;
    }
    if (FScan.LongCommand != TLongCommand::None)
        return ContinueLongCommand() && FScan.Mode == TClientMode::Commands;
    // The part of a line looked at before holds no line end.
    const char* start = FClient.Data() + FClient.SendLimit;
    const std::int32_t looked = std::min(FScan.Looked, held);
    const auto* end =
        static_cast<const char*>(std::memchr(start + looked, LF, static_cast<std::size_t>(held - looked)));
    if (!end) {
        FScan.Looked = held;
        // A partial line waits for its end while it fits; one that fills
        // the buffer by itself is decided by its verb alone. (Released
        // bytes in front of it make room once they are sent.)
        if (held < TClientBytes::ReadCapacity)
            return false;
        if (FReplies.CanQueue(TReplyKind::OwnBdat) && FReplies.CanQueue(TReplyKind::ServerData)) {
            FScan.Looked = 0;
            StartLongCommand();
        }
        else
            FScan.Blocked = true;
        return false;
    }
    const auto length = static_cast<std::int32_t>(end + 1 - start);
    const TReplyKind kind = ReplyKindOf(VerbOf(std::string_view(start, static_cast<std::size_t>(length))));
    if (!FReplies.CanQueue(kind)) {
        FScan.Blocked = true; // waits until replies have gone out
        return false;
    }
    FScan.Looked = 0;
    if (!FScan.MailSeen && RefuseNotSmtp(std::string_view(start, static_cast<std::size_t>(length))))
        return false;
    return TakeCommandLine(length);
}

// A web page's request (a browser's fetch to this port) or any other
// stream that is not SMTP is turned away before a byte of it reaches the
// server: the relay answers with its own line and the dialogue ends.
bool TSmtpDialogue::RefuseNotSmtp(std::string_view Line)
{
    const TNotSmtp kind = NotSmtpKindOf(Line);
    if (kind == TNotSmtp::No)
        return false;
    const std::string word = FirstWordOf(Line);
    if (FLog)
        FLog("Refused a client that does not speak SMTP: it sent \"" + word + "\"" +
             (kind == TNotSmtp::Http ? " (a web request)." : " (a header line before MAIL)."));
    FOut.Late += kind == TNotSmtp::Http ? "554 5.7.0 This is a mail relay, not a web server\r\n"
                                        : "221 2.7.0 Header lines before MAIL are not SMTP, goodbye\r\n";
    FClient.Drop(FClient.SendLimit, FClient.Count - FClient.SendLimit);
    End(TEndReason::Refused, word);
    return true;
}

// A whole command line [SendLimit, SendLimit + Length) that the queue has
// room for: released or cut out. Returns false when the scan must stop.
bool TSmtpDialogue::TakeCommandLine(std::int32_t Length)
{
    const std::string_view line(FClient.Data() + FClient.SendLimit, static_cast<std::size_t>(Length));
    const TVerb verb = VerbOf(line);
    if (StartsWithWord(line, "MAIL"))
        FScan.MailSeen = true;
    FReplies.Queue(ReplyKindOf(verb));
    if (!IsRefused(verb)) {
        FClient.SendLimit += Length;
        if (verb != TVerb::Data)
            return true;
        FScan.Mode = TClientMode::AwaitingDataReply;
        return false;
    }
    if (verb == TVerb::Bdat) {
        const std::int64_t size = BdatSize(line);
        if (size < 0)
            FScan.Broken = true;
        else
            FScan.Skip = size;
    }
    FClient.Drop(FClient.SendLimit, Length);
    return !FScan.Broken;
}

void TSmtpDialogue::StartLongCommand()
{
    const std::string_view held(FClient.Data() + FClient.SendLimit,
                                static_cast<std::size_t>(FClient.Count - FClient.SendLimit));
    const TVerb verb = VerbOf(held);
    FScan.LongCommandIsData = verb == TVerb::Data;
    if (IsRefused(verb)) {
        FScan.LongCommand = TLongCommand::Dropping;
        // The refusal is queued now; with the queue full the line is still
        // dropped and the client waits for no reply.
        if (FReplies.CanQueue(ReplyKindOf(verb)))
            FReplies.Queue(ReplyKindOf(verb));
        FClient.Drop(FClient.SendLimit, FClient.Count - FClient.SendLimit);
    } else {
        FScan.LongCommand = TLongCommand::Passing;
        FClient.SendLimit = FClient.Count;
    }
}

// Goes on with a long command line; returns whether its line end came.
bool TSmtpDialogue::ContinueLongCommand()
{
    const char* start = FClient.Data() + FClient.SendLimit;
    const auto held = static_cast<std::size_t>(FClient.Count - FClient.SendLimit);
    const auto* end = static_cast<const char*>(std::memchr(start, LF, held));
    const auto length = static_cast<std::int32_t>(end ? end + 1 - start : static_cast<std::ptrdiff_t>(held));
    if (FScan.LongCommand == TLongCommand::Dropping)
        FClient.Drop(FClient.SendLimit, length);
    else
        FClient.SendLimit += length;
    if (!end)
        return false;
    const bool passed = FScan.LongCommand == TLongCommand::Passing;
    FScan.LongCommand = TLongCommand::None;
    if (passed) {
        // A full queue only delays: checked before the line began.
        FReplies.Queue(FScan.LongCommandIsData ? TReplyKind::ServerData : TReplyKind::Server);
        if (FScan.LongCommandIsData)
            FScan.Mode = TClientMode::AwaitingDataReply;
    }
    return true;
}

// Finds the end of the message text in [From, Count): the position after a
// line that is one "." with its line end, or -1. Whole lines are skipped
// with memchr; only a line's first bytes are looked at one by one.
std::int32_t TSmtpDialogue::FindMessageEnd(std::int32_t From)
{
    const char* data = FClient.Data();
    const std::int32_t count = FClient.Count;
    std::int32_t i = From;
    while (i < count) {
        const char c = data[i];
        switch (FScan.MessageEnd) {
        case TMessageEnd::LineStart:
            FScan.MessageEnd = c == '.' ? TMessageEnd::Dot : c == LF ? TMessageEnd::LineStart : TMessageEnd::InLine;
            ++i;
            continue;
        case TMessageEnd::Dot:
        case TMessageEnd::DotCR:
            if (c == LF) {
                FScan.MessageEnd = TMessageEnd::LineStart;
                return i + 1;
            }
            FScan.MessageEnd =
                c == CR && FScan.MessageEnd == TMessageEnd::Dot ? TMessageEnd::DotCR : TMessageEnd::InLine;
            ++i;
            continue;
        case TMessageEnd::InLine: {
            const auto* lf =
                static_cast<const char*>(std::memchr(data + i, LF, static_cast<std::size_t>(count - i)));
            if (!lf)
                return -1;
            i = static_cast<std::int32_t>(lf - data) + 1;
            FScan.MessageEnd = TMessageEnd::LineStart;
            continue;
        }
        }
    }
    return -1;
}

// Returns false when nothing more can be done with the data now.
bool TSmtpDialogue::ScanMessage()
{
    const std::int32_t from = std::min(FClient.SendLimit + FScan.Looked, FClient.Count);
    const std::int32_t found = FindMessageEnd(from);
    std::int32_t end = found < 0 ? FClient.Count : found;
    if (FFilter.Active)
        end = MaskHeaders(FFilter, FilterBuffer(), end, FLive.FHideSender, FLog);
    else
        FClient.SendLimit = end;
    if (found < 0) {
        FScan.Looked = FClient.Count - FClient.SendLimit;
        return false;
    }
    if (FFilter.Active) {
        ::FinishHeaderFilter(FFilter, FilterBuffer(), end, FLog);
        end = FClient.SendLimit;
    }
    FClient.SendLimit = end;
    FScan.Looked = 0;
    FScan.Mode = TClientMode::Commands;
    FReplies.Queue(TReplyKind::Server); // the reply to the message; room is always made
    return true;
}

// At the client's end-of-file nothing more completes the bytes held, so
// they are decided now. A last command line without its line end goes on
// (no server acts on it), unless it is a refused command, which is
// dropped; a held part of the message's header is masked as the end of
// its field. Bytes that wait for the reply to DATA, or for room among the
// pending replies, stay: that reply decides them as usual.
void TSmtpDialogue::EndClientData()
{
    const std::int32_t held = FClient.Count - FClient.SendLimit;
    if (held == 0)
        return;
    switch (FScan.Mode) {
    case TClientMode::AwaitingDataReply:
        return;
    case TClientMode::Message:
        if (FFilter.Active)
            ::FinishHeaderFilter(FFilter, FilterBuffer(), FClient.Count, FLog);
        FClient.SendLimit = FClient.Count;
        FScan.Looked = 0;
        return;
    case TClientMode::Commands:
        break;
    }
    if (FScan.Blocked)
        return;
    if (IsRefused(VerbOf(std::string_view(FClient.Data() + FClient.SendLimit, static_cast<std::size_t>(held)))))
        FClient.Drop(FClient.SendLimit, held);
    else
        FClient.SendLimit = FClient.Count;
}

// --- the header filter ---------------------------------------------------------

TFilterBuffer TSmtpDialogue::FilterBuffer()
{
    return {FClient.Data(), TClientBytes::Capacity, FClient.Count, FClient.SendLimit};
}

// --- server to client ------------------------------------------------------------

std::int32_t TSmtpDialogue::ServerRoom() const
{
    if (FServer.Finished || FVerdict.Ends)
        return 0;
    if (PreambleRunning())
        return static_cast<std::int32_t>(TStartTlsPreamble::MaxLineLength);
    if (FPreamble && !FTlsUp)
        return 0; // the handshake comes first
    if (FPreamble && FGreetingSent < FPreamble->Greeting().size())
        return 0; // the kept greeting goes first
    // While the client has not taken the last bytes, the server's wait in
    // the kernel: nothing piles up here.
    if (FOut.Count > 0)
        return 0;
    return TClientBound::Capacity - ServerReserve;
}

// A byte may release the held EHLO line, a closing line and the own replies
// behind it; it is taken only while all of that has room.
bool TSmtpDialogue::ServerByteFits() const
{
    constexpr int closingLine = 16;
    return FOut.Count + 1 + static_cast<int>(FEhlo.Held.size()) + closingLine +
               FReplies.OwnPending() * OwnReplyMax <=
           TClientBound::Capacity;
}

std::size_t TSmtpDialogue::FeedServer(const char* Bytes, std::size_t Length)
{
    if (Length == 0 || FServer.Finished || FVerdict.Ends)
        return 0;
    FServerSpoke = true;
    if (PreambleRunning()) {
        FeedPreamble(Bytes, Length);
        return Length;
    }
    if (FPreamble && (!FTlsUp || FGreetingSent < FPreamble->Greeting().size()))
        return 0;
    std::size_t taken = 0;
    while (taken < Length && ServerByteFits())
        ServerByte(Bytes[taken++]);
    if (FServer.Reader.AtLineStart())
        FAwaitingAnswer = false;
    Advance();
    return taken;
}

void TSmtpDialogue::ServerEnded()
{
    if (FServer.Finished)
        return;
    if (PreambleRunning()) {
        FPreamble->Closed();
        End(TEndReason::TlsFailed, FPreamble->FailureReason());
    }
    FServer.Finished = true;
    End(TEndReason::ServerGone);
    MoveLateLines();
}

std::string_view TSmtpDialogue::ToClient() const
{
    if (FOut.Count == 0)
        return {};
    return {const_cast<TPooledBlock&>(FOut.Block).Data() + FOut.Start, static_cast<std::size_t>(FOut.Count)};
}

void TSmtpDialogue::ClientTook(std::size_t Count)
{
    const auto sent = static_cast<std::int32_t>(Count);
    Require(sent <= FOut.Count, "more sent than owed");
    FOut.Start += sent;
    FOut.Count -= sent;
    if (FOut.Count == 0)
        FOut.Start = 0;
    FeedKeptGreeting();
    Advance();
}

void TSmtpDialogue::DropClientBound()
{
    FOut.Start = 0;
    FOut.Count = 0;
    FOut.Late.clear();
}

bool TSmtpDialogue::QueueOwnLine(std::string_view Line)
{
    if (FOut.Late.size() + Line.size() + 2 > TClientBound::LateMax)
        return false;
    FOut.Late.append(Line);
    FOut.Late += "\r\n";
    MoveLateLines();
    return true;
}

// Late lines go after what the server has sent so far, but never into the
// middle of a reply of the server's it has only begun.
void TSmtpDialogue::MoveLateLines()
{
    if (FOut.Late.empty() || (FServer.InReply && !FServer.Finished))
        return;
    if (FOut.Room() + FOut.Start < static_cast<std::int32_t>(FOut.Late.size()))
        return;
    FOut.Put(FOut.Late.data(), static_cast<std::int32_t>(FOut.Late.size()));
    FOut.Late.clear();
}

bool TSmtpDialogue::EmitDueOwnReplies()
{
    bool emitted = false;
    while (FReplies.OwnDue()) {
        const std::string_view text = OwnReplyText(FReplies.Front());
        if (FOut.Room() + FOut.Start < static_cast<std::int32_t>(text.size()))
            break;
        FOut.Put(text.data(), static_cast<std::int32_t>(text.size()));
        FReplies.PopFront();
        emitted = true;
    }
    return emitted;
}

void TSmtpDialogue::ServerByte(char C)
{
    TReplyLineReader& reader = FServer.Reader;
    if (reader.AtLineStart()) {
        FEhlo.Decision = TEhloDecision::Undecided;
        if (!FServer.InReply) {
            FServer.InReply = true;
            FServer.FirstLine = true;
            FServer.ReplyIsEhlo = !FReplies.Empty() && FReplies.Front() == TReplyKind::ServerEhlo;
        }
    }
    const bool lineEnded = reader.Take(C);
    if (FServer.ReplyIsEhlo)
        EhloByte(C, lineEnded);
    else
        FOut.Put(C);
    if (!lineEnded)
        return;
    if (reader.CodeIs(221))
        FServer.SaidGoodbye = true;
    const bool last = !reader.Continues();
    FServer.FirstLine = false;
    if (!last)
        return;
    FServer.InReply = false;
    FServer.ReplyIsEhlo = false;
    CompleteReply();
    EmitDueOwnReplies();
}

void TSmtpDialogue::CompleteReply()
{
    if (FReplies.Empty()) {
        ++FServer.Unasked; // a reply nobody asked for (a server closing down)
        return;
    }
    const TReplyKind kind = FReplies.Front();
    FReplies.PopFront();
    if (kind == TReplyKind::ServerEhlo && FEhlo.Withheld != 0 && !FEhlo.Logged) {
        FEhlo.Logged = true;
        if (FLog)
            FLog(WithheldLogText());
    }
    if (kind != TReplyKind::ServerData || FScan.Mode != TClientMode::AwaitingDataReply)
        return;
    if (!FServer.Reader.CodeIs(354)) {
        FScan.Mode = TClientMode::Commands;
        return;
    }
    FScan.Mode = TClientMode::Message;
    FScan.Looked = 0;
    FScan.MessageEnd = TMessageEnd::LineStart;
    // Whether this message is masked is decided now, by the switch as it is.
    if (FLive.FHideEnabled) {
        BeginHeaderFilter(FFilter, FilterBuffer(), NextMessageNumber());
        if (FLog)
            FLog("Parsing headers");
    }
}

// --- the EHLO reply ------------------------------------------------------------------

void TSmtpDialogue::EmitHeldEhloLine(bool MakeLast)
{
    if (!FEhlo.Held.empty()) {
        if (MakeLast && FEhlo.Held.size() > 3 && FEhlo.Held[3] == '-')
            FEhlo.Held[3] = ' ';
        FOut.Put(FEhlo.Held.data(), static_cast<std::int32_t>(FEhlo.Held.size()));
    } else if (MakeLast && FEhlo.HeldStreamed) {
        // The last kept line was too long to hold and went out as a
        // continuation line: a keyword without effect closes the reply.
        static constexpr std::string_view closing = "250 HELP\r\n";
        FOut.Put(closing.data(), static_cast<std::int32_t>(closing.size()));
    }
    FEhlo.Held.clear();
    FEhlo.HeldStreamed = false;
}

void TSmtpDialogue::HoldEhloByte(char C)
{
    if (FEhlo.HeldStreamed) {
        FOut.Put(C);
        return;
    }
    if (FEhlo.Held.size() == TEhloFilter::LineMax) {
        FOut.Put(FEhlo.Held.data(), static_cast<std::int32_t>(FEhlo.Held.size()));
        FEhlo.Held.clear();
        FEhlo.HeldStreamed = true;
        FOut.Put(C);
        return;
    }
    FEhlo.Held.push_back(C);
}

// Decides the current EHLO reply line once its head is complete enough: the
// keyword has ended, or the head is full (no withheld keyword is that
// long), or the line has ended.
void TSmtpDialogue::DecideEhloLine(bool LineEnded)
{
    const TReplyLineReader& reader = FServer.Reader;
    const std::string_view head = reader.Head();
    const bool keywordEnded = head.size() > 4 && EndsWord(head.back());
    if (!LineEnded && !keywordEnded && reader.Seen() < TReplyLineReader::HeadSize)
        return;
    std::uint8_t bit = 0;
    if (!FServer.FirstLine && head.size() > 4 && head.substr(0, 3) == "250")
        bit = WithheldBitOf(head.substr(4));
    if (bit != 0) {
        FEhlo.Decision = TEhloDecision::Withhold;
        FEhlo.Withheld |= bit;
        return;
    }
    FEhlo.Decision = TEhloDecision::Keep;
    // This line is kept, so the one held before it is not the last.
    EmitHeldEhloLine(false);
    for (const char c : head)
        HoldEhloByte(c);
}

void TSmtpDialogue::EhloByte(char C, bool LineEnded)
{
    if (FEhlo.Decision == TEhloDecision::Undecided)
        DecideEhloLine(LineEnded);
    else if (FEhlo.Decision == TEhloDecision::Keep)
        HoldEhloByte(C);
    if (!LineEnded)
        return;
    if (!FServer.Reader.Continues())
        EmitHeldEhloLine(FEhlo.Decision == TEhloDecision::Withhold);
    FEhlo.Decision = TEhloDecision::Undecided;
}

std::string TSmtpDialogue::WithheldLogText() const
{
    std::string text = "Withheld from the server's EHLO reply:";
    const std::pair<std::uint8_t, const char*> names[] = {
        {WithheldStartTls, "STARTTLS"},
        {WithheldChunking, "CHUNKING"},
        {WithheldBinaryMime, "BINARYMIME"},
        {WithheldBurl, "BURL"},
    };
    for (const auto& [bit, name] : names) {
        if ((FEhlo.Withheld & bit) != 0) {
            text += ' ';
            text += name;
        }
    }
    return text;
}

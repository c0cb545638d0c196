#include "relay/command_scan.h"

#include "relay/header_filter.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

using TKind = TConnectionData::TReplyKind;
using TMode = TConnectionData::TClientMode;

constexpr char LF = '\n';
constexpr char CR = '\r';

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

bool IsOwn(TKind Kind)
{
    return Kind == TKind::OwnStartTls || Kind == TKind::OwnBdat || Kind == TKind::OwnBurl;
}

std::string_view OwnReplyText(TKind Kind)
{
    switch (Kind) {
    case TKind::OwnStartTls:
        return "502 5.5.1 STARTTLS is not available through this relay\r\n";
    case TKind::OwnBdat:
        return "502 5.5.1 BDAT is not available through this relay, use DATA\r\n";
    case TKind::OwnBurl:
        return "502 5.5.1 BURL is not available through this relay, use DATA\r\n";
    default:
        return {};
    }
}

// ---------------------------------------------------------------------------
// The replies the client waits for, in command order.

bool CanQueue(const TConnectionData& D, TKind Kind)
{
    if (IsOwn(Kind) && D.OwnRepliesPending >= TConnectionData::OwnRepliesMax)
        return false;
    if (D.PendingReplyCount == 0)
        return true;
    const auto& Last = D.PendingReplies[D.PendingReplyCount - 1];
    const bool Merges = Last.Kind == Kind && Kind != TKind::ServerData && Kind != TKind::ServerEhlo;
    return Merges || D.PendingReplyCount < TConnectionData::PendingReplySlots;
}

void Queue(TConnectionData& D, TKind Kind)
{
    if (IsOwn(Kind))
        ++D.OwnRepliesPending;
    if (D.PendingReplyCount > 0) {
        auto& Last = D.PendingReplies[D.PendingReplyCount - 1];
        if (Last.Kind == Kind && Kind != TKind::ServerData && Kind != TKind::ServerEhlo) {
            ++Last.Count;
            return;
        }
    }
    D.PendingReplies[D.PendingReplyCount++] = {Kind, 1};
}

void PopFront(TConnectionData& D)
{
    auto& First = D.PendingReplies[0];
    if (IsOwn(First.Kind))
        --D.OwnRepliesPending;
    if (--First.Count > 0)
        return;
    std::memmove(D.PendingReplies, D.PendingReplies + 1,
                 sizeof(D.PendingReplies[0]) * static_cast<std::size_t>(D.PendingReplyCount - 1));
    --D.PendingReplyCount;
}

bool OwnReplyDue(const TConnectionData& D)
{
    return D.PendingReplyCount > 0 && IsOwn(D.PendingReplies[0].Kind);
}

// ---------------------------------------------------------------------------
// Client side.

void DropClientBytes(TConnectionData& D, std::int32_t From, std::int32_t Length)
{
    std::memmove(D.Buffer + From, D.Buffer + From + Length, static_cast<std::size_t>(D.Count - From - Length) + 1);
    D.Count -= Length;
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

TKind ReplyKindOf(TVerb Verb)
{
    switch (Verb) {
    case TVerb::Data:
        return TKind::ServerData;
    case TVerb::Ehlo:
        return TKind::ServerEhlo;
    case TVerb::StartTls:
        return TKind::OwnStartTls;
    case TVerb::Bdat:
        return TKind::OwnBdat;
    case TVerb::Burl:
        return TKind::OwnBurl;
    case TVerb::Other:
        break;
    }
    return TKind::Server;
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

// A whole command line [SendLimit, SendLimit + Length) that the queue has
// room for: released or cut out. Returns false when the scan must stop.
bool TakeCommandLine(TConnectionData& D, std::int32_t Length)
{
    const std::string_view Line(D.Buffer + D.SendLimit, static_cast<std::size_t>(Length));
    const TVerb Verb = VerbOf(Line);
    Queue(D, ReplyKindOf(Verb));
    if (!IsRefused(Verb)) {
        D.SendLimit += Length;
        if (Verb != TVerb::Data)
            return true;
        D.ClientMode = TMode::AwaitingDataReply;
        return false;
    }
    if (Verb == TVerb::Bdat) {
        const std::int64_t Size = BdatSize(Line);
        if (Size < 0)
            D.ClientBroken = true;
        else
            D.ClientSkip = Size;
    }
    DropClientBytes(D, D.SendLimit, Length);
    return true;
}

// A command line that does not fit in Buffer: its verb decides whether the
// part held goes on or is dropped, and so does the rest of the line.
void StartLongCommand(TConnectionData& D)
{
    const std::string_view Held(D.Buffer + D.SendLimit, static_cast<std::size_t>(D.Count - D.SendLimit));
    const TVerb Verb = VerbOf(Held);
    D.LongCommandIsData = Verb == TVerb::Data;
    if (IsRefused(Verb)) {
        D.LongCommand = 2;
        // The refusal is queued now; the queue may be full, in which case
        // the line is still dropped and the client waits for no reply.
        if (CanQueue(D, ReplyKindOf(Verb)))
            Queue(D, ReplyKindOf(Verb));
        DropClientBytes(D, D.SendLimit, D.Count - D.SendLimit);
    } else {
        D.LongCommand = 1;
        D.SendLimit = D.Count;
    }
}

// Goes on with a long command line; returns whether its line end came.
bool ContinueLongCommand(TConnectionData& D)
{
    const char* Start = D.Buffer + D.SendLimit;
    const auto* End = static_cast<const char*>(std::memchr(Start, LF, static_cast<std::size_t>(D.Count - D.SendLimit)));
    const auto Length = static_cast<std::int32_t>(End ? End + 1 - Start : D.Count - D.SendLimit);
    if (D.LongCommand == 2)
        DropClientBytes(D, D.SendLimit, Length);
    else
        D.SendLimit += Length;
    if (!End)
        return false;
    const bool Passed = D.LongCommand == 1;
    D.LongCommand = 0;
    if (Passed) {
        const TKind Kind = D.LongCommandIsData ? TKind::ServerData : TKind::Server;
        Queue(D, Kind); // a full queue only delays: checked before the line began
        if (D.LongCommandIsData)
            D.ClientMode = TMode::AwaitingDataReply;
    }
    return true;
}

// Returns false when nothing more can be done with the data now.
bool ScanCommands(TConnectionData& D)
{
    const std::int32_t Held = D.Count - D.SendLimit;
    if (Held == 0)
        return false;
    if (D.ClientBroken) {
        DropClientBytes(D, D.SendLimit, Held);
        return false;
    }
    if (D.ClientSkip > 0) {
        const auto N = static_cast<std::int32_t>(std::min<std::int64_t>(D.ClientSkip, Held));
        DropClientBytes(D, D.SendLimit, N);
        D.ClientSkip -= N;
        return true;
    }
    if (D.LongCommand != 0)
        return ContinueLongCommand(D) && D.ClientMode == TMode::Commands;
    const char* Start = D.Buffer + D.SendLimit;
    const auto* End = static_cast<const char*>(std::memchr(Start, LF, static_cast<std::size_t>(Held)));
    if (!End) {
        // A partial line waits for its end while it fits; one that fills
        // Buffer by itself is decided by its verb alone. (Released bytes in
        // front of it make room once they are sent.)
        if (Held < D.Capacity)
            return false;
        if (CanQueue(D, TKind::OwnBdat) && CanQueue(D, TKind::ServerData))
            StartLongCommand(D);
        else
            D.ClientBlocked = true;
        return false;
    }
    const auto Length = static_cast<std::int32_t>(End + 1 - Start);
    const TKind Kind = ReplyKindOf(VerbOf(std::string_view(Start, static_cast<std::size_t>(Length))));
    if (!CanQueue(D, Kind)) {
        D.ClientBlocked = true; // waits in Buffer until replies have gone out
        return false;
    }
    return TakeCommandLine(D, Length);
}

// Finds the end of the message text in [From, Count): the position after a
// line that is one "." with its line end. MessageEndMatch: 0 at a line
// start, 1 after "." there, 2 after ".\r", 3 inside a line.
std::int32_t FindMessageEnd(TConnectionData& D, std::int32_t From)
{
    for (std::int32_t I = From; I < D.Count; ++I) {
        const char C = D.Buffer[I];
        if (C == LF) {
            const bool Ends = D.MessageEndMatch == 1 || D.MessageEndMatch == 2;
            D.MessageEndMatch = 0;
            if (Ends)
                return I + 1;
            continue;
        }
        if (D.MessageEndMatch == 0 && C == '.')
            D.MessageEndMatch = 1;
        else if (D.MessageEndMatch == 1 && C == CR)
            D.MessageEndMatch = 2;
        else
            D.MessageEndMatch = 3;
    }
    return -1;
}

// Returns false when nothing more can be done with the data now.
bool ScanMessage(TConnectionData& D, const bool& HideSender, const TLogFn& Log)
{
    const std::int32_t From = std::min(D.SendLimit + D.ClientLooked, D.Count);
    const std::int32_t Found = FindMessageEnd(D, From);
    std::int32_t End = Found < 0 ? D.Count : Found;
    if (D.HeaderFilter.Active)
        End = MaskHeaders(D.HeaderFilter, HeaderFilterBuffer(D), End, HideSender, Log);
    else
        D.SendLimit = End;
    if (Found < 0) {
        D.ClientLooked = D.Count - D.SendLimit;
        return false;
    }
    // The filter releases up to the message's end, moved by what it still
    // changed there.
    if (D.HeaderFilter.Active)
        FinishHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D), End, Log);
    else
        D.SendLimit = End;
    D.ClientLooked = 0;
    D.ClientMode = TMode::Commands;
    Queue(D, TKind::Server); // the reply to the message; room is always made
    return true;
}

// ---------------------------------------------------------------------------
// Server side.

// What a reply line's head tells once its keyword is complete (EHLO reply).
enum class TLineVerdict : std::uint8_t { Undecided = 0, Keep = 1, Withhold = 2 };

struct TOut {
    char* Data;
    int Capacity;
    int Count = 0;

    void Put(char C) { Data[Count++] = C; }
    void Put(const char* Bytes, int Length)
    {
        std::memcpy(Data + Count, Bytes, static_cast<std::size_t>(Length));
        Count += Length;
    }
};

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

bool IsCode250(const TConnectionData& D)
{
    return D.ServerLineSeen >= 3 && std::string_view(D.ServerLineHead, 3) == "250";
}

// Separator after the code: '-' while more lines follow.
bool LineIsLast(const TConnectionData& D)
{
    return D.ServerLineSeen < 4 || D.ServerLineHead[3] != '-';
}

void EmitHeldEhloLine(TConnectionData& D, TOut& Out, bool MakeLast)
{
    if (D.EhloHeldCount > 0) {
        if (MakeLast && D.EhloHeldCount > 3 && D.EhloHeld[3] == '-')
            D.EhloHeld[3] = ' ';
        Out.Put(D.EhloHeld, D.EhloHeldCount);
    } else if (MakeLast && D.EhloHeldStreamed) {
        // The last kept line was too long to hold and went out as a
        // continuation line: a keyword without effect closes the reply.
        static constexpr std::string_view Closing = "250 HELP\r\n";
        Out.Put(Closing.data(), static_cast<int>(Closing.size()));
    }
    D.EhloHeldCount = 0;
    D.EhloHeldStreamed = false;
}

void HoldEhloByte(TConnectionData& D, TOut& Out, char C)
{
    if (D.EhloHeldStreamed) {
        Out.Put(C);
        return;
    }
    if (D.EhloHeldCount == TConnectionData::EhloLineMax) {
        Out.Put(D.EhloHeld, D.EhloHeldCount);
        D.EhloHeldCount = 0;
        D.EhloHeldStreamed = true;
        Out.Put(C);
        return;
    }
    D.EhloHeld[D.EhloHeldCount++] = C;
}

// Decides the current EHLO reply line once its head is complete enough:
// the keyword has ended, or the head is full (no withheld keyword is that
// long), or the line has ended.
void DecideEhloLine(TConnectionData& D, TOut& Out, bool LineEnded)
{
    const auto Seen = std::min(D.ServerLineSeen, TConnectionData::ReplyLineHeadSize);
    const std::string_view Head(D.ServerLineHead, static_cast<std::size_t>(Seen));
    const bool KeywordEnded = Seen > 4 && EndsWord(Head.back());
    if (!LineEnded && !KeywordEnded && Seen < TConnectionData::ReplyLineHeadSize)
        return;
    std::uint8_t Bit = 0;
    if (!D.ServerFirstLine && IsCode250(D) && Seen > 4)
        Bit = WithheldBitOf(Head.substr(4));
    if (Bit != 0) {
        D.EhloDecision = static_cast<std::uint8_t>(TLineVerdict::Withhold);
        D.WithheldKeywords |= Bit;
        return;
    }
    D.EhloDecision = static_cast<std::uint8_t>(TLineVerdict::Keep);
    // This line is kept, so the one held before it is not the last.
    EmitHeldEhloLine(D, Out, false);
    for (int I = 0; I < Seen; ++I)
        HoldEhloByte(D, Out, Head[static_cast<std::size_t>(I)]);
}

void EhloByte(TConnectionData& D, TOut& Out, char C, bool LineEnded)
{
    const auto Verdict = static_cast<TLineVerdict>(D.EhloDecision);
    if (Verdict == TLineVerdict::Undecided) {
        DecideEhloLine(D, Out, LineEnded);
    } else if (Verdict == TLineVerdict::Keep) {
        HoldEhloByte(D, Out, C);
    }
    if (!LineEnded)
        return;
    const bool Last = LineIsLast(D);
    if (static_cast<TLineVerdict>(D.EhloDecision) == TLineVerdict::Withhold) {
        if (Last)
            EmitHeldEhloLine(D, Out, true);
    } else if (Last) {
        EmitHeldEhloLine(D, Out, false);
    }
    D.EhloDecision = 0;
}

void EmitDueOwnReplies(TConnectionData& D, TOut& Out)
{
    while (OwnReplyDue(D)) {
        const std::string_view Text = OwnReplyText(D.PendingReplies[0].Kind);
        if (Out.Count + static_cast<int>(Text.size()) > Out.Capacity)
            return;
        Out.Put(Text.data(), static_cast<int>(Text.size()));
        PopFront(D);
    }
}

// Messages masked since the program started, for the filter's summary.
std::uint64_t NextMessageNumber()
{
    static std::uint64_t Masked = 0;
    return ++Masked;
}

void BeginMessage(TConnectionData& D, bool HideEnabled)
{
    D.ClientMode = TMode::Message;
    D.ClientLooked = 0;
    D.MessageEndMatch = 0;
    if (HideEnabled)
        BeginHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D), NextMessageNumber());
}

void CompleteReply(TConnectionData& D, TServerScan& Result, bool HideEnabled)
{
    if (D.PendingReplyCount == 0) {
        ++D.UnaskedReplies; // a reply nobody asked for (a server closing down)
        return;
    }
    const TKind Kind = D.PendingReplies[0].Kind;
    PopFront(D);
    if (D.ClientBlocked)
        Result.ResumeClient = true;
    if (Kind == TKind::ServerEhlo && D.WithheldKeywords != 0 && !D.WithheldLogged) {
        D.WithheldLogged = true;
        Result.LogWithheld = true;
    }
    if (Kind != TKind::ServerData || D.ClientMode != TMode::AwaitingDataReply)
        return;
    Result.ResumeClient = true;
    // "354" followed by a space, a hyphen or the line end ("3540" is no
    // reply code at all).
    const bool GoAhead = D.ServerLineSeen >= 4 && std::string_view(D.ServerLineHead, 3) == "354" &&
                         (EndsWord(D.ServerLineHead[3]) || D.ServerLineHead[3] == '-');
    if (!GoAhead) {
        D.ClientMode = TMode::Commands;
        return;
    }
    BeginMessage(D, HideEnabled);
    Result.ParsingStarted = HideEnabled;
}

void ServerByte(TConnectionData& D, TOut& Out, TServerScan& Result, char C, bool HideEnabled)
{
    if (D.ServerAtLineStart) {
        D.ServerAtLineStart = false;
        D.ServerLineSeen = 0;
        D.EhloDecision = 0;
        if (!D.ServerInReply) {
            D.ServerInReply = true;
            D.ServerFirstLine = true;
            D.ServerReplyIsEhlo = D.PendingReplyCount > 0 && D.PendingReplies[0].Kind == TKind::ServerEhlo;
        }
    }
    if (D.ServerLineSeen < TConnectionData::ReplyLineHeadSize)
        D.ServerLineHead[D.ServerLineSeen] = C;
    if (D.ServerLineSeen < TConnectionData::ReplyLineHeadSize + 1)
        ++D.ServerLineSeen;
    const bool LineEnded = C == LF;
    if (D.ServerReplyIsEhlo)
        EhloByte(D, Out, C, LineEnded);
    else
        Out.Put(C);
    if (!LineEnded)
        return;
    D.ServerAtLineStart = true;
    const bool Last = LineIsLast(D);
    D.ServerFirstLine = false;
    if (!Last)
        return;
    D.ServerInReply = false;
    D.ServerReplyIsEhlo = false;
    CompleteReply(D, Result, HideEnabled);
    EmitDueOwnReplies(D, Out);
}

} // namespace

TClientScan ScanClientData(TConnectionData& D, const bool& HideSender, const TLogFn& Log)
{
    D.ClientBlocked = false;
    for (bool More = true; More;) {
        switch (D.ClientMode) {
        case TMode::Commands:
            More = ScanCommands(D);
            break;
        case TMode::AwaitingDataReply:
            More = false;
            break;
        case TMode::Message:
            More = ScanMessage(D, HideSender, Log);
            break;
        }
    }
    TClientScan Result;
    Result.OwnRepliesDue = OwnReplyDue(D);
    Result.CloseClient = D.ClientBroken;
    Result.ScanAgain = D.ClientBlocked;
    return Result;
}

bool EndClientData(TConnectionData& D)
{
    const std::int32_t Held = D.Count - D.SendLimit;
    if (Held == 0)
        return false;
    switch (D.ClientMode) {
    case TMode::AwaitingDataReply:
        return true;
    case TMode::Message:
        if (D.HeaderFilter.Active)
            FinishHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D), D.Count);
        D.SendLimit = D.Count;
        D.ClientLooked = 0;
        return false;
    case TMode::Commands:
        break;
    }
    if (D.ClientBlocked)
        return true;
    if (IsRefused(VerbOf(std::string_view(D.Buffer + D.SendLimit, static_cast<std::size_t>(Held)))))
        DropClientBytes(D, D.SendLimit, Held);
    else
        D.SendLimit = D.Count;
    return false;
}

int TakeOwnReplies(TConnectionData& D, char* Out, int OutCapacity)
{
    TOut Sink{Out, OutCapacity};
    EmitDueOwnReplies(D, Sink);
    return Sink.Count;
}

TServerScan FilterServerChunk(TConnectionData& D, const char* In, int Length, char* Out, int OutCapacity,
                              bool HideEnabled)
{
    TServerScan Result;
    TOut Sink{Out, OutCapacity};
    EmitDueOwnReplies(D, Sink);
    // A byte may release the held EHLO line, a closing line and the own
    // replies behind it; it is taken only while all of that has room.
    constexpr int ClosingLine = 16;
    auto Room = [&D, &Sink, OutCapacity] {
        return Sink.Count + 1 + D.EhloHeldCount + ClosingLine + D.OwnRepliesPending * OwnReplyMax <= OutCapacity;
    };
    while (Result.Consumed < Length && Room())
        ServerByte(D, Sink, Result, In[Result.Consumed++], HideEnabled);
    Result.Produced = Sink.Count;
    return Result;
}

std::string WithheldLogText(const TConnectionData& D)
{
    std::string Text = "Withheld from the server's EHLO reply:";
    const std::pair<std::uint8_t, const char*> Names[] = {
        {WithheldStartTls, "STARTTLS"},
        {WithheldChunking, "CHUNKING"},
        {WithheldBinaryMime, "BINARYMIME"},
        {WithheldBurl, "BURL"},
    };
    for (const auto& [Bit, Name] : Names) {
        if ((D.WithheldKeywords & Bit) != 0) {
            Text += ' ';
            Text += Name;
        }
    }
    return Text;
}

#include "relay/header_filter.h"

#include <algorithm>
#include <cstring>
#include <string_view>

// The filter is a byte-at-a-time state machine whose state lives in
// THeaderFilter, so a message is masked the same however TCP cuts it into
// reads. Bytes outside address fields and field names are released as soon
// as they are seen. An address field's current list item (the text since
// the field name or the last ',', ';' or ':' outside quotes, comments and
// domain literals, with the white space that opens it) is held until the
// item ends, and is then masked whole by MaskAddressItem: what an address
// is depends on what follows a word ("ann" is an address's first part only
// once "@" comes after it), and whether anything of the item stays decides
// whether its comma does.
//
// What stays must read as naming no mailbox: a bare name ("To: Ann") is
// taken by readers for an address without a domain, and a reply would go
// to Ann at the replier's own provider. So a name that lost its address
// becomes an empty group ("Ann:;"), and a field left with nothing reads
// "undisclosed-recipients:;". That one text makes a field longer than it
// came; the buffer keeps THeaderFilter::GrowthRoom beyond what its reader
// fills, and one message fills at most EmptyFieldsMax fields so.
//
// Lines: a LF ends a line whether or not a CR comes before it. A lone CR
// (not followed by LF) starts a line for the field-name test, so a field
// behind it is not hidden, and inside an address field it is white space
// of the field, so the text after it stays masked. Only a LF or CR LF right
// after a LF (or at the start) is the empty line that ends the headers.
//
// Choices made where a literal reading would do harm:
// - The field name is never deleted, so "To:a@b" keeps "To:".
// - An item longer than the filter holds (HoldMax) cannot be judged whole.
//   It is deleted whole, from its first held byte to its end (the next
//   separator or the field's end), keeping only the field's last line end:
//   no part of an address can leave the buffer undecided, at the price of
//   a display name longer than that (which no real one is).
// - Control bytes, a zero byte among them, belong to the word they stand
//   in, as 8-bit bytes do: only SP, HT, CR and LF separate words.

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr std::int16_t MaxCommentDepth = 30000;
// Held item bytes at which the item is judged too long to hold.
constexpr std::int32_t ItemLimit = THeaderFilter::HoldMax;

using TState = THeaderFilter::TScan;
using TLexer = THeaderFilter::TLexer;

// Only these separate words: control and 8-bit bytes belong to the word
// they stand in, as a reader that shows them takes them.
bool IsBlank(char C)
{
    return C == ' ' || C == '\t' || C == CR || C == LF;
}

bool IsWsp(char C)
{
    return C == ' ' || C == '\t';
}

char AsciiLower(char C)
{
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

enum class TClass : std::uint8_t { Blank, LineEnd, Separator, Segment, Comment };

// One byte of an address field body. LineEnd says the byte is a LF or the
// CR of a CR LF; the caller knows which.
TClass StepLexer(TLexer& L, char C, bool LineEnd)
{
    if (LineEnd) {
        L.Escaped = false;
        return TClass::LineEnd;
    }
    if (L.Escaped) {
        L.Escaped = false;
        return L.Depth > 0 ? TClass::Comment : TClass::Segment;
    }
    if (L.Depth > 0) {
        if (C == '\\')
            L.Escaped = true;
        else if (C == '(')
            L.Depth = static_cast<std::int16_t>(std::min<int>(L.Depth + 1, MaxCommentDepth));
        else if (C == ')')
            --L.Depth;
        return TClass::Comment;
    }
    if (L.Quote || L.Literal) {
        if (C == '\\')
            L.Escaped = true;
        else if (L.Quote && C == '"')
            L.Quote = false;
        else if (L.Literal && C == ']')
            L.Literal = false;
        return TClass::Segment;
    }
    if (IsBlank(C))
        return TClass::Blank;
    if (C == ',' || C == ';' || C == ':')
        return TClass::Separator;
    if (C == '(') {
        L.Depth = 1;
        return TClass::Comment;
    }
    if (C == '"')
        L.Quote = true;
    else if (C == '[')
        L.Literal = true;
    return TClass::Segment;
}

int Base64Value(char C)
{
    if (C >= 'A' && C <= 'Z')
        return C - 'A';
    if (C >= 'a' && C <= 'z')
        return C - 'a' + 26;
    if (C >= '0' && C <= '9')
        return C - '0' + 52;
    if (C == '+')
        return 62;
    if (C == '/')
        return 63;
    return -1;
}

// An RFC 2047 encoded word "=?charset?E?text?=" at I. A word cut off
// before its "?=" (at a blank or the end) is taken as far as it goes.
struct TEncodedWord {
    std::int32_t CharsetStart;
    std::int32_t CharsetEnd;
    char Encoding; // 'q' or 'b'
    std::int32_t TextStart;
    std::int32_t TextEnd;
    std::int32_t End;
};

bool ParseEncodedWord(const char* P, std::int32_t I, std::int32_t N, TEncodedWord& W)
{
    if (I + 1 >= N || P[I] != '=' || P[I + 1] != '?')
        return false;
    std::int32_t J = I + 2;
    while (J < N && P[J] != '?' && !IsBlank(P[J]))
        ++J;
    if (J == I + 2 || J + 2 >= N || P[J] != '?' || P[J + 2] != '?')
        return false;
    const char Encoding = AsciiLower(P[J + 1]);
    if (Encoding != 'q' && Encoding != 'b')
        return false;
    std::int32_t K = J + 3;
    while (K < N && !IsBlank(P[K]) && !(P[K] == '?' && K + 1 < N && P[K + 1] == '='))
        ++K;
    const bool Closed = K < N && P[K] == '?';
    W = {I + 2, J, Encoding, J + 3, K, Closed ? K + 2 : K};
    return true;
}

enum class TCharsetKind : std::uint8_t { Narrow, Utf7, Wide };

// UTF-7, UTF-16 and UTF-32 (and their UCS names) spell "@" other than as
// one byte 0x40; every other charset, a name not known here too, is taken
// as ASCII-compatible.
TCharsetKind CharsetKindOf(const char* P, std::int32_t From, std::int32_t To)
{
    char Name[16] = {};
    std::int32_t Length = 0;
    for (std::int32_t I = From; I < To && P[I] != '*'; ++I) {
        if (P[I] == '-' || P[I] == '_')
            continue;
        if (Length == 15)
            return TCharsetKind::Narrow; // longer than any of these
        Name[Length++] = AsciiLower(P[I]);
    }
    const std::string_view Lower(Name, static_cast<std::size_t>(Length));
    if (Lower == "utf7" || Lower == "unicode11utf7")
        return TCharsetKind::Utf7;
    for (const std::string_view Wide : {"utf16", "utf16be", "utf16le", "utf32", "utf32be", "utf32le", "ucs2", "ucs4",
                                        "unicode11", "iso10646ucs2", "iso10646ucs4"})
        if (Lower == Wide)
            return TCharsetKind::Wide;
    return TCharsetKind::Narrow;
}

// Looks for "@" (U+0040) and its full-width forms U+FF20 and U+FE6B in
// decoded text fed byte by byte, across the words of a run.
class TAtDetector {
public:
    bool Found() const { return FFound; }

    void Feed(TCharsetKind Kind, unsigned char C)
    {
        switch (Kind) {
        case TCharsetKind::Narrow:
            Narrow(C);
            return;
        case TCharsetKind::Wide:
            Wide(C);
            return;
        case TCharsetKind::Utf7:
            Seven(C);
            return;
        }
    }

private:
    // ASCII-compatible bytes; the full-width forms as UTF-8.
    void Narrow(unsigned char C)
    {
        if (C == 0x40 || (FN2 == 0xEF && ((FN1 == 0xBC && C == 0xA0) || (FN1 == 0xB9 && C == 0xAB))))
            FFound = true;
        FN2 = FN1;
        FN1 = C;
    }

    // UTF-16 or UTF-32 code units, in either byte order and at either
    // alignment: a pair of bytes that spells one of the three.
    void Wide(unsigned char C)
    {
        const int Last = FWideLast;
        if ((Last == 0x00 && C == 0x40) || (Last == 0x40 && C == 0x00) || (Last == 0xFF && C == 0x20) ||
            (Last == 0x20 && C == 0xFF) || (Last == 0xFE && C == 0x6B) || (Last == 0x6B && C == 0xFE))
            FFound = true;
        FWideLast = C;
    }

    // UTF-7: direct characters, and "+...-" runs of base64 UTF-16.
    void Seven(unsigned char C)
    {
        if (FShift) {
            const int Value = Base64Value(static_cast<char>(C));
            if (Value >= 0) {
                FBits = ((FBits << 6) | static_cast<std::uint32_t>(Value)) & 0xFFFFFF;
                FBitCount += 6;
                FShiftFresh = false;
                if (FBitCount >= 16) {
                    FBitCount -= 16;
                    const std::uint32_t Unit = (FBits >> FBitCount) & 0xFFFF;
                    Wide(static_cast<unsigned char>(Unit >> 8));
                    Wide(static_cast<unsigned char>(Unit & 0xFF));
                }
                return;
            }
            FShift = false;
            if (C == '-') {
                if (FShiftFresh)
                    Direct('+'); // "+-" is a plus sign
                return;
            }
        }
        if (C == '+') {
            FShift = true;
            FShiftFresh = true;
            FBits = 0;
            FBitCount = 0;
            return;
        }
        Direct(C);
    }

    void Direct(unsigned char C)
    {
        Narrow(C);
        Wide(0);
        Wide(C);
    }

    bool FFound = false;
    unsigned char FN1 = 0;
    unsigned char FN2 = 0;
    int FWideLast = -1;
    bool FShift = false;
    bool FShiftFresh = false;
    std::uint32_t FBits = 0;
    int FBitCount = 0;
};

int HexValue(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    const char Lower = AsciiLower(C);
    if (Lower >= 'a' && Lower <= 'f')
        return Lower - 'a' + 10;
    return -1;
}

void DecodeEncodedWord(const char* P, const TEncodedWord& W, TAtDetector& Detector)
{
    const TCharsetKind Kind = CharsetKindOf(P, W.CharsetStart, W.CharsetEnd);
    if (W.Encoding == 'q') {
        for (std::int32_t K = W.TextStart; K < W.TextEnd; ++K) {
            if (P[K] == '=' && K + 2 < W.TextEnd && HexValue(P[K + 1]) >= 0 && HexValue(P[K + 2]) >= 0) {
                Detector.Feed(Kind, static_cast<unsigned char>(HexValue(P[K + 1]) * 16 + HexValue(P[K + 2])));
                K += 2;
            } else {
                Detector.Feed(Kind, P[K] == '_' ? 0x20 : static_cast<unsigned char>(P[K]));
            }
        }
        return;
    }
    std::uint32_t Bits = 0;
    int Count = 0;
    for (std::int32_t K = W.TextStart; K < W.TextEnd; ++K) {
        const int Value = Base64Value(P[K]);
        if (Value < 0)
            continue;
        Bits = ((Bits << 6) | static_cast<std::uint32_t>(Value)) & 0xFFFF;
        Count += 6;
        if (Count >= 8) {
            Count -= 8;
            Detector.Feed(Kind, static_cast<unsigned char>((Bits >> Count) & 0xFF));
        }
    }
}

// Calls Found(Start, End) for each run of encoded words in P (words
// separated by nothing but blanks and line folds, which a reader joins
// into one text) whose decoded text holds an at sign.
template <class TFound>
void ForEachAtRun(const char* P, std::int32_t N, TFound&& Found)
{
    for (std::int32_t I = 0; I + 1 < N;) {
        const void* Equals = std::memchr(P + I, '=', static_cast<std::size_t>(N - 1 - I));
        if (Equals == nullptr)
            return;
        I = static_cast<std::int32_t>(static_cast<const char*>(Equals) - P);
        TEncodedWord W{};
        if (!ParseEncodedWord(P, I, N, W)) {
            ++I;
            continue;
        }
        TAtDetector Detector;
        const std::int32_t Start = I;
        std::int32_t End = I;
        for (;;) {
            DecodeEncodedWord(P, W, Detector);
            End = W.End;
            std::int32_t Next = End;
            while (Next < N && IsBlank(P[Next]))
                ++Next;
            if (!ParseEncodedWord(P, Next, N, W))
                break;
        }
        if (Detector.Found())
            Found(Start, End);
        // A word may begin inside another's text: a reader that takes the
        // outer one as broken may decode the inner one.
        ++I;
    }
}

bool EncodedTextHoldsAt(const char* P, std::int32_t N)
{
    bool Holds = false;
    ForEachAtRun(P, N, [&Holds](std::int32_t, std::int32_t) { Holds = true; });
    return Holds;
}

// "@", or a full-width at sign written as UTF-8.
bool RawTextHoldsAt(const char* P, std::int32_t N)
{
    const auto Length = static_cast<std::size_t>(N);
    if (std::memchr(P, '@', Length) != nullptr)
        return true;
    if (std::memchr(P, '\xEF', Length) == nullptr)
        return false;
    TAtDetector Detector;
    for (std::int32_t I = 0; I < N && !Detector.Found(); ++I)
        Detector.Feed(TCharsetKind::Narrow, static_cast<unsigned char>(P[I]));
    return Detector.Found();
}

bool HoldsAt(const char* P, std::int32_t N)
{
    return RawTextHoldsAt(P, N) || EncodedTextHoldsAt(P, N);
}

bool IsLineEndAt(const char* T, std::int32_t I, std::int32_t N)
{
    return T[I] == LF || (T[I] == CR && I + 1 < N && T[I + 1] == LF);
}

// The chain of words being built: words joined by "@" or "." (with white
// space, line folds or comments between them allowed), or by the open
// quote of a quoted string folded over a line end.
struct TChain {
    bool Open = false;
    std::int32_t Start = 0;
    std::int32_t End = 0;
    bool At = false;
    // "@" signs outside quotes, and whether anything else has come: an
    // address has one "@", with a local part before it.
    int AtSigns = 0;
    bool HasOtherBytes = false;
    bool LastEndsOpen = false;
    bool LastJoins = false;   // ends in ".", "<" or "["
    bool LastEndsAt = false;  // ends in "@"
    bool CommentAt = false;   // a comment after the last word holds "@"
};

// Marks per byte of an item: deleted, kept, or kept as part of a word
// (so that what stays can be told a name or only white space and comments).
constexpr unsigned char Gone = 0;
constexpr unsigned char Stays = 1;
constexpr unsigned char WordStays = 2;

void Delete(unsigned char* Kept, std::int32_t From, std::int32_t To)
{
    std::fill(Kept + From, Kept + To, static_cast<unsigned char>(0));
}

void CloseChain(TChain& Chain, unsigned char* Kept)
{
    if (Chain.Open && Chain.At)
        Delete(Kept, Chain.Start, Chain.End);
    Chain = TChain{};
}

// A run of word bytes from I; returns its end.
std::int32_t TakeWord(const char* T, std::int32_t I, std::int32_t N, TLexer& L, const TLexer& Before, TChain& Chain,
                      unsigned char* Kept)
{
    const std::int32_t Start = I;
    const bool FirstTop = !Before.Quote && !Before.Literal && !Before.Escaped;
    const char First = T[I];
    bool LastTop = FirstTop;
    char Last = First;
    int AtSigns = FirstTop && First == '@' ? 1 : 0;
    bool OtherBytes = First != '@';
    std::int32_t J = I + 1;
    while (J < N) {
        TLexer Saved = L;
        const bool Top = !L.Quote && !L.Literal && !L.Escaped;
        // An angle address begins a word of its own: "Ann<a@b>" keeps Ann.
        if (Top && T[J] == '<')
            break;
        if (StepLexer(L, T[J], IsLineEndAt(T, J, N)) != TClass::Segment) {
            L = Saved;
            break;
        }
        LastTop = Top;
        Last = T[J];
        AtSigns += Top && Last == '@' ? 1 : 0;
        OtherBytes = OtherBytes || Last != '@';
        ++J;
    }
    const bool At = HoldsAt(T + Start, J - Start);
    std::fill(Kept + Start, Kept + J, WordStays);
    const bool StartJoins = FirstTop && (First == '.' || First == '>' || First == ']');
    const bool StartsAt = FirstTop && First == '@';
    // Across white space, "@" joins the parts of one address only: at most
    // one "@" in all, and a trailing "@" only behind a local part.
    const bool AtJoins = Chain.AtSigns + AtSigns <= 1 && (StartsAt || (Chain.LastEndsAt && Chain.HasOtherBytes));
    if (Chain.Open && (Chain.LastEndsOpen || Chain.LastJoins || StartJoins || AtJoins)) {
        Chain.End = J;
        Chain.At = Chain.At || At || Chain.CommentAt;
        Chain.AtSigns += AtSigns;
        Chain.HasOtherBytes = Chain.HasOtherBytes || OtherBytes;
    } else {
        CloseChain(Chain, Kept);
        Chain.Open = true;
        Chain.Start = Start;
        Chain.End = J;
        Chain.At = At;
        Chain.AtSigns = AtSigns;
        Chain.HasOtherBytes = OtherBytes;
    }
    Chain.CommentAt = false;
    Chain.LastEndsOpen = L.Quote || L.Literal;
    Chain.LastJoins = LastTop && (Last == '.' || Last == '<' || Last == '[');
    Chain.LastEndsAt = LastTop && Last == '@';
    return J;
}

// A comment from its "(" at I; returns where it ends.
std::int32_t TakeComment(const char* T, std::int32_t I, std::int32_t N, TLexer& L, TChain& Chain,
                         unsigned char* Kept)
{
    std::int32_t LastByte = I;
    std::int32_t J = I + 1;
    for (; J < N && L.Depth > 0; ++J)
        if (StepLexer(L, T[J], IsLineEndAt(T, J, N)) == TClass::Comment)
            LastByte = J;
    const std::int32_t End = LastByte + 1;
    if (HoldsAt(T + I, End - I)) {
        Delete(Kept, I, End);
        Chain.CommentAt = true;
    }
    return J;
}

// A continuation line left with nothing but white space goes, with its
// line end.
void DeleteBlankContinuationLines(const char* T, std::int32_t N, unsigned char* Kept)
{
    std::int32_t LineStart = 0;
    bool Continuation = false;
    bool Content = false;
    for (std::int32_t I = 0; I < N; ++I) {
        if (!Kept[I])
            continue;
        if (T[I] == LF) {
            if (Continuation && !Content)
                Delete(Kept, LineStart, I + 1);
            LineStart = I + 1;
            Continuation = true;
            Content = false;
        } else if (!IsBlank(T[I])) {
            Content = true;
        }
    }
}

// Marks what goes of an item's text (without its terminator).
void MarkItem(const char* T, std::int32_t N, unsigned char* Kept)
{
    std::fill(Kept, Kept + N, Stays);
    TLexer L;
    TChain Chain;
    for (std::int32_t I = 0; I < N;) {
        const TLexer Before = L;
        switch (StepLexer(L, T[I], IsLineEndAt(T, I, N))) {
        case TClass::Segment:
            I = TakeWord(T, I, N, L, Before, Chain, Kept);
            break;
        case TClass::Comment:
            I = TakeComment(T, I, N, L, Chain, Kept);
            break;
        case TClass::Separator:
            CloseChain(Chain, Kept);
            ++I;
            break;
        case TClass::Blank:
        case TClass::LineEnd:
            ++I;
            break;
        }
    }
    CloseChain(Chain, Kept);
    // Adjacent encoded words are one text to a reader: a run whose text
    // holds an at sign goes whole, with the blanks inside it.
    ForEachAtRun(T, N, [Kept](std::int32_t From, std::int32_t To) { Delete(Kept, From, To); });
    DeleteBlankContinuationLines(T, N, Kept);
}

// How an item ends: with a separator outside quotes and comments, with the
// field's last line end, or with neither (the data ended).
struct TTerminator {
    std::int32_t Length = 0;
    char Separator = 0; // ',', ';' or ':', or 0
};

TTerminator TerminatorOf(const char* T, std::int32_t N)
{
    if (N == 0)
        return {};
    TLexer L;
    TClass Last = TClass::Blank;
    for (std::int32_t I = 0; I < N; ++I)
        Last = StepLexer(L, T[I], IsLineEndAt(T, I, N));
    if (Last == TClass::Separator)
        return {1, T[N - 1]};
    if (T[N - 1] == LF)
        return {N >= 2 && T[N - 2] == CR ? 2 : 1, 0};
    return {};
}

bool EndsEncodedWord(const char* P, std::int32_t N)
{
    return N >= 2 && P[N - 2] == '?' && P[N - 1] == '=';
}

// Output of one item, built in a scratch area no longer than the item.
struct TItemOut {
    char* Bytes;
    std::int32_t Room;
    std::int32_t Count = 0;
    bool Overflow = false;

    void Put(const char* P, std::int32_t N)
    {
        if (Count + N > Room) {
            Overflow = true;
            return;
        }
        std::memcpy(Bytes + Count, P, static_cast<std::size_t>(N));
        Count += N;
    }
    void Put(char C) { Put(&C, 1); }
};

// The text that stays of a masked item: the white space that opened it
// (as long as it stays), and the rest, trimmed of white space.
struct TRemains {
    std::int32_t LeadLength = 0;
    std::int32_t CoreStart = 0;
    std::int32_t CoreLength = 0;
    bool Named = false; // the rest holds a word, not only comments
};

TRemains Remains(const char* Kept, std::int32_t N, const unsigned char* Marks, std::int32_t Opening)
{
    TRemains R;
    std::int32_t I = 0;
    while (I < N && I < Opening && IsBlank(Kept[I]))
        ++I;
    R.LeadLength = I;
    while (I < N && IsBlank(Kept[I]))
        ++I;
    R.CoreStart = I;
    std::int32_t End = N;
    while (End > I && IsBlank(Kept[End - 1]))
        --End;
    R.CoreLength = End - I;
    for (std::int32_t K = I; K < End; ++K)
        R.Named = R.Named || Marks[K] == WordStays;
    return R;
}

// A name inside a group's member list cannot be a group of its own: it
// stays as a comment. Parentheses that would upset the comment's nesting
// (those of quoted strings, and any left unmatched) become blanks, as does
// a backslash that would escape its end.
void PutAsComment(TItemOut& Out, const char* Core, std::int32_t N)
{
    Out.Put('(');
    if (Out.Count + N + 1 > Out.Room) {
        Out.Overflow = true;
        return;
    }
    char* const Text = Out.Bytes + Out.Count;
    std::memcpy(Text, Core, static_cast<std::size_t>(N));
    std::int32_t Open[MaskItemMax];
    std::int32_t Depth = 0;
    bool Quote = false;
    bool Escaped = false;
    for (std::int32_t I = 0; I < N; ++I) {
        const char C = Text[I];
        if (Escaped) {
            Escaped = false;
        } else if (C == '\\') {
            Escaped = true;
        } else if (Quote) {
            Quote = C != '"';
            if (C == '(' || C == ')')
                Text[I] = ' ';
        } else if (C == '"' && Depth == 0) {
            Quote = true;
        } else if (C == '(' && Depth < MaskItemMax) {
            Open[Depth++] = I;
        } else if (C == ')') {
            if (Depth == 0)
                Text[I] = ' ';
            else
                --Depth;
        }
    }
    while (Depth > 0)
        Text[Open[--Depth]] = ' ';
    if (Escaped)
        Text[N - 1] = ' ';
    Out.Count += N;
    Out.Put(')');
}

bool PutNamed(TItemOut& Out, const char* Kept, const TRemains& R, bool InGroup, const TTerminator& End,
              const char* Terminator, bool SpaceBeforeColon)
{
    Out.Count = 0;
    Out.Overflow = false;
    Out.Put(Kept, R.LeadLength);
    if (InGroup) {
        PutAsComment(Out, Kept + R.CoreStart, R.CoreLength);
        // A blank in place of the comma keeps the next member apart.
        if (End.Separator == ',')
            Out.Put(' ');
        else
            Out.Put(Terminator, End.Length);
        return !Out.Overflow;
    }
    Out.Put(Kept + R.CoreStart, R.CoreLength);
    if (SpaceBeforeColon)
        Out.Put(' ');
    Out.Put(":;", 2);
    Out.Put(Terminator, End.Length);
    return !Out.Overflow;
}

} // namespace

std::int32_t MaskAddressItem(const char* Text, std::int32_t Length, TFieldMasking& Field, char* Out, int& Removed)
{
    TTerminator End = TerminatorOf(Text, Length);
    const std::int32_t BodyLength = Length - End.Length;
    const char* Terminator = Text + BodyLength;
    // A ";" that closes no group ("a@b; c@d", as some people write) stays
    // as it came while nothing goes, and reads as the comma it stands for
    // once something does.
    const bool StraySemicolon = End.Separator == ';' && !Field.InGroup;
    unsigned char Marks[MaskItemMax];
    char Kept[MaskItemMax];
    const std::int32_t N = std::min(BodyLength, MaskItemMax);
    MarkItem(Text, N, Marks);
    std::int32_t KeptCount = 0;
    unsigned char KeptMarks[MaskItemMax];
    // Whether more than white space went (an emptied continuation line
    // alone is no address); bytes beyond what can be judged go.
    bool Masked = N < BodyLength;
    for (std::int32_t I = 0; I < N; ++I) {
        if (Marks[I] != Gone) {
            KeptMarks[KeptCount] = Marks[I];
            Kept[KeptCount++] = Text[I];
        } else {
            Masked = Masked || !IsBlank(Text[I]);
        }
    }
    std::int32_t Opening = 0;
    while (Opening < N && IsBlank(Text[Opening]))
        ++Opening;
    const TRemains R = Remains(Kept, KeptCount, KeptMarks, Opening);
    if (Masked && StraySemicolon) {
        End.Separator = ',';
        Terminator = ",";
    }
    const bool Opens = End.Separator == ':';
    const bool Closes = End.Separator == ';';
    TItemOut Sink{Out, Length};
    bool Done = false;
    // A comma right after a group's ";" is the list's own separator.
    if (!Masked && (R.CoreLength > 0 || End.Separator != ',' || Field.AfterGroup)) {
        // Nothing of it went: it stays as it is, except white space before
        // the field's line end after what stays (a reader takes ", " at the
        // end for an empty entry).
        const bool BlankBeforeLineEnd = R.CoreLength == 0 && End.Separator == 0 && End.Length > 0;
        if (!(BlankBeforeLineEnd && Field.Kept))
            Sink.Put(Kept, KeptCount);
        Sink.Put(Terminator, End.Length);
        Field.Kept = Field.Kept || R.CoreLength > 0 || Opens || Closes;
        Done = true;
    } else if (Masked && R.Named && !Opens) {
        // The name stays, as an empty group (or a comment inside a group).
        const bool Space = !Field.InGroup && EndsEncodedWord(Kept + R.CoreStart, R.CoreLength);
        Done = PutNamed(Sink, Kept, R, Field.InGroup, End, Terminator, Space) ||
               (Space && PutNamed(Sink, Kept, R, Field.InGroup, End, Terminator, false));
        Field.Kept = Field.Kept || Done;
    } else if (Masked && R.Named) {
        // A group's name that held an address: what stays of it, and its ":".
        Sink.Put(Kept, R.LeadLength);
        Sink.Put(Kept + R.CoreStart, R.CoreLength);
        Sink.Put(Terminator, End.Length);
        Field.Kept = true;
        Done = true;
    }
    if (!Done) {
        // No name: the item goes with its comma; a group's ":" or ";" and
        // the field's line end stay.
        Sink.Count = 0;
        Sink.Overflow = false;
        if (End.Separator != ',')
            Sink.Put(Terminator, End.Length);
        Field.Kept = Field.Kept || Opens || Closes;
    }
    if (Masked) {
        Field.Removed = true;
        ++Removed; // an item of an address list is one address
    }
    if (Opens)
        Field.InGroup = true;
    else if (Closes)
        Field.InGroup = false;
    if (Sink.Count > 0)
        Field.AfterGroup = Out[Sink.Count - 1] == ';';
    return Sink.Count;
}

namespace {

struct TFieldName {
    const char* Text; // lower case
    std::int8_t Length;
    // "To", "Cc", "Resent-To" and "Resent-Cc" are address fields only with
    // their colon, which white space may precede; the others are
    // recognised by their letters alone.
    bool NeedsColon;
    // Masked only while sender masking is on.
    bool Sender;
    TAddressField Field;
};

constexpr TFieldName FieldNames[] = {
    {"to", 2, true, false, TAddressField::To},
    {"cc", 2, true, false, TAddressField::Cc},
    {"bcc", 3, false, false, TAddressField::Bcc},
    {"from", 4, false, true, TAddressField::From},
    {"resent-to", 9, true, false, TAddressField::ResentTo},
    {"resent-cc", 9, true, false, TAddressField::ResentCc},
    {"resent-bcc", 10, false, false, TAddressField::ResentBcc},
    {"resent-from", 11, false, true, TAddressField::ResentFrom},
};
constexpr int FieldNameCount = static_cast<int>(std::size(FieldNames));

std::uint8_t AllFieldNames(bool HideSender)
{
    std::uint8_t All = 0;
    for (int I = 0; I < FieldNameCount; ++I)
        if (HideSender || !FieldNames[I].Sender)
            All = static_cast<std::uint8_t>(All | 1u << I);
    return All;
}

// The candidates whose byte at Seen is C.
std::uint8_t NarrowCandidates(std::uint8_t Candidates, int Seen, char C)
{
    std::uint8_t Left = 0;
    for (int I = 0; I < FieldNameCount; ++I)
        if ((Candidates >> I & 1u) != 0 && Seen < FieldNames[I].Length && FieldNames[I].Text[Seen] == AsciiLower(C))
            Left = static_cast<std::uint8_t>(Left | 1u << I);
    return Left;
}

// The candidate matched in full, or -1. No name is the start of another,
// so it is then the only one left.
int MatchedName(std::uint8_t Candidates, int Seen)
{
    for (int I = 0; I < FieldNameCount; ++I)
        if ((Candidates >> I & 1u) != 0 && FieldNames[I].Length == Seen)
            return I;
    return -1;
}

void ResetScan(THeaderFilter& F)
{
    F.Scan = TState::LineStart;
    F.FieldCandidates = 0;
    F.FieldNameSeen = 0;
    F.HeldCount = 0;
    F.PendingLineEnd = 0;
    F.Lexer = TLexer{};
    F.FieldMasking = TFieldMasking{};
}

bool InAddressState(TState State)
{
    switch (State) {
    case TState::AddressBody:
    case TState::AddressCR:
    case TState::FieldLineStart:
    case TState::FieldLineStartCR:
        return true;
    default:
        return false;
    }
}

bool InOversizeState(TState State)
{
    return State == TState::OversizeBody || State == TState::OversizeCR || State == TState::OversizeLineStart ||
           State == TState::OversizeLineStartCR;
}

// Masks Buffer[From, From + Length) as a whole list item; returns its new
// length. The bytes after it are not moved.
std::int32_t MaskItemInPlace(THeaderFilter& F, char* Bytes, std::int32_t From, std::int32_t Length)
{
    if (Length <= 0)
        return 0;
    char Out[MaskItemMax];
    const std::int32_t N = std::min(Length, MaskItemMax);
    int Removed = 0;
    const std::int32_t NewLength = MaskAddressItem(Bytes + From, N, F.FieldMasking, Out, Removed);
    F.Tally.Removed[static_cast<int>(F.Field)] += Removed;
    std::memcpy(Bytes + From, Out, static_cast<std::size_t>(NewLength));
    return NewLength;
}

// One pass over the bytes of Buffer not scanned yet. Kept bytes are copied
// down from Read to Write.
struct TPass {
    THeaderFilter& F;
    TFilterBuffer B;
    const bool& HideSender;
    std::int32_t Read;
    std::int32_t Write;
    // Where the held item starts, in Write's terms.
    std::int32_t ItemStart;
    // The scan stops here; what follows is not header text.
    std::int32_t Limit;
    bool HeaderEnd = false;
};

void Keep(TPass& S)
{
    S.B.Bytes[S.Write++] = S.B.Bytes[S.Read++];
}

void Drop(TPass& S)
{
    ++S.Read;
}

char Current(const TPass& S)
{
    return S.B.Bytes[S.Read];
}

// Masks the held item [ItemStart, End); bytes from End to Write (a CR
// that turned out not to belong to it) move down behind it.
void FinishItemUpTo(TPass& S, std::int32_t End)
{
    THeaderFilter& F = S.F;
    const std::int32_t NewLength = MaskItemInPlace(F, S.B.Bytes, S.ItemStart, End - S.ItemStart);
    const std::int32_t Tail = S.Write - End;
    std::memmove(S.B.Bytes + S.ItemStart + NewLength, S.B.Bytes + End, static_cast<std::size_t>(Tail));
    S.ItemStart += NewLength;
    S.Write = S.ItemStart + Tail;
}

void FinishItem(TPass& S)
{
    FinishItemUpTo(S, S.Write);
}

// Puts Text at P (in Write's terms), before what was written after it.
// The room comes from the bytes deleted in this pass, else from the
// buffer's free room, into which the bytes not scanned yet move up.
bool InsertAt(TPass& S, std::int32_t P, std::string_view Text)
{
    const auto K = static_cast<std::int32_t>(Text.size());
    const std::int32_t Gap = S.Read - S.Write;
    if (Gap < K) {
        const std::int32_t Need = K - Gap;
        if (S.B.Count + Need > S.B.Capacity)
            return false;
        std::memmove(S.B.Bytes + S.Read + Need, S.B.Bytes + S.Read, static_cast<std::size_t>(S.B.Count - S.Read) + 1);
        S.Read += Need;
        S.Limit += Need;
        S.B.Count += Need;
    }
    std::memmove(S.B.Bytes + P + K, S.B.Bytes + P, static_cast<std::size_t>(S.Write - P));
    std::memcpy(S.B.Bytes + P, Text.data(), Text.size());
    S.Write += K;
    return true;
}

// The address field ends; its text ends at At (in Write's terms), after
// its last line end. A field that lost addresses and kept nothing else
// would name no one in a way readers accept: it reads as an empty group.
// A field cut off before its line end (the filter switched off there) is
// left as it is: what follows is not the filter's.
void EndField(TPass& S, std::int32_t At)
{
    THeaderFilter& F = S.F;
    const TFieldMasking Field = F.FieldMasking;
    if (Field.Removed && !Field.Kept && F.EmptyFieldsFilled < THeaderFilter::EmptyFieldsMax) {
        std::int32_t LineEnd = 0;
        if (At >= 1 && S.B.Bytes[At - 1] == LF)
            LineEnd = At >= 2 && S.B.Bytes[At - 2] == CR ? 2 : 1;
        if (LineEnd > 0 && InsertAt(S, At - LineEnd, EmptyFieldText))
            ++F.EmptyFieldsFilled;
    }
    F.InAddressField = false;
    F.Lexer = TLexer{};
    F.FieldMasking = TFieldMasking{};
    S.ItemStart = S.Write;
}

void StartField(TPass& S, int Name)
{
    THeaderFilter& F = S.F;
    F.InAddressField = true;
    F.Field = FieldNames[Name].Field;
    F.Lexer = TLexer{};
    F.FieldMasking = TFieldMasking{};
    S.ItemStart = S.Write;
    F.Scan = TState::AddressBody;
}

void HeaderEndReached(TPass& S)
{
    Keep(S); // the LF of the empty line
    S.HeaderEnd = true;
}

void RecognizeField(TPass& S)
{
    THeaderFilter& F = S.F;
    F.FieldCandidates = NarrowCandidates(AllFieldNames(S.HideSender), 0, Current(S));
    if (F.FieldCandidates == 0) {
        F.Scan = TState::OtherLine;
        return; // the byte is scanned again as part of an ordinary line
    }
    Keep(S);
    F.FieldNameSeen = 1;
    F.Scan = TState::FieldName;
}

void ScanLineStart(TPass& S)
{
    const char C = Current(S);
    if (C == LF) {
        HeaderEndReached(S);
    } else if (C == CR) {
        Keep(S);
        S.F.Scan = TState::LineStartCR;
    } else {
        RecognizeField(S);
    }
}

void ScanLineStartCR(TPass& S)
{
    if (Current(S) == LF)
        HeaderEndReached(S);
    else
        S.F.Scan = TState::AfterLoneCR; // the byte begins a line
}

void ScanFieldName(TPass& S)
{
    THeaderFilter& F = S.F;
    const char C = Current(S);
    const int Matched = MatchedName(F.FieldCandidates, F.FieldNameSeen);
    if (Matched >= 0) {
        if (IsWsp(C)) {
            Keep(S);
        } else if (C == ':') {
            Keep(S);
            StartField(S, Matched);
        } else if (!FieldNames[Matched].NeedsColon) {
            StartField(S, Matched); // the byte begins the field's body
        } else {
            F.Scan = TState::OtherLine;
        }
        return;
    }
    F.FieldCandidates = NarrowCandidates(F.FieldCandidates, F.FieldNameSeen, C);
    if (F.FieldCandidates == 0) {
        F.Scan = TState::OtherLine;
        return;
    }
    Keep(S);
    ++F.FieldNameSeen;
}

// Passes bytes up to the next CR or LF in one move.
void ScanOtherLine(TPass& S)
{
    THeaderFilter& F = S.F;
    const char C = Current(S);
    if (C == LF || C == CR) {
        Keep(S);
        F.Scan = C == LF ? TState::LineStart : TState::OtherLineCR;
        return;
    }
    std::int32_t End = S.Read;
    while (End < S.Limit && S.B.Bytes[End] != LF && S.B.Bytes[End] != CR)
        ++End;
    const std::int32_t Length = End - S.Read;
    if (S.Write != S.Read)
        std::memmove(S.B.Bytes + S.Write, S.B.Bytes + S.Read, static_cast<std::size_t>(Length));
    S.Write += Length;
    S.Read = End;
}

void ScanOtherLineCR(TPass& S)
{
    if (Current(S) == LF) {
        Keep(S);
        S.F.Scan = TState::LineStart;
    } else {
        S.F.Scan = TState::AfterLoneCR;
    }
}

// The held item has reached the buffer's size undecided: it goes from its
// first held byte, keeping only a line end whose meaning is still open.
void EnterOversize(TPass& S)
{
    THeaderFilter& F = S.F;
    ++F.Tally.Removed[static_cast<int>(F.Field)]; // what it holds is not seen again
    F.FieldMasking.Removed = true;
    std::int8_t Tail = 0;
    TState Next = TState::OversizeBody;
    if (F.Scan == TState::FieldLineStart) {
        const bool CrLf = S.Write - 2 >= S.ItemStart && S.B.Bytes[S.Write - 2] == CR;
        Tail = CrLf ? 2 : 1;
        Next = TState::OversizeLineStart;
    } else if (F.Scan == TState::AddressCR) {
        Tail = 1;
        Next = TState::OversizeCR;
    } else if (F.Scan == TState::FieldLineStartCR) {
        // The line end before the CR, and the CR, which may begin the
        // empty line.
        const bool CrLf = S.Write - 3 >= S.ItemStart && S.B.Bytes[S.Write - 3] == CR;
        Tail = CrLf ? 3 : 2;
        Next = TState::OversizeLineStartCR;
    }
    std::memmove(S.B.Bytes + S.ItemStart, S.B.Bytes + S.Write - Tail, static_cast<std::size_t>(Tail));
    S.Write = S.ItemStart + Tail;
    F.PendingLineEnd = Tail;
    F.Scan = Next;
}

// Keeps one byte of the current item and files it.
void AddItemByte(TPass& S, TState Next)
{
    THeaderFilter& F = S.F;
    const char C = Current(S);
    const bool LineEnd = C == LF || C == CR;
    const TClass Class = StepLexer(F.Lexer, C, LineEnd);
    Keep(S);
    F.Scan = Next;
    if (!LineEnd && Class == TClass::Separator) {
        FinishItem(S);
        return;
    }
    if (S.Write - S.ItemStart >= ItemLimit)
        EnterOversize(S);
}

void ScanAddressBody(TPass& S)
{
    const char C = Current(S);
    AddItemByte(S, C == LF ? TState::FieldLineStart : C == CR ? TState::AddressCR : TState::AddressBody);
}

void ScanAddressCR(TPass& S)
{
    if (Current(S) == LF)
        AddItemByte(S, TState::FieldLineStart);
    else
        S.F.Scan = TState::AddressBody; // the CR was white space
}

void ScanFieldLineStart(TPass& S)
{
    THeaderFilter& F = S.F;
    const char C = Current(S);
    if (IsWsp(C)) {
        F.Scan = TState::AddressBody; // folded: the field goes on
    } else if (C == CR) {
        Keep(S);
        F.Scan = TState::FieldLineStartCR;
        if (S.Write - S.ItemStart >= ItemLimit)
            EnterOversize(S);
    } else if (C == LF) {
        FinishItem(S);
        EndField(S, S.Write);
        HeaderEndReached(S);
    } else {
        FinishItem(S);
        EndField(S, S.Write);
        F.Scan = TState::LineStart;
    }
}

void ScanFieldLineStartCR(TPass& S)
{
    THeaderFilter& F = S.F;
    if (Current(S) == LF) {
        FinishItemUpTo(S, S.Write - 1);
        EndField(S, S.Write - 1);
        HeaderEndReached(S);
        return;
    }
    // A lone CR at the start of a line inside an address field: white
    // space of the field, which goes on.
    StepLexer(F.Lexer, CR, true);
    F.Scan = TState::AddressBody;
    if (S.Write - S.ItemStart >= ItemLimit)
        EnterOversize(S);
}

void DropPending(TPass& S)
{
    S.Write -= S.F.PendingLineEnd;
    S.F.PendingLineEnd = 0;
}

void EndOversizeItem(TPass& S)
{
    S.F.PendingLineEnd = 0;
    S.ItemStart = S.Write;
}

void ScanOversizeBody(TPass& S)
{
    THeaderFilter& F = S.F;
    const char C = Current(S);
    const bool LineEnd = C == LF || C == CR;
    const TClass Class = StepLexer(F.Lexer, C, LineEnd);
    if (LineEnd) {
        Keep(S);
        F.PendingLineEnd = 1;
        F.Scan = C == LF ? TState::OversizeLineStart : TState::OversizeCR;
    } else if (Class == TClass::Separator) {
        // The item goes with its comma; a group's ":" or ";" stays.
        if (C == ',') {
            Drop(S);
        } else {
            Keep(S);
            F.FieldMasking.Kept = true;
            F.FieldMasking.InGroup = C == ':';
            F.FieldMasking.AfterGroup = C == ';';
        }
        EndOversizeItem(S);
        F.Scan = TState::AddressBody;
    } else {
        Drop(S);
    }
}

void ScanOversizeCR(TPass& S)
{
    THeaderFilter& F = S.F;
    if (Current(S) == LF) {
        Keep(S);
        F.PendingLineEnd = 2;
        F.Scan = TState::OversizeLineStart;
    } else {
        DropPending(S); // a lone CR, white space of the item
        F.Scan = TState::OversizeBody;
    }
}

void ScanOversizeLineStart(TPass& S)
{
    THeaderFilter& F = S.F;
    const char C = Current(S);
    if (IsWsp(C)) {
        DropPending(S); // a fold inside the item
        F.Scan = TState::OversizeBody;
        return;
    }
    if (C == CR) {
        Keep(S);
        ++F.PendingLineEnd;
        F.Scan = TState::OversizeLineStartCR;
        return;
    }
    // The field ends; its last line end stays.
    EndOversizeItem(S);
    EndField(S, S.Write);
    if (C == LF)
        HeaderEndReached(S);
    else
        F.Scan = TState::LineStart;
}

void ScanOversizeLineStartCR(TPass& S)
{
    THeaderFilter& F = S.F;
    if (Current(S) != LF) {
        DropPending(S); // a lone CR in the field: the line end was a fold
        F.Scan = TState::OversizeBody;
        return;
    }
    EndOversizeItem(S);
    EndField(S, S.Write - 1);
    HeaderEndReached(S);
}

void ScanStep(TPass& S)
{
    switch (S.F.Scan) {
    case TState::LineStart:
        ScanLineStart(S);
        return;
    case TState::LineStartCR:
        ScanLineStartCR(S);
        return;
    case TState::AfterLoneCR:
        RecognizeField(S);
        return;
    case TState::FieldName:
        ScanFieldName(S);
        return;
    case TState::OtherLine:
        ScanOtherLine(S);
        return;
    case TState::OtherLineCR:
        ScanOtherLineCR(S);
        return;
    case TState::AddressBody:
        ScanAddressBody(S);
        return;
    case TState::AddressCR:
        ScanAddressCR(S);
        return;
    case TState::FieldLineStart:
        ScanFieldLineStart(S);
        return;
    case TState::FieldLineStartCR:
        ScanFieldLineStartCR(S);
        return;
    case TState::OversizeBody:
        ScanOversizeBody(S);
        return;
    case TState::OversizeCR:
        ScanOversizeCR(S);
        return;
    case TState::OversizeLineStart:
        ScanOversizeLineStart(S);
        return;
    case TState::OversizeLineStartCR:
        ScanOversizeLineStartCR(S);
        return;
    }
}

void CloseGap(TPass& S)
{
    const std::int32_t Rest = S.B.Count - S.Read;
    if (S.Write != S.Read)
        std::memmove(S.B.Bytes + S.Write, S.B.Bytes + S.Read, static_cast<std::size_t>(Rest));
    S.B.Count = S.Write + Rest;
    S.B.Bytes[S.B.Count] = 0;
}

// Decides whatever is held as if the header text ended after it: a held
// item is masked as a whole item and ends its field, a pending oversize
// line end stays. Returns how much shorter the held data became (negative
// when an emptied field grew).
std::int32_t DecideHeld(THeaderFilter& F, TFilterBuffer B)
{
    const std::int32_t From = B.SendLimit;
    const std::int32_t Held = std::min(F.HeldCount, B.Count - From);
    static const bool NoSender = false;
    TPass S{F, B, NoSender, From + Held, From + Held, From, From + Held};
    const std::int32_t CountBefore = B.Count;
    if (InAddressState(F.Scan)) {
        FinishItem(S);
        EndField(S, S.Write);
    } else if (InOversizeState(F.Scan)) {
        if (F.Scan != TState::OversizeLineStart)
            S.Write = S.ItemStart; // what is held is no line end of the field
        EndField(S, S.Write);
    }
    CloseGap(S);
    return CountBefore - B.Count;
}

void SwitchOff(THeaderFilter& F)
{
    ResetScan(F);
    F.Active = false;
    F.InAddressField = false;
}

void LogHeaderEnd(const THeaderFilter& F, const TLogFn& Log)
{
    if (!Log)
        return;
    static const std::string HeaderEnd = "Header end found";
    Log(HeaderEnd);
    Log(MaskingSummaryText(F.Message, F.Tally));
}

} // namespace

std::int32_t TotalRemoved(const TAddressTally& Tally)
{
    std::int32_t Total = 0;
    for (const std::int32_t N : Tally.Removed)
        Total += N;
    return Total;
}

std::string MaskingSummaryText(std::uint64_t Message, const TAddressTally& Tally)
{
    static constexpr const char* Names[AddressFieldCount] = {"To",        "Cc",        "Bcc",        "From",
                                                             "Resent-To", "Resent-Cc", "Resent-Bcc", "Resent-From"};
    std::string Text = "Message " + std::to_string(Message) + ": ";
    const std::int32_t Total = TotalRemoved(Tally);
    if (Total == 0)
        return Text + "no address found in To, Cc or Bcc";
    Text += "removed " + std::to_string(Total) + (Total == 1 ? " address (" : " addresses (");
    bool First = true;
    for (int I = 0; I < AddressFieldCount; ++I) {
        if (Tally.Removed[I] == 0)
            continue;
        if (!First)
            Text += ", ";
        First = false;
        Text += Names[I];
        Text += ' ';
        Text += std::to_string(Tally.Removed[I]);
    }
    return Text + ")";
}

TSummaryKind SummaryKindOf(std::string_view Line)
{
    constexpr std::string_view Prefix = "Message ";
    if (!Line.starts_with(Prefix))
        return TSummaryKind::NotASummary;
    std::size_t At = Prefix.size();
    const std::size_t DigitsFrom = At;
    while (At < Line.size() && Line[At] >= '0' && Line[At] <= '9')
        ++At;
    if (At == DigitsFrom)
        return TSummaryKind::NotASummary;
    const std::string_view Rest = Line.substr(At);
    if (Rest == ": no address found in To, Cc or Bcc")
        return TSummaryKind::NothingFound;
    if (Rest.starts_with(": removed ") && Rest.ends_with(")"))
        return TSummaryKind::Removed;
    return TSummaryKind::NotASummary;
}

std::int32_t MaskHeaders(THeaderFilter& F, TFilterBuffer B, std::int32_t Limit, const bool& HideSender,
                         const TLogFn& Log)
{
    const std::int32_t Scanned = std::min(B.SendLimit + F.HeldCount, Limit);
    TPass S{F, B, HideSender, Scanned, Scanned, B.SendLimit, Limit};
    while (S.Read < S.Limit && !S.HeaderEnd)
        ScanStep(S);
    const std::int32_t NewLimit = S.Limit - (S.Read - S.Write);
    if (S.HeaderEnd) {
        CloseGap(S); // the body's first bytes, not scanned
        B.SendLimit = NewLimit;
        SwitchOff(F);
        LogHeaderEnd(F, Log);
        return NewLimit;
    }
    std::int32_t HeldFrom = S.Write;
    if (InAddressState(F.Scan))
        HeldFrom = S.ItemStart;
    else if (InOversizeState(F.Scan))
        HeldFrom = S.Write - F.PendingLineEnd;
    CloseGap(S);
    B.SendLimit = HeldFrom;
    F.HeldCount = NewLimit - HeldFrom;
    return NewLimit;
}

void BeginHeaderFilter(THeaderFilter& F, TFilterBuffer B, std::uint64_t Message)
{
    if (F.Active)
        FinishHeaderFilter(F, B, B.Count); // what the last message's filter still held
    ResetScan(F);
    F.Active = true;
    F.InAddressField = false;
    F.Message = Message;
    F.Tally = TAddressTally{};
    F.EmptyFieldsFilled = 0;
}

void FinishHeaderFilter(THeaderFilter& F, TFilterBuffer B, std::int32_t Limit, const TLogFn& Log)
{
    const bool WasActive = F.Active;
    const std::int32_t Deleted = F.Active ? DecideHeld(F, B) : 0;
    // A message without the empty line still gets its summary.
    if (WasActive && Log)
        Log(MaskingSummaryText(F.Message, F.Tally));
    SwitchOff(F);
    B.SendLimit = Limit - Deleted;
}

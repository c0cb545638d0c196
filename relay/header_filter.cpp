#include "relay/header_filter.h"

#include <algorithm>
#include <cstring>

// The filter is a byte-at-a-time state machine whose state lives in
// THeaderFilter, so a message is masked the same however TCP cuts it into
// reads. Bytes outside address fields, field names and the white space that
// opens a list item on a line that stays are released as soon as they are
// seen. The rest of an address field's current list item (the text since
// the field name or the last ',', ';' or ':' outside quotes, comments and
// domain literals) is held until the item ends, and is then masked whole by
// MarkAddressText: what an address is depends on what follows a word
// ("ann" is an address's first part only once "@" comes after it).
//
// Lines: a LF ends a line whether or not a CR comes before it. A lone CR
// (not followed by LF) starts a line for the field-name test, so a field
// behind it is not hidden, and inside an address field it is white space
// of the field, so the text after it stays masked. Only a LF or CR LF right
// after a LF (or at the start) is the empty line that ends the headers.
//
// Choices made where a literal reading would do harm:
// - The field name is never deleted, so "To:a@b" keeps "To:".
// - An item that fills the buffer before its end is known cannot be judged
//   whole. It is deleted whole, from its first held byte to its end (the
//   next separator or the field's end), keeping only the field's last line
//   end where the item's line stays: no part of an address can leave the
//   buffer undecided, at the price of a display name longer than the
//   buffer (which no real one is).
// - A zero byte is white space.

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';
constexpr std::int16_t MaxCommentDepth = 30000;
// Held item bytes at which the item is judged too long to hold.
constexpr std::int32_t ItemLimit = THeaderFilter::HoldMax;

using TState = THeaderFilter::TScan;
using TLexer = THeaderFilter::TLexer;

bool IsBlank(char C)
{
    return static_cast<unsigned char>(C) <= 32;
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

bool EndsEncodedText(const char* P, std::int32_t K, std::int32_t N)
{
    return IsBlank(P[K]) || (P[K] == '?' && K + 1 < N && P[K + 1] == '=');
}

bool QTextHoldsAt(const char* P, std::int32_t K, std::int32_t N)
{
    for (; K < N && !EndsEncodedText(P, K, N); ++K)
        if (P[K] == '=' && K + 2 < N && P[K + 1] == '4' && P[K + 2] == '0')
            return true;
    return false;
}

bool BTextHoldsAt(const char* P, std::int32_t K, std::int32_t N)
{
    std::uint32_t Bits = 0;
    int Count = 0;
    for (; K < N && !EndsEncodedText(P, K, N); ++K) {
        const int Value = Base64Value(P[K]);
        if (Value < 0)
            continue;
        Bits = ((Bits << 6) | static_cast<std::uint32_t>(Value)) & 0xFFFF;
        Count += 6;
        if (Count >= 8) {
            Count -= 8;
            if (((Bits >> Count) & 0xFF) == 0x40)
                return true;
        }
    }
    return false;
}

} // namespace

bool EncodedWordHoldsAt(const char* P, std::int32_t N)
{
    for (std::int32_t I = 0; I + 1 < N; ++I) {
        if (P[I] != '=' || P[I + 1] != '?')
            continue;
        std::int32_t J = I + 2;
        while (J < N && P[J] != '?' && !IsBlank(P[J]))
            ++J;
        if (J + 2 >= N || P[J] != '?' || P[J + 2] != '?')
            continue;
        const char Encoding = AsciiLower(P[J + 1]);
        if ((Encoding == 'q' && QTextHoldsAt(P, J + 3, N)) || (Encoding == 'b' && BTextHoldsAt(P, J + 3, N)))
            return true;
    }
    return false;
}

namespace {

bool HoldsAt(const char* P, std::int32_t N)
{
    return std::memchr(P, '@', static_cast<std::size_t>(N)) != nullptr || EncodedWordHoldsAt(P, N);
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
    // Chains deleted so far in the text (kept across chains).
    int Removed = 0;
};

void Delete(unsigned char* Kept, std::int32_t From, std::int32_t To)
{
    std::fill(Kept + From, Kept + To, static_cast<unsigned char>(0));
}

void CloseChain(TChain& Chain, unsigned char* Kept)
{
    const bool Deletes = Chain.Open && Chain.At;
    if (Deletes)
        Delete(Kept, Chain.Start, Chain.End);
    const int Removed = Chain.Removed + (Deletes ? 1 : 0);
    Chain = TChain{};
    Chain.Removed = Removed;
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
void DeleteBlankContinuationLines(const char* T, std::int32_t N, bool FirstLineBlank, unsigned char* Kept)
{
    std::int32_t LineStart = 0;
    bool Continuation = FirstLineBlank;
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

} // namespace

int MarkAddressText(const char* T, std::int32_t N, bool FirstLineBlank, unsigned char* Kept)
{
    std::fill(Kept, Kept + N, static_cast<unsigned char>(1));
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
    DeleteBlankContinuationLines(T, N, FirstLineBlank, Kept);
    return Chain.Removed;
}

namespace {

struct TFieldName {
    const char* Text; // lower case
    std::int8_t Length;
    // "To" and "Cc" are address fields only with their colon, which white
    // space may precede; "Bcc" and "From" are recognised by their letters.
    bool NeedsColon;
    TAddressField Field;
};

// The names differ in their first letter, so the first byte of a line
// picks the only one it can become. Index 0 means none.
constexpr TFieldName FieldNames[] = {
    {"", 0, false, TAddressField::To},     {"to", 2, true, TAddressField::To},
    {"cc", 2, true, TAddressField::Cc},    {"bcc", 3, false, TAddressField::Bcc},
    {"from", 4, false, TAddressField::From},
};
constexpr std::int8_t FromIndex = 4;

std::int8_t PickFieldName(char First, bool HideSender)
{
    const char Lower = AsciiLower(First);
    for (std::int8_t I = 1; I < static_cast<std::int8_t>(std::size(FieldNames)); ++I) {
        if (FieldNames[I].Text[0] == Lower)
            return (I == FromIndex && !HideSender) ? std::int8_t{0} : I;
    }
    return 0;
}

void ResetItem(THeaderFilter& F)
{
    F.ItemHasContent = false;
    F.ItemLineSafe = true;
}

void ResetScan(THeaderFilter& F)
{
    F.Scan = TState::LineStart;
    F.FieldNameIndex = 0;
    F.FieldNameSeen = 0;
    F.HeldCount = 0;
    F.PendingLineEnd = 0;
    F.Lexer = TLexer{};
    ResetItem(F);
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
    // A held item is at most HoldMax bytes and the line end after it.
    unsigned char Kept[ItemLimit + 4];
    const std::int32_t N = std::min<std::int32_t>(Length, ItemLimit + 4);
    const int Removed = MarkAddressText(Bytes + From, N, !F.ItemLineSafe, Kept);
    F.Tally.Removed[static_cast<int>(F.Field)] += Removed;
    std::int32_t Out = From;
    for (std::int32_t I = 0; I < N; ++I)
        if (Kept[I])
            Bytes[Out++] = Bytes[From + I];
    return Out - From;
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
    ResetItem(F);
}

void FinishItem(TPass& S)
{
    FinishItemUpTo(S, S.Write);
}

void EndField(TPass& S)
{
    S.F.InAddressField = false;
    S.F.Lexer = TLexer{};
    ResetItem(S.F);
    S.ItemStart = S.Write;
}

void StartField(TPass& S)
{
    THeaderFilter& F = S.F;
    F.InAddressField = true;
    F.Field = FieldNames[F.FieldNameIndex].Field;
    F.Lexer = TLexer{};
    ResetItem(F);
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
    F.FieldNameIndex = PickFieldName(Current(S), S.HideSender);
    if (F.FieldNameIndex == 0) {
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
    const TFieldName& Name = FieldNames[F.FieldNameIndex];
    const char C = Current(S);
    if (F.FieldNameSeen < Name.Length) {
        if (AsciiLower(C) != Name.Text[F.FieldNameSeen]) {
            F.Scan = TState::OtherLine;
            return;
        }
        Keep(S);
        if (++F.FieldNameSeen == Name.Length && !Name.NeedsColon)
            StartField(S);
        return;
    }
    if (IsWsp(C)) {
        Keep(S);
    } else if (C == ':') {
        Keep(S);
        StartField(S);
    } else {
        F.Scan = TState::OtherLine;
    }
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
    if (!F.ItemHasContent) {
        if (LineEnd || Class == TClass::Blank) {
            if (F.ItemLineSafe) {
                // White space opening an item on a line that stays is
                // never deleted; after its line end the next line may be
                // one that goes.
                S.ItemStart = S.Write;
                if (C == LF)
                    F.ItemLineSafe = false;
                return;
            }
        } else {
            F.ItemHasContent = true;
        }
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
        EndField(S);
        HeaderEndReached(S);
    } else {
        FinishItem(S);
        EndField(S);
        F.Scan = TState::LineStart;
    }
}

void ScanFieldLineStartCR(TPass& S)
{
    THeaderFilter& F = S.F;
    if (Current(S) == LF) {
        FinishItemUpTo(S, S.Write - 1);
        EndField(S);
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
    ResetItem(S.F);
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
        Keep(S);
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
    // The field ends: its last line end stays if the item's line stays.
    if (!F.ItemLineSafe)
        DropPending(S);
    EndOversizeItem(S);
    EndField(S);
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
    if (!F.ItemLineSafe) {
        // Keep only the CR of the empty line.
        S.B.Bytes[S.Write - F.PendingLineEnd] = CR;
        S.Write -= F.PendingLineEnd - 1;
    }
    EndOversizeItem(S);
    EndField(S);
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
// item is masked as a whole item, a pending oversize line end stays where
// the item's line stays. Returns the bytes deleted.
std::int32_t DecideHeld(THeaderFilter& F, TFilterBuffer B)
{
    const std::int32_t From = B.SendLimit;
    const std::int32_t Held = std::min(F.HeldCount, B.Count - From);
    std::int32_t NewLength = Held;
    if (InAddressState(F.Scan)) {
        NewLength = MaskItemInPlace(F, B.Bytes, From, Held);
    } else if (InOversizeState(F.Scan)) {
        const bool Keeps = F.Scan == TState::OversizeLineStart && F.ItemLineSafe;
        NewLength = Keeps ? Held : 0;
    }
    const std::int32_t Deleted = Held - NewLength;
    if (Deleted > 0) {
        std::memmove(B.Bytes + From + NewLength, B.Bytes + From + Held,
                     static_cast<std::size_t>(B.Count - From - Held) + 1);
        B.Count -= Deleted;
    }
    return Deleted;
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

std::int32_t MaskHeaders(THeaderFilter& F, TFilterBuffer B, std::int32_t Limit, const bool& HideSender,
                         const TLogFn& Log)
{
    const std::int32_t Scanned = std::min(B.SendLimit + F.HeldCount, Limit);
    TPass S{F, B, HideSender, Scanned, Scanned, B.SendLimit, Limit};
    while (S.Read < Limit && !S.HeaderEnd)
        ScanStep(S);
    const std::int32_t NewLimit = Limit - (S.Read - S.Write);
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
}

void FinishHeaderFilter(THeaderFilter& F, TFilterBuffer B, std::int32_t Limit)
{
    const std::int32_t Deleted = F.Active ? DecideHeld(F, B) : 0;
    SwitchOff(F);
    B.SendLimit = Limit - Deleted;
}

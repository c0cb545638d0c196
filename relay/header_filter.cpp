#include "relay/header_filter.h"

#include <algorithm>
#include <cstring>

// The filter is a byte-at-a-time state machine whose state lives in
// TConnectionData, so a message is masked the same however TCP cuts it into
// reads. The only bytes it holds back are those of an unfinished address
// token without "@": everything else is passed as soon as it is seen, and
// only the meaning it gives to later bytes (a field name being matched, a CR
// waiting for its LF) is remembered.
//
// Choices made where a literal reading would do harm:
// - The field name is never part of a token, so "To:a@b" keeps "To:" (a
//   whole-token deletion would turn the line into the empty line and push
//   the remaining headers into the body). In a "Bcc" or "From" line a ':'
//   before the first blank closes the name, so "Bcc:a@b" keeps "Bcc:".
// - A line ends only at CR LF; a lone CR is a blank like any other, so the
//   scan of an address line goes on after it.
// - A zero byte is an ordinary blank.
// - A token without "@" that fills the whole buffer must be released before
//   its end is known, or the reader would never get room for another byte.
//   It is released in whole-buffer pieces counted from its first byte; an
//   "@" that turns up later deletes the piece then held and the rest of the
//   token, i.e. at least everything from the "@" on.

namespace {

constexpr char CR = '\r';
constexpr char LF = '\n';

// Bytes compare as signed 8-bit values; everything up to 32 is a blank,
// which takes in the control bytes and every byte from 0x80 to 0xFF.
bool IsBlank(char C)
{
    return static_cast<signed char>(C) <= 32;
}

// A byte that belongs to a token: visible and not a comma, and not the ':'
// that closes a "Bcc" or "From" field name.
bool IsTokenByte(char C, bool InFieldName)
{
    return !IsBlank(C) && C != ',' && !(InFieldName && C == ':');
}

char AsciiLower(char C)
{
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

struct TFieldName {
    const char* Text; // lower case
    std::int8_t Length;
};

// The names differ in their first letter, so the first byte of a line
// picks the only one it can become. Index 0 means none.
constexpr TFieldName FieldNames[] = {
    {"", 0}, {"to:", 3}, {"cc:", 3}, {"bcc", 3}, {"from", 4},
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

void ResetScan(TConnectionData& D)
{
    D.HeaderScan = TConnectionData::THeaderScan::LineStart;
    D.HeaderToken = TConnectionData::THeaderToken::None;
    D.FieldNameIndex = 0;
    D.FieldNameSeen = 0;
    D.HeaderAfterCR = false;
    D.InFieldName = false;
    D.HeldCount = 0;
}

void ReleaseAll(TConnectionData& D)
{
    D.SendLimit = D.Count;
    ResetScan(D);
}

// One pass over the bytes of Buffer not scanned yet. Kept bytes are copied
// down from Read to Write, so every deletion of the pass costs one move in
// total rather than one move of the rest of Buffer per token.
struct TScan {
    TConnectionData& D;
    const bool& HideSender;
    std::int32_t Read;
    std::int32_t Write;
    // Where the held token starts, in Write's terms.
    std::int32_t TokenStart;
    // The scan stops here; what follows is not header text.
    std::int32_t Limit;
};

void Keep(TScan& S)
{
    S.D.Buffer[S.Write++] = S.D.Buffer[S.Read++];
}

void Drop(TScan& S)
{
    ++S.Read;
}

void EnterLine(TConnectionData& D, TConnectionData::THeaderScan Scan)
{
    D.HeaderScan = Scan;
    D.HeaderAfterCR = false;
}

void ScanLineStart(TScan& S)
{
    TConnectionData& D = S.D;
    const char C = D.Buffer[S.Read];
    if (D.InAddressField && (C == ' ' || C == '\t')) {
        D.InFieldName = false;
        EnterLine(D, TConnectionData::THeaderScan::AddressLine);
        return; // the blank itself is scanned as part of the folded line
    }
    D.InAddressField = false;
    if (C == CR) {
        Keep(S);
        D.HeaderScan = TConnectionData::THeaderScan::LineStartCR;
        return;
    }
    D.FieldNameIndex = PickFieldName(C, S.HideSender);
    if (D.FieldNameIndex == 0) {
        EnterLine(D, TConnectionData::THeaderScan::OtherLine);
        return;
    }
    Keep(S);
    D.FieldNameSeen = 1;
    D.HeaderScan = TConnectionData::THeaderScan::FieldName;
}

// Returns whether the line turned out to be the empty line.
bool ScanLineStartCR(TScan& S)
{
    if (S.D.Buffer[S.Read] == LF) {
        Keep(S);
        return true;
    }
    EnterLine(S.D, TConnectionData::THeaderScan::OtherLine);
    return false;
}

void ScanFieldName(TScan& S)
{
    TConnectionData& D = S.D;
    const TFieldName& Name = FieldNames[D.FieldNameIndex];
    if (AsciiLower(D.Buffer[S.Read]) != Name.Text[D.FieldNameSeen]) {
        EnterLine(D, TConnectionData::THeaderScan::OtherLine);
        return; // the byte is scanned again as part of an ordinary line
    }
    Keep(S);
    if (++D.FieldNameSeen < Name.Length)
        return;
    D.InAddressField = true;
    D.InFieldName = Name.Text[Name.Length - 1] != ':';
    EnterLine(D, TConnectionData::THeaderScan::AddressLine);
}

// Passes bytes up to the end of the line, or of the held data, in one move.
void ScanOtherLine(TScan& S)
{
    TConnectionData& D = S.D;
    if (D.HeaderAfterCR && D.Buffer[S.Read] == LF) {
        Keep(S);
        EnterLine(D, TConnectionData::THeaderScan::LineStart);
        return;
    }
    const auto LineEnd =
        std::min(S.Limit, static_cast<std::int32_t>(NextLine(D, D.Buffer + S.Read) - D.Buffer));
    const std::int32_t Length = LineEnd - S.Read;
    if (S.Write != S.Read)
        std::memmove(D.Buffer + S.Write, D.Buffer + S.Read, static_cast<std::size_t>(Length));
    S.Write += Length;
    S.Read = LineEnd;
    const bool Ended = Length >= 2 && D.Buffer[S.Write - 2] == CR && D.Buffer[S.Write - 1] == LF;
    if (Ended)
        EnterLine(D, TConnectionData::THeaderScan::LineStart);
    else
        D.HeaderAfterCR = D.Buffer[S.Write - 1] == CR;
}

void ScanTokenByte(TScan& S, char C)
{
    using TToken = TConnectionData::THeaderToken;
    TConnectionData& D = S.D;
    switch (D.HeaderToken) {
    case TToken::None:
        if (C == '@') {
            D.HeaderToken = TToken::Deleting;
            Drop(S);
        } else {
            D.HeaderToken = TToken::Held;
            S.TokenStart = S.Write;
            Keep(S);
        }
        return;
    case TToken::Held:
        if (C == '@') {
            S.Write = S.TokenStart; // the held bytes go with the "@"
            D.HeaderToken = TToken::Deleting;
            Drop(S);
        } else {
            Keep(S);
        }
        return;
    case TToken::Deleting:
        Drop(S);
        return;
    }
}

void ScanAddressByte(TScan& S)
{
    TConnectionData& D = S.D;
    const char C = D.Buffer[S.Read];
    const bool EndsLine = D.HeaderAfterCR && C == LF;
    D.HeaderAfterCR = C == CR;
    if (IsTokenByte(C, D.InFieldName)) {
        ScanTokenByte(S, C);
        return;
    }
    D.HeaderToken = TConnectionData::THeaderToken::None;
    if (D.InFieldName && (C == ':' || IsBlank(C)))
        D.InFieldName = false;
    Keep(S);
    if (EndsLine)
        EnterLine(D, TConnectionData::THeaderScan::LineStart);
}

// Scans one or more bytes; returns whether the empty line ending the
// headers has just been passed.
bool ScanStep(TScan& S)
{
    using TState = TConnectionData::THeaderScan;
    switch (S.D.HeaderScan) {
    case TState::LineStart:
        ScanLineStart(S);
        return false;
    case TState::LineStartCR:
        return ScanLineStartCR(S);
    case TState::FieldName:
        ScanFieldName(S);
        return false;
    case TState::OtherLine:
        ScanOtherLine(S);
        return false;
    case TState::AddressLine:
        ScanAddressByte(S);
        return false;
    }
    return false;
}

void CloseGap(TScan& S)
{
    TConnectionData& D = S.D;
    const std::int32_t Rest = D.Count - S.Read;
    if (S.Write != S.Read)
        std::memmove(D.Buffer + S.Write, D.Buffer + S.Read, static_cast<std::size_t>(Rest));
    D.Count = S.Write + Rest;
    D.Buffer[D.Count] = 0;
}

void FinishAtHeaderEnd(TScan& S, const TLogFn& Log, std::int32_t Limit)
{
    TConnectionData& D = S.D;
    CloseGap(S); // the body's first bytes, not scanned
    ResetScan(D);
    D.SendLimit = Limit;
    D.ParsingHeaders = false;
    D.InAddressField = false;
    if (Log) {
        static const std::string HeaderEnd = "Header end found";
        Log(HeaderEnd);
    }
}

void ReleaseDecided(TScan& S, std::int32_t Limit)
{
    TConnectionData& D = S.D;
    if (D.HeaderToken == TConnectionData::THeaderToken::Held) {
        const std::int32_t Held = Limit - S.TokenStart;
        if (Held < D.Capacity) {
            D.SendLimit = S.TokenStart;
            D.HeldCount = Held;
            return;
        }
        // The token fills the buffer: release it undecided and judge what
        // follows as a fresh piece (HeldCount 0, still Held).
    }
    D.SendLimit = Limit;
    D.HeldCount = 0;
}

} // namespace

char* NextLine(TConnectionData& D, char* P)
{
    char* const End = D.Buffer + D.Count;
    while (P < End) {
        P = static_cast<char*>(std::memchr(P, CR, static_cast<std::size_t>(End - P)));
        if (P == nullptr)
            break;
        if (P + 1 < End && P[1] == LF)
            return P + 2;
        ++P;
    }
    return End;
}

void MaskHeaders(TConnectionData& D, const bool& HideSender, const TLogFn& Log)
{
    MaskHeadersUpTo(D, D.Count, HideSender, Log);
}

std::int32_t MaskHeadersUpTo(TConnectionData& D, std::int32_t Limit, const bool& HideSender, const TLogFn& Log)
{
    const std::int32_t Scanned = std::min(D.SendLimit + D.HeldCount, Limit);
    TScan S{D, HideSender, Scanned, Scanned, D.SendLimit, Limit};
    while (S.Read < Limit) {
        if (ScanStep(S)) {
            const std::int32_t Deleted = S.Read - S.Write;
            FinishAtHeaderEnd(S, Log, Limit - Deleted);
            return Limit - Deleted;
        }
    }
    const std::int32_t Deleted = S.Read - S.Write;
    CloseGap(S);
    ReleaseDecided(S, Limit - Deleted);
    return Limit - Deleted;
}

void BeginHeaderFilter(TConnectionData& D)
{
    ResetScan(D);
    D.ParsingHeaders = true;
    D.InAddressField = false;
}

void FinishHeaderFilter(TConnectionData& D, std::int32_t Limit)
{
    ResetScan(D);
    D.SendLimit = Limit;
    D.ParsingHeaders = false;
    D.InAddressField = false;
}

void StartHeaderFilter(TConnectionData& D)
{
    ReleaseAll(D);
    D.ParsingHeaders = true;
    D.InAddressField = false;
}

void StopHeaderFilter(TConnectionData& D)
{
    ReleaseAll(D);
    D.ParsingHeaders = false;
    D.InAddressField = false;
}

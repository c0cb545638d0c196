#pragma once

#include "relay/log.h"

#include <cstdint>
#include <string>
#include <string_view>

// The caller's byte buffer, which the filter edits in place: Bytes[0, Count)
// is the data held, followed by a zero byte (Bytes has room for Capacity + 1
// bytes); its first SendLimit bytes are released for sending. The filter
// changes Count by what it deletes (or, for a field left empty, adds) and
// moves SendLimit.
struct TFilterBuffer {
    char* Bytes;
    std::int32_t Capacity;
    std::int32_t& Count;
    std::int32_t& SendLimit;
};

// The fields whose addresses the filter deletes, in the order the masking
// summary names them.
enum class TAddressField : std::uint8_t { To, Cc, Bcc, From, ResentTo, ResentCc, ResentBcc, ResentFrom };
constexpr int AddressFieldCount = 8;

// Addresses removed from one message, per field.
struct TAddressTally {
    std::int32_t Removed[AddressFieldCount] = {};
};

std::int32_t TotalRemoved(const TAddressTally& Tally);
// The log line about one message's masking: "Message 3: removed 4 addresses
// (To 2, Cc 1, Bcc 1)", or, when nothing was removed (worth a warning),
// "Message 3: no address found in To, Cc or Bcc".
std::string MaskingSummaryText(std::uint64_t Message, const TAddressTally& Tally);

// What a log line is to the window: one of MaskingSummaryText's lines, and
// whether it says that masking removed something or found nothing (the
// case a user most needs to notice).
enum class TSummaryKind : std::uint8_t { NotASummary, Removed, NothingFound };
TSummaryKind SummaryKindOf(std::string_view Line);

// What a field from which addresses went, and in which nothing else
// stayed, reads instead (after a blank).
constexpr std::string_view EmptyFieldText = " undisclosed-recipients:;";

// What the masking of an address field has come to so far, carried from
// one list item to the next.
struct TFieldMasking {
    bool InGroup = false; // inside a group's member list (after its ':')
    bool Kept = false;    // something other than white space stays
    bool Removed = false; // an address went
    bool AfterGroup = false; // the last that stays is a group's ';'
};

// The header filter of one connection: a byte-at-a-time state machine, so
// a message is masked the same however TCP cuts it into reads.
//
// After a call, the buffer holds [0, SendLimit) released bytes and
// [SendLimit, SendLimit + HeldCount) held bytes: the part of an address
// field's current list item (the text since its field name or its last
// ',', ';' or ':') whose fate is not decided yet. Sending lowers Count and
// SendLimit together, so the next call resumes at SendLimit + HeldCount and
// finds the held item starting at SendLimit.
struct THeaderFilter {
    // The most the filter holds undecided, whatever the buffer's size: an
    // item that reaches it is deleted whole (see MaskHeaders).
    static constexpr std::int32_t HoldMax = 1000;
    // Fields one message may have filled with EmptyFieldText; any more
    // that end empty are left with nothing (no address either way).
    static constexpr int EmptyFieldsMax = 16;
    // The most the masking of one message adds to the bytes read, and so
    // the room the buffer must have beyond what its reader fills.
    static constexpr std::int32_t GrowthRoom = EmptyFieldsMax * static_cast<std::int32_t>(EmptyFieldText.size());

    // Where the scan stands after the last byte it has seen.
    enum class TScan : std::uint8_t {
        LineStart,         // the next byte begins a line (after a LF)
        LineStartCR,       // that line so far is one CR: a LF makes it empty
        AfterLoneCR,       // the next byte begins a line after a lone CR
        FieldName,         // the line's first bytes match a field name
        OtherLine,         // the rest of a line that is passed without a look
        OtherLineCR,       // the same, just after a CR
        AddressBody,       // in the body of an address field
        AddressCR,         // the same, just after a CR
        FieldLineStart,    // after a LF in an address field: folded or not?
        FieldLineStartCR,  // the same, and a CR came: empty line or lone CR?
        OversizeBody,      // in an item too long to hold: dropped to its end
        OversizeCR,        // the same, just after a CR
        OversizeLineStart, // the same, after a LF
        OversizeLineStartCR,
    };

    // Lexical state inside the address field: quoted string, domain
    // literal, comment nesting, and a backslash just seen.
    struct TLexer {
        bool Quote = false;
        bool Literal = false;
        bool Escaped = false;
        std::int16_t Depth = 0;
    };

    // The message's header text is being filtered.
    bool Active = false;
    // The header field being scanned is one whose addresses are deleted.
    bool InAddressField = false;

    TScan Scan = TScan::LineStart;
    // FieldName: which names the line can still become (a bit for each)
    // and how many of its bytes have matched.
    std::uint8_t FieldCandidates = 0;
    std::int8_t FieldNameSeen = 0;
    // The address field being scanned (valid while InAddressField).
    TAddressField Field = TAddressField::To;
    // Bytes held back after the first SendLimit bytes of the buffer.
    std::int32_t HeldCount = 0;
    // The field's items so far.
    TFieldMasking FieldMasking;
    // Oversize: where the pending line end starts, counted back from the
    // end of the held bytes (0 when none is pending).
    std::int8_t PendingLineEnd = 0;
    TLexer Lexer;

    // The message being filtered (a count kept by the caller) and what has
    // been removed from it so far.
    std::uint64_t Message = 0;
    TAddressTally Tally;
    int EmptyFieldsFilled = 0;
};

// Switches header filtering on for the message text that starts at
// Buffer.SendLimit; the bytes from there on are not released and are
// scanned by the next MaskHeaders. Message is the message's number, for
// the summary logged at the header's end.
void BeginHeaderFilter(THeaderFilter& F, TFilterBuffer Buffer, std::uint64_t Message = 0);

// Masks the address fields (To:, Cc:, Bcc, Resent-To:, Resent-Cc:,
// Resent-Bcc and, while HideSender is set, From and Resent-From) of the
// header text in the buffer's bytes before Limit, in place, item by item
// as MaskAddressItem says; a field left with nothing reads
// EmptyFieldText, and continuation lines left with nothing but white space
// go. The bytes from Limit to Count (what follows the message) are kept as
// they are, moved by what changed before them, and never released. Sets
// SendLimit to the leading bytes whose fate is decided; returns where Limit
// now lies. At the empty line that ends the headers it logs "Header end
// found" and the masking summary, and switches itself off. HideSender is
// read each time a line is tested, so it is passed by reference.
//
// Held bytes: the current list item of an address field (and the line end
// after it until the next line shows whether the field goes on). An item
// whose held part reaches HoldMax bytes undecided is deleted whole, from
// its first held byte to its end (the next ',', ';' or ':' outside quotes
// and comments, or the field's end); the field's last line end stays. So
// the reader always gets room (the buffer must be larger than HoldMax),
// and nothing undecided leaves the buffer.
//
// Room: a field that grows takes Buffer.Capacity - Count; the caller's
// reader must leave GrowthRoom of Capacity unfilled while a message's
// header may still pass (the record's arithmetic does so always). Should
// the room be short all the same, the field is left empty instead.
std::int32_t MaskHeaders(THeaderFilter& F, TFilterBuffer Buffer, std::int32_t Limit, const bool& HideSender,
                         const TLogFn& Log);

// Switches header filtering off at the end of the message text (or of the
// client's data), which lies at Limit (as MaskHeaders returned it):
// whatever the filter still holds before Limit is masked as the end of its
// field and released, so SendLimit becomes Limit, moved by what that
// changed. A message whose header did not end before it gets its masking
// summary here (when Log is given).
void FinishHeaderFilter(THeaderFilter& F, TFilterBuffer Buffer, std::int32_t Limit, const TLogFn& Log = {});

// The longest list item MaskAddressItem judges; bytes beyond it go.
constexpr std::int32_t MaskItemMax = THeaderFilter::HoldMax + 8;

// The masking of one complete list item of an address field body (the
// text after the field name or after a ',', ';' or ':' outside quotes,
// comments and domain literals, up to and including the next one or the
// field's last line end), written to Out (room for Length bytes: the
// result is never longer). Every part of an address goes: its words, the
// "@", the white space, folds and comments between them, a quoted local
// part, the angle brackets; also comments and words that hold "@", and
// runs of RFC 2047 encoded words whose decoded text holds an at sign. An
// item that lost an address and keeps a name becomes an empty group of
// that name ("Ann <a@b>," -> "Ann:;,"), or, inside a group, a comment
// ("(Ann)"); one left with no name goes with its comma (a group's ':' or
// ';' and the field's line end stay). Adds 1 to Removed when an address
// went (an item of an address list is one address); returns the length
// written.
std::int32_t MaskAddressItem(const char* Text, std::int32_t Length, TFieldMasking& Field, char* Out, int& Removed);


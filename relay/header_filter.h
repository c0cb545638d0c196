#pragma once

#include "relay/connection_data.h"
#include "relay/log.h"

// Position just after the first CR LF pair at or after P, or Buffer + Count
// when there is none.
char* NextLine(TConnectionData& D, char* P);

// Deletes the addresses of the address fields (To:, Cc:, Bcc and, while
// HideSender is set, From) from the header text held in D.Buffer, in place:
// every part of an address (its words, the "@", the white space, folds and
// comments between them, a quoted local part, the angle brackets around
// it), comments and words that hold "@" (also as an RFC 2047 encoded word,
// Q or B), and continuation lines left with nothing but white space.
// Lowers D.Count by the bytes deleted and sets D.SendLimit to the number of
// leading bytes whose fate is decided. At the empty line that ends the
// headers it logs "Header end found" and clears D.ParsingHeaders.
// HideSender is read each time a line is tested, so it is passed by reference.
//
// Held bytes: the current list item of an address field (and the line end
// after it until the next line shows whether the field goes on). An item
// whose held part reaches the buffer's size (1000 bytes) undecided is
// deleted whole, from its first held byte to its end (the next ',', ';' or
// ':' outside quotes and comments, or the field's end); only the field's
// last line end stays, where the item's line stays. So the reader always
// gets room, and nothing undecided leaves the buffer.
void MaskHeaders(TConnectionData& D, const bool& HideSender, const TLogFn& Log);

// MaskHeaders over the bytes before Limit only: the bytes from Limit to
// Count (what follows the message) are kept as they are, moved down by the
// bytes deleted before them, and never released. Returns where Limit now
// lies.
std::int32_t MaskHeadersUpTo(TConnectionData& D, std::int32_t Limit, const bool& HideSender, const TLogFn& Log);

// Switches header filtering on for the message text that starts at
// D.SendLimit; the bytes from there on are not released and are scanned by
// the next MaskHeaders.
void BeginHeaderFilter(TConnectionData& D);

// Switches header filtering off at the end of the message text, which lies
// at Limit (as MaskHeadersUpTo returned it): whatever the filter still
// holds before Limit is masked as the end of its field and released, so
// SendLimit becomes Limit.
void FinishHeaderFilter(TConnectionData& D, std::int32_t Limit);

// The masking of one complete list item of an address field body (the
// text after the field name or after a ',', ';' or ':' outside quotes,
// comments and domain literals, up to and including the next one or the
// field's last line end). Sets Kept[i] to 0 for each byte that goes, 1 for
// each that stays. FirstLineBlank: the text starts at the start of a
// continuation line (so that line goes if nothing but white space stays).
// Masking a whole field body at once gives the same bytes as masking its
// items one by one.
void MarkAddressText(const char* Text, std::int32_t Length, bool FirstLineBlank, unsigned char* Kept);

// Whether Text holds an RFC 2047 encoded word ("=?charset?Q?...?=" or its
// B form) whose decoded text holds "@".
bool EncodedWordHoldsAt(const char* Text, std::int32_t Length);

// Switches header filtering on for a message whose "354 " reply has just
// arrived: the next byte from the client starts the first header line.
// Bytes already in Buffer were sent before that reply; they are released
// (SendLimit = Count) and never scanned.
void StartHeaderFilter(TConnectionData& D);

// Switches header filtering off (any later server chunk): every held byte
// is decided as if the header text ended there (a held list item is masked
// whole) and released in order (SendLimit = Count); the scan state is
// cleared.
// The caller should flush Buffer afterwards, since the released bytes may be
// the last ones the client sends before it waits for a reply.
void StopHeaderFilter(TConnectionData& D);

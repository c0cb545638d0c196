#pragma once

#include "relay/connection_data.h"
#include "relay/log.h"

// Position just after the first CR LF pair at or after P, or Buffer + Count
// when there is none.
char* NextLine(TConnectionData& D, char* P);

// Deletes the "@" tokens of the address fields (To:, Cc:, Bcc and, while
// HideSender is set, From) from the header text held in D.Buffer, in place.
// Lowers D.Count by the bytes deleted and sets D.SendLimit to the number of
// leading bytes whose fate is decided. At the empty line that ends the
// headers it logs "Header end found" and clears D.ParsingHeaders.
// HideSender is read each time a line is tested, so it is passed by reference.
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

// Switches header filtering on for a message whose "354 " reply has just
// arrived: the next byte from the client starts the first header line.
// Bytes already in Buffer were sent before that reply; they are released
// (SendLimit = Count) and never scanned.
void StartHeaderFilter(TConnectionData& D);

// Switches header filtering off (any later server chunk): every held byte
// is released in order (SendLimit = Count) and the scan state is cleared.
// The caller should flush Buffer afterwards, since the released bytes may be
// the last ones the client sends before it waits for a reply.
void StopHeaderFilter(TConnectionData& D);

#pragma once

#include "relay/connection_data.h"

// What one chunk of server replies says about header filtering.
struct TReplyScan {
    // The chunk begins at least one new reply line (rather than only
    // continuing the line the previous chunk left unfinished).
    bool StartsReply = false;
    // A reply line that starts with "354" followed by a space, a hyphen or
    // the line end, the go-ahead for the message text, was seen in this
    // chunk.
    bool GoAhead = false;
};

// Looks through one chunk from the server. A server that pipelines sends
// several replies in one chunk ("250 ...\r\n250 ...\r\n354 ...\r\n"), and a
// reply line may be split between chunks, so every line start counts and
// the state of an unfinished line is kept in D across chunks.
TReplyScan ScanReplies(TConnectionData& D, const char* Chunk, int Length);

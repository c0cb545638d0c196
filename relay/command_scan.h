#pragma once

#include "relay/connection_data.h"
#include "relay/log.h"

#include <cstdint>
#include <string>

// Following the SMTP dialogue in both directions, so that no transport path
// takes a message past the header filter.
//
// Client to server, ScanClientData over D.Buffer:
// - command lines are held until their line end and then released, except
//   STARTTLS, BDAT and BURL, which are cut out of the stream (nothing of them
//   reaches the server) and answered by the relay itself with
//   "502 5.5.1 ..."; the chunk data announced by a refused BDAT is dropped,
//   exactly as many bytes as announced;
// - after a DATA line nothing more is released until the server has
//   answered it; a 354 go-ahead makes the bytes after it message text, any
//   other answer leaves them commands;
// - message text runs to the line that is one "." (CR LF or a bare LF
//   ending both lines); its header part goes through the header filter
//   while masking was on when the go-ahead arrived.
//
// Server to client, FilterServerChunk:
// - replies are counted off against the commands the client sent, in
//   order; the relay's own replies go out in their place in that order,
//   never ahead of the server's replies to earlier commands;
// - the reply to EHLO (or HELO) loses its STARTTLS, CHUNKING, BINARYMIME
//   and BURL lines and stays a well-formed multi-line reply;
// - the reply to DATA switches the client side on.
//
// Wiring, per connection (all calls on the relay's one thread):
// 1. Client data read into Buffer (Count raised, zero byte stored): call
//    ScanClientData instead of MaskHeaders / "SendLimit = Count"; then send
//    the first SendLimit bytes to the gateway as before (FlushToGateway).
//    If the result says OwnRepliesDue, call TakeOwnReplies and send what it
//    produced to the client after any server bytes still waiting for the
//    client (append to the same client-bound buffer); if it also says
//    ScanAgain and TakeOwnReplies produced something, repeat step 1 (the
//    loop ends: each round takes replies out). If it says CloseClient,
//    send those replies and then close the client connection.
// 2. Server data: receive at most (room − ServerFilterReserve) bytes into a
//    scratch chunk, call FilterServerChunk with the client-bound buffer's
//    free room as Out, and send Out[0, Produced) to the client in order.
//    Then:
//    - ParsingStarted: log "Parsing headers";
//    - LogWithheld: log WithheldLogText(D) (happens once per connection);
//    - ResumeClient: call ScanClientData (step 1, including its own
//      replies) and flush to the gateway: the data held after DATA may go.
//    The relay does not switch the header filter itself: the message's
//    start and end come from here.
// 3. TakeOwnReplies may also be called at any time the client can take
//    data; it only ever produces replies that are due.

// Bits of TConnectionData::WithheldKeywords.
enum TWithheld : std::uint8_t {
    WithheldStartTls = 1,
    WithheldChunking = 2,
    WithheldBinaryMime = 4,
    WithheldBurl = 8,
};

struct TClientScan {
    // Own replies have become due: call TakeOwnReplies.
    bool OwnRepliesDue = false;
    // The client's stream can no longer be followed (a BDAT without a
    // readable size): send the due replies, then close the client.
    bool CloseClient = false;
    // Commands wait in Buffer for room among the pending replies: once
    // TakeOwnReplies has taken some, call ScanClientData again.
    bool ScanAgain = false;
};

// Scans the bytes of D.Buffer not looked at yet and sets D.SendLimit to the
// bytes that may go to the server. May delete bytes (refused commands,
// masked addresses), lowering D.Count. HideSender is read as MaskHeaders
// reads it; Log receives "Header end found" and the masking summary.
TClientScan ScanClientData(TConnectionData& D, const bool& HideSender, const TLogFn& Log);

// The client has ended its stream (end-of-file): nothing more will complete
// the bytes held in Buffer, so they are decided now. A last command line
// without its line end goes on (no server acts on it), unless it is a
// refused command, which is dropped; a held part of the message's header is
// masked as the end of its field. Bytes that wait for the server's reply to
// DATA, or for room among the pending replies, stay: that reply decides
// them as usual (call again after it). Returns whether bytes still wait.
bool EndClientData(TConnectionData& D);

// The most that one refused command's reply takes, and the room Out needs
// beyond the server bytes passed in (a held EHLO line and every own reply
// that may be pending).
constexpr int OwnReplyMax = 64;
constexpr int ServerFilterReserve =
    TConnectionData::EhloLineMax + 16 + TConnectionData::OwnRepliesMax * OwnReplyMax;

// Writes the own replies that are due (no server reply to an earlier
// command still outstanding) to Out, whole replies only, as many as fit.
// Returns the bytes written.
int TakeOwnReplies(TConnectionData& D, char* Out, int OutCapacity);

struct TServerScan {
    int Consumed = 0; // bytes of In taken; all of them while Out has the room above
    int Produced = 0; // bytes written to Out, to go to the client in order
    bool ParsingStarted = false; // a go-ahead switched header filtering on
    // The reply to DATA arrived, or commands waited for room among the
    // pending replies: scan the client's data again (wiring step 1).
    bool ResumeClient = false;
    bool LogWithheld = false;    // log WithheldLogText once (per connection)
};

// Passes one chunk of server bytes towards the client. Out needs
// Length + ServerFilterReserve bytes of room to take all of In; with less,
// the rest of In is left (Consumed < Length) for the next call. HideEnabled
// is read when a go-ahead arrives: it decides whether that message's
// headers are masked.
TServerScan FilterServerChunk(TConnectionData& D, const char* In, int Length, char* Out, int OutCapacity,
                              bool HideEnabled);

// "Withheld from the server's EHLO reply: STARTTLS CHUNKING" and so on.
std::string WithheldLogText(const TConnectionData& D);

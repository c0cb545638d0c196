#pragma once

#include "relay/header_filter.h"
#include "relay/live_settings.h"
#include "relay/starttls.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TClientSocket;

// The record of one client connection. It lives from HookClientConnect to
// HookClientDisconnect and is reached through the client socket object's
// user-data pointer.
//
// Invariants: 0 <= SendLimit <= Count <= Capacity + the header filter's
// growth room, and Buffer[Count] == 0.
// The zero is only a sentinel: the client's data may itself hold zero bytes,
// so every move and scan of Buffer goes by Count.
struct TConnectionData {
    static constexpr std::int32_t BufferSize = 1000;
    // The client-bound buffer's size; the server-to-client path takes from
    // the server what fits in it beside the reply filter's reserve.
    static constexpr std::int32_t ReplyChunkSize = 2000;

    // Bytes received from the client and not yet sent to the gateway. Reads
    // fill it up to Capacity; the header filter may add up to its growth
    // room beyond (a masked field that names no one grows).
    char Buffer[BufferSize + THeaderFilter::GrowthRoom + 1] = {};
    std::int32_t Capacity = BufferSize;
    std::int32_t Count = 0;
    // Leading bytes of Buffer whose fate is decided and that may be sent.
    std::int32_t SendLimit = 0;

    // Where the connection to the server stands. Changed only by
    // TRelay::SetGatewayState, which also starts the time-out that goes
    // with the new state.
    enum class TGatewayState : std::uint8_t {
        Connecting,       // look-up and TCP connect under way
        Preamble,         // STARTTLS: the relay's own plain-text exchange with the server
        Securing,         // the TLS handshake is under way
        AwaitingGreeting, // connected (and secured); nothing of the client's goes before the greeting
        Ready,            // the gateway may be written to
        Blocked,          // a send was refused or cut short; the write event (or the pause) resumes
        Gone,             // closed, failed or never reached: nothing more goes to it
    };
    // A record made outside HookClientConnect (a test's) starts Ready.
    TGatewayState GatewayState = TGatewayState::Ready;
    // A client read was left undone because the gateway could not take data.
    bool ReadPending = false;

    // The connection to the SMTP server serving this client. Its Qt parent
    // is the listener, so it is also freed with the listener at exit.
    TClientSocket* Gateway = nullptr;

    // How the gateway is protected, taken when the client connects.
    TSmtpSecurity Security = TSmtpSecurity::None;
    // STARTTLS mode: the relay's own exchange before the handshake; after
    // it, the server's greeting it kept, handed to the client from
    // GreetingSent on as if the server had sent it inside TLS.
    std::unique_ptr<TStartTlsPreamble> Preamble;
    std::size_t GreetingSent = 0;
    // Preamble bytes the gateway did not take at once; sent before any
    // further reading of the server's.
    std::string PreambleOut;

    // The header filter, which edits Buffer while a message's header passes.
    THeaderFilter HeaderFilter;

    // The client-bound bytes, in the order the client gets them: the
    // server's, as the reply filter passed them on, with the relay's own
    // replies to refused commands in their place among them. While any are
    // held the gateway is not read, so the server's data waits in the kernel
    // and no reply is lost; HookClientWrite sends them on.
    char ReplyHeld[ReplyChunkSize] = {};
    std::int32_t ReplyHeldCount = 0;

    // --- server reply scan state (kept across gateway chunks) ------------
    // True while the next byte from the server starts a reply line.
    bool ReplyAtLineStart = true;
    // How many bytes of the current reply line have been seen, up to 4, and
    // whether its code so far matches "354".
    std::int32_t ReplyPrefixSeen = 0;
    bool ReplyPrefixMatches = true;

    // --- the relay's own replies to the client ---------------------------
    // Lines of the relay's own that are not answers to a command ("421
    // 4.4.0 ..."), each with its CR LF, sent after the client-bound bytes
    // and only between two of the server's replies; see QueueOwnReply.
    static constexpr std::int32_t OwnReplySize = 512;
    char OwnReply[OwnReplySize] = {};
    std::int32_t OwnReplyCount = 0;

    // --- the connection's end --------------------------------------------
    // The client has sent end-of-file (everything before it is read).
    bool ClientFinished = false;
    // The gateway's sending side has been shut after the client's.
    bool GatewayShutDown = false;
    // The server has sent end-of-file, or the gateway is gone.
    bool ServerFinished = false;
    // The last complete reply line from the server began "221".
    bool ServerSaidGoodbye = false;
    // The client has sent bytes the server has not answered yet.
    bool AwaitingAnswer = false;
    // Whether a line start of the server's last chunk began "221", kept
    // across chunks: how many of its first bytes matched so far.
    std::int8_t GoodbyeSeen = 0;
    bool GoodbyeMatches = true;
    // The connection is ending: nothing more is read from the client, and
    // it is closed once what it is owed is delivered.
    bool Ending = false;
    // Cancels a pending time-out or pause: each one remembers the value it
    // was started with.
    std::uint32_t DeadlineGeneration = 0;
    std::uint32_t PauseGeneration = 0;

    // --- command scan and server reply filter state (command_scan.*) ------
    // Fields below this line belong to command_scan.* and are touched by
    // nothing else. They follow the dialogue in both directions: which
    // replies the client still waits for, in command order, and where the
    // client's data stands (commands, held after DATA, message text).

    // What the client's bytes at SendLimit are.
    enum class TClientMode : std::uint8_t {
        Commands,          // command lines
        AwaitingDataReply, // a DATA line went out; nothing more until its reply
        Message,           // message text up to the line that is one "."
    };
    // One reply the client waits for. Runs of the same kind share an entry.
    enum class TReplyKind : std::uint8_t {
        Server,      // the server's reply to a command (or to the greeting)
        ServerEhlo,  // the server's reply to EHLO or HELO: filtered
        ServerData,  // the server's reply to DATA: decides the message's fate
        OwnStartTls, // the relay's own refusal of STARTTLS
        OwnBdat,     // the relay's own refusal of BDAT
        OwnBurl,     // the relay's own refusal of BURL
    };
    struct TPendingReply {
        TReplyKind Kind;
        std::int32_t Count;
    };
    static constexpr std::int32_t PendingReplySlots = 8;
    // Own replies waiting behind server replies; more commands that need
    // one are left in Buffer until some have gone out.
    static constexpr std::int32_t OwnRepliesMax = 4;
    // The longest EHLO reply line that can be held back whole.
    static constexpr std::int32_t EhloLineMax = 512;
    static constexpr std::int32_t ReplyLineHeadSize = 16;

    // The greeting is the first reply the client waits for.
    TPendingReply PendingReplies[PendingReplySlots] = {{TReplyKind::Server, 1}};
    std::int32_t PendingReplyCount = 1;
    std::int32_t OwnRepliesPending = 0;

    TClientMode ClientMode = TClientMode::Commands;
    // Message: bytes after SendLimit already looked at by the scan.
    std::int32_t ClientLooked = 0;
    // Message: how much of a "." line the last bytes were (see command_scan).
    std::uint8_t MessageEndMatch = 0;
    // A command line longer than Buffer: 0 none, 1 passing, 2 dropping.
    std::uint8_t LongCommand = 0;
    bool LongCommandIsData = false;
    // Bytes of a refused BDAT chunk still to be dropped.
    std::int64_t ClientSkip = 0;
    // A refused BDAT without a readable size: the client's stream can no
    // longer be followed; everything after it is dropped.
    bool ClientBroken = false;
    // A command waits in Buffer because the pending replies have no room.
    bool ClientBlocked = false;
    // Replies that came while no command was outstanding (a server closing
    // down, or one that is confused): they are passed on and counted.
    std::int32_t UnaskedReplies = 0;

    // Server side: where the reply line being received stands.
    bool ServerAtLineStart = true;
    bool ServerInReply = false;
    bool ServerReplyIsEhlo = false;
    bool ServerFirstLine = true;
    std::int32_t ServerLineSeen = 0;
    char ServerLineHead[ReplyLineHeadSize] = {};
    // EHLO reply: the decision about the line being received (0 undecided,
    // 1 keep, 2 withhold), and the last kept line, held back until the next
    // kept line shows it is not the last one.
    std::uint8_t EhloDecision = 0;
    char EhloHeld[EhloLineMax] = {};
    std::int32_t EhloHeldCount = 0;
    // The held line was too long to hold and went out as it came.
    bool EhloHeldStreamed = false;
    // Keywords withheld so far (bits of TWithheld, command_scan.h), and
    // whether the log line about them has been asked for.
    std::uint8_t WithheldKeywords = 0;
    bool WithheldLogged = false;
    // --- end of command scan state ------------------------------------------
};

// --- the buffer arithmetic -------------------------------------------------
// Every change of Count, SendLimit and the reply buffers goes through these,
// which keep the record's invariants; the relay, the filter's tests, the
// fuzzer and the benchmark use them rather than copies of the arithmetic.

// Whether 0 <= SendLimit <= Count <= Capacity (+ the filter's growth room)
// and Buffer[Count] == 0, and the reply buffers are within their sizes.
bool InvariantsHold(const TConnectionData& D);

// Buffer as the header filter sees it.
inline TFilterBuffer HeaderFilterBuffer(TConnectionData& D)
{
    return {D.Buffer, D.Capacity + THeaderFilter::GrowthRoom, D.Count, D.SendLimit};
}

// Room for the next receive from the client, at Buffer + Count.
inline char* ReceiveArea(TConnectionData& D) { return D.Buffer + D.Count; }
inline std::int32_t ReceiveRoom(const TConnectionData& D) { return D.Count < D.Capacity ? D.Capacity - D.Count : 0; }
// Takes Received bytes just placed at ReceiveArea into the held data.
void CommitReceived(TConnectionData& D, std::int32_t Received);
// Releases every held byte for sending (no header filtering).
void ReleaseForSending(TConnectionData& D);
// Drops the first Sent released bytes, which have gone to the server, and
// moves the rest (with its terminating zero) to the start.
void ConsumeSent(TConnectionData& D, std::int32_t Sent);

// Room for more client-bound bytes, at ReplyHeld + ReplyHeldCount.
inline char* ReplyArea(TConnectionData& D) { return D.ReplyHeld + D.ReplyHeldCount; }
inline std::int32_t ReplyRoom(const TConnectionData& D) { return TConnectionData::ReplyChunkSize - D.ReplyHeldCount; }
// Takes Produced bytes just placed at ReplyArea into the client-bound bytes.
void CommitReply(TConnectionData& D, std::int32_t Produced);
// Drops the first Sent bytes of ReplyHeld, which have gone to the client.
void ConsumeReplySent(TConnectionData& D, std::int32_t Sent);

// Queues one line of the relay's own for the client, to go after whatever
// the server has sent so far (and after the rest of a reply line the server
// has only begun). Line is given without its CR LF. Returns false, and
// queues nothing, when the line would not fit.
bool QueueOwnReply(TConnectionData& D, std::string_view Line);
// Drops the first Sent bytes of OwnReply.
void ConsumeOwnReplySent(TConnectionData& D, std::int32_t Sent);

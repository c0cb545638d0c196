#pragma once

// The SMTP dialogue of one client connection as plain code over bytes: no
// sockets, no event loop. The connection shell feeds it what each side sent
// and hands each side what the dialogue owes it; the dialogue says how many
// input bytes it took and whether the connection goes on.
//
// Client to server: command lines are held until their line end and then
// released, except STARTTLS, BDAT and BURL, which are cut out of the stream
// (nothing of them reaches the server) and answered by the relay itself
// with "502 5.5.1 ..."; the chunk announced by a refused BDAT is dropped,
// exactly as many bytes as announced. After a DATA line nothing more is
// released until the server has answered it; a 354 go-ahead makes the bytes
// after it message text, any other answer leaves them commands. Message text
// runs to the line that is one "." (CR LF or a bare LF ending both lines);
// its header part goes through the header filter (MaskHeaders) while
// masking was on when the go-ahead arrived. The body is searched for its end
// line a block at a time, never byte by byte.
//
// Server to client: replies are counted off against the commands the client
// sent, in order; the relay's own replies go out in their place in that
// order, never ahead of the server's replies to earlier commands. The reply
// to EHLO (or HELO) loses its STARTTLS, CHUNKING, BINARYMIME and BURL lines
// and stays a well-formed multi-line reply.
//
// STARTTLS to the server: the relay's own preamble (TStartTlsPreamble) runs
// first; the dialogue then asks for the handshake (TlsWanted), and once the
// shell reports it done the server's greeting kept by the preamble reaches
// the client as if the server had sent it inside TLS.

#include "relay/buffer_pool.h"
#include "relay/header_filter.h"
#include "relay/live_settings.h"
#include "relay/log.h"
#include "relay/reply_line.h"
#include "relay/starttls.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Why a client connection ends. Each reason says what the client is owed.
enum class TEndReason {
    ClientGone,    // reset or closed for good, or its stream cannot be followed
    ServerGone,    // the server closed or reset the gateway
    ConnectFailed, // the server could not be connected to
    LookupFailed,  // the server's name does not resolve
    TimedOut,      // the connect, the handshake, the greeting or the delivery took too long
    TlsFailed,     // the TLS handshake, the certificate's check or the STARTTLS preamble failed
    Stopping,      // the program is ending
    Refused,       // the relay turned the client away itself; its own line says why
};

// Whether the connection goes on, and if not, why it ends.
struct TVerdict {
    bool Ends = false;
    TEndReason Reason = TEndReason::ClientGone;
    std::string Cause;
};

// The client's bytes not yet sent to the server, from the start of a pooled
// block. [0, SendLimit) are released for sending; the rest waits for its
// line end, for the server's reply to DATA, or in the header filter.
struct TClientBytes {
    // One byte of the block stays for the header filter's end mark.
    static constexpr std::int32_t Capacity = TBufferPool::BlockSize - 1;
    // What reads may fill: the rest is the room a masked header may grow
    // into (a field left empty reads "undisclosed-recipients:;").
    static constexpr std::int32_t ReadCapacity = Capacity - THeaderFilter::GrowthRoom;
    TPooledBlock Block;
    std::int32_t Count = 0;
    std::int32_t SendLimit = 0;

    char* Data() { return Block.Data(); }
    const char* Data() const { return const_cast<TPooledBlock&>(Block).Data(); }
    std::int32_t Room() const { return Count < ReadCapacity ? ReadCapacity - Count : 0; }
    // Removes Length bytes at From, moving the rest down.
    void Drop(std::int32_t From, std::int32_t Length);
};

// The bytes owed to the client, in the order it gets them: the server's, as
// the reply filter passed them on, with the relay's own replies in their
// place among them.
struct TClientBound {
    static constexpr std::int32_t Capacity = TBufferPool::BlockSize;
    TPooledBlock Block;
    std::int32_t Start = 0;
    std::int32_t Count = 0;
    // Lines of the relay's own that answer no command ("421 4.4.0 ..."),
    // each with its CR LF: they go only between two of the server's replies.
    static constexpr std::size_t LateMax = 512;
    std::string Late;

    std::int32_t Room() const { return Capacity - Start - Count; }
    void Put(const char* Bytes, std::int32_t Length);
    void Put(char C) { Put(&C, 1); }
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

// The replies the client waits for, in command order.
class TReplyQueue {
public:
    static constexpr int Slots = 8;
    // Own replies waiting behind server replies; more commands that need
    // one wait in the client's bytes until some have gone out.
    static constexpr int OwnMax = 4;

    bool CanQueue(TReplyKind Kind) const;
    void Queue(TReplyKind Kind);
    void PopFront();
    bool Empty() const { return FCount == 0; }
    TReplyKind Front() const { return FEntries[0].Kind; }
    bool OwnDue() const;
    int OwnPending() const { return FOwnPending; }

private:
    struct TEntry {
        TReplyKind Kind;
        std::int32_t Count;
    };
    // The greeting is the first reply the client waits for.
    TEntry FEntries[Slots] = {{TReplyKind::Server, 1}};
    int FCount = 1;
    int FOwnPending = 0;
};

// What the client's bytes at SendLimit are.
enum class TClientMode : std::uint8_t {
    Commands,          // command lines
    AwaitingDataReply, // a DATA line went out; nothing more until its reply
    Message,           // message text up to the line that is one "."
};

// A command line longer than the client's buffer: decided by its verb.
enum class TLongCommand : std::uint8_t { None, Passing, Dropping };

// How much of a "." line the last bytes of the message text were.
enum class TMessageEnd : std::uint8_t { LineStart, Dot, DotCR, InLine };

// The client side of the dialogue: where its bytes stand.
struct TCommandScan {
    TClientMode Mode = TClientMode::Commands;
    // Message: bytes after SendLimit already searched for the end line.
    std::int32_t Looked = 0;
    TMessageEnd MessageEnd = TMessageEnd::LineStart;
    TLongCommand LongCommand = TLongCommand::None;
    bool LongCommandIsData = false;
    // Bytes of a refused BDAT chunk still to be dropped.
    std::int64_t Skip = 0;
    // A refused BDAT without a readable size: the stream can no longer be
    // followed; everything after it is dropped and the client is closed.
    bool Broken = false;
    // A command waits because the pending replies have no room.
    bool Blocked = false;
    // A MAIL command has gone: from then on no line is judged as not SMTP.
    bool MailSeen = false;
    // The client has sent end-of-file.
    bool Finished = false;
};

// The decision about the EHLO reply line being received.
enum class TEhloDecision : std::uint8_t { Undecided, Keep, Withhold };

// Bits of TEhloFilter::Withheld.
enum TWithheld : std::uint8_t {
    WithheldStartTls = 1,
    WithheldChunking = 2,
    WithheldBinaryMime = 4,
    WithheldBurl = 8,
};

// The reply to EHLO, less the keywords that would take a message past the
// header filter. The last kept line is held back until the next kept line
// shows it is not the last one.
struct TEhloFilter {
    static constexpr std::size_t LineMax = 512;
    TEhloDecision Decision = TEhloDecision::Undecided;
    std::string Held;
    // The held line was too long to hold and went out as it came.
    bool HeldStreamed = false;
    std::uint8_t Withheld = 0;
    bool Logged = false;
};

// The server side of the dialogue: where its reply stands.
struct TServerSide {
    TReplyLineReader Reader;
    bool InReply = false;
    bool ReplyIsEhlo = false;
    bool FirstLine = true;
    // A reply line of the server's said 221, the goodbye.
    bool SaidGoodbye = false;
    // Replies that came while no command was outstanding (a server closing
    // down, or one that is confused): they are passed on and counted.
    std::int32_t Unasked = 0;
    // The server has sent end-of-file.
    bool Finished = false;
};

class TSmtpDialogue {
public:
    // Live is read at the moments that matter: a go-ahead (FHideEnabled),
    // each header line (FHideSender). Log takes the dialogue's log lines.
    TSmtpDialogue(const TLiveSettings& Live, TLogFn Log);
    ~TSmtpDialogue();
    TSmtpDialogue(const TSmtpDialogue&) = delete;
    TSmtpDialogue& operator=(const TSmtpDialogue&) = delete;

    // --- STARTTLS to the server -------------------------------------------
    // Runs the relay's own preamble before anything of the client's: the
    // server's first bytes go to it. EhloName: the name in its EHLO.
    void BeginPreamble(const std::string& EhloName);
    bool PreambleRunning() const { return FPreamble && !FPreambleDone; }
    // The preamble is through: the shell is to start the handshake now.
    bool TlsWanted() const { return FPreambleDone && !FTlsUp; }
    // The handshake is done: the kept greeting goes to the client.
    void TlsEstablished();

    // --- client to server -------------------------------------------------
    // Where the client's next bytes go, and how many fit; ClientReceived
    // takes Count bytes just placed there.
    char* ClientArea();
    std::int32_t ClientRoom() const;
    void ClientReceived(std::int32_t Count);
    // The same for bytes the caller holds; returns how many were taken.
    std::size_t FeedClient(const char* Bytes, std::size_t Length);
    // The client has sent end-of-file: what is held is decided now.
    void ClientEnded();
    // The bytes owed to the server now, and how many of them it took.
    std::string_view ToServer() const;
    void ServerTook(std::size_t Count);
    // The client has ended and everything for the server has gone: its
    // sending side may be shut.
    bool ServerStreamDone() const;

    // --- server to client -------------------------------------------------
    // How many server bytes can be taken now (0: leave them in the kernel).
    std::int32_t ServerRoom() const;
    // Takes server bytes; returns how many were taken.
    std::size_t FeedServer(const char* Bytes, std::size_t Length);
    void ServerEnded();
    std::string_view ToClient() const;
    void ClientTook(std::size_t Count);
    // Queues a line of the relay's own (without its CR LF) that answers no
    // command; it goes between two of the server's replies. Returns false,
    // queueing nothing, when it does not fit.
    bool QueueOwnLine(std::string_view Line);
    // Drops whatever is owed to the client (it is gone).
    void DropClientBound();

    // --- state --------------------------------------------------------------
    const TVerdict& Verdict() const { return FVerdict; }
    bool ParsingHeaders() const { return FFilter.Active; }
    TClientMode ClientMode() const { return FScan.Mode; }
    bool ClientFinished() const { return FScan.Finished; }
    bool ServerFinished() const { return FServer.Finished; }
    bool ServerSaidGoodbye() const { return FServer.SaidGoodbye; }
    // Replies the server sent that no command asked for.
    int UnaskedReplies() const { return FServer.Unasked; }
    // Whether any byte came from the server (to the preamble too).
    bool ServerSpoke() const { return FServerSpoke; }
    // The client has sent bytes the server has not answered yet.
    bool AwaitingAnswer() const { return FAwaitingAnswer; }
    // The client's bytes held (released or not), and the held bytes of the
    // header filter (an undecided list item).
    std::string_view ClientHeld() const;
    std::int32_t ClientCount() const { return FClient.Count; }
    std::int32_t HeaderFilterHeld() const { return FFilter.HeldCount; }
    std::int32_t ClientBoundCount() const
    {
        return FOut.Count + static_cast<std::int32_t>(FOut.Late.size());
    }
    // Gives the pooled blocks back while nothing is held in them.
    void ReleaseIdleBuffers();
    // "Withheld from the server's EHLO reply: STARTTLS CHUNKING" and so on.
    std::string WithheldLogText() const;

    // The most that one refused command's reply takes, and the room kept
    // free beyond the server bytes taken in (a held EHLO line, a closing
    // line and every own reply that may be pending).
    static constexpr int OwnReplyMax = 64;
    static constexpr int ServerReserve =
        static_cast<int>(TEhloFilter::LineMax) + 16 + TReplyQueue::OwnMax * OwnReplyMax;

private:
    // Scans the client's bytes not looked at yet, emits the own replies
    // that are due and the late lines, until nothing more changes.
    void Advance();
    bool ScanCommands();
    bool ScanMessage();
    bool TakeCommandLine(std::int32_t Length);
    bool RefuseNotSmtp(std::string_view Line);
    void StartLongCommand();
    bool ContinueLongCommand();
    std::int32_t FindMessageEnd(std::int32_t From);
    void EndClientData();
    bool EmitDueOwnReplies();
    void MoveLateLines();
    void ServerByte(char C);
    void CompleteReply();
    void EhloByte(char C, bool LineEnded);
    void DecideEhloLine(bool LineEnded);
    void HoldEhloByte(char C);
    void EmitHeldEhloLine(bool MakeLast);
    bool ServerByteFits() const;
    void FeedPreamble(const char* Bytes, std::size_t Length);
    void FeedKeptGreeting();
    void End(TEndReason Reason, std::string Cause = {});
    // The client's bytes as the header filter edits them.
    TFilterBuffer FilterBuffer();

    const TLiveSettings& FLive;
    TLogFn FLog;
    TClientBytes FClient;
    TClientBound FOut;
    TReplyQueue FReplies;
    TCommandScan FScan;
    TEhloFilter FEhlo;
    TServerSide FServer;
    // The header filter, which edits the client's bytes while a message's
    // header passes; it holds at most THeaderFilter::HoldMax undecided.
    THeaderFilter FFilter;
    std::unique_ptr<TStartTlsPreamble> FPreamble;
    std::string FPreambleOut;
    bool FPreambleDone = false;
    bool FTlsUp = false;
    std::size_t FGreetingSent = 0;
    bool FAwaitingAnswer = false;
    bool FServerSpoke = false;
    TVerdict FVerdict;
};

#pragma once

#include "platform/descriptors.h"
#include "platform/sockets.h"
#include "relay/dialogue.h"
#include "relay/live_settings.h"
#include "relay/log.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>

// How long the relay waits for things. In one place so that tests can make
// them short.
struct TRelayTimeouts {
    // Look-up and TCP connect of the gateway, together.
    int ConnectMs = 60000;
    // The TLS handshake with the server, from its first step to its end.
    int HandshakeMs = 60000;
    // From the connect (or the handshake's end) to the server's first byte;
    // in STARTTLS mode also for each reply of the relay's own preamble.
    int GreetingMs = 60000;
    // After the client's half-close, for the server to answer and close.
    int AnswerAfterClientEndMs = 120000;
    // For the client to take what it is still owed once the connection ends.
    int DeliverMs = 30000;
    // After the relay's last byte to the client, for the client to close.
    int LingerMs = 2000;
    // When the program stops, for connections waiting for the server's answer.
    int StopGraceMs = 5000;
    // When the program stops, for a client still sending after its 421 to
    // stop: its data is read and dropped meanwhile, so that no reset
    // destroys the 421.
    int StopDrainMs = 10000;
    // Between two attempts to open the listener.
    int ListenRetryMs = 1000;
    // After the attempts have failed: the listener keeps trying this often.
    int ListenLaterMs = 30000;
    // STARTTLS: for the server's next reply in the relay's own preamble (a
    // server that says nothing most likely waits for TLS from the first
    // byte), at most GreetingMs.
    int PreambleMs = 10000;
};

// Where a connection stands. Changed only by TRelay::SetState, which also
// arms the connection's one deadline for the new state.
enum class TConnectionState : std::uint8_t {
    Connecting,       // look-up and TCP connect under way
    Preamble,         // STARTTLS: the relay's own plain-text exchange with the server
    Securing,         // the TLS handshake is under way
    AwaitingGreeting, // connected (and secured); nothing of the client's goes before the greeting
    Ready,            // the gateway may be written to
    Blocked,          // a send was refused or cut short; the write event resumes
    Ending,           // the gateway is closed; the client gets what it is owed, then the end
};

const char* StateName(TConnectionState State);

// The record of one client connection: its two sockets, its dialogue, its
// state and its one deadline. It lives from HookClientConnect to the end of
// the connection and is reached through the user-data pointer of both
// socket objects.
class TConnection : public QObject {
public:
    TConnection(const TLiveSettings& Live, TLogFn Log) : Dialogue(Live, std::move(Log))
    {
        Deadline.setSingleShot(true);
    }

    TCustomWinSocket* Client = nullptr;
    // The connection to the SMTP server serving this client. Its Qt parent
    // is the listener, so it is also freed with the listener at exit.
    TClientSocket* Gateway = nullptr;
    TSmtpDialogue Dialogue;
    // A record made outside HookClientConnect (a test's) starts Ready.
    TConnectionState State = TConnectionState::Ready;
    // How the gateway is protected, taken when the client connects.
    TSmtpSecurity Security = TSmtpSecurity::None;
    // Read events not yet served: the data waits in the kernel until the
    // dialogue can take it.
    bool ClientReadable = false;
    bool ServerReadable = false;
    // A send to the client was refused: the next goes after its write event.
    bool ClientBlocked = false;
    // The gateway's sending side has been shut after the client's.
    bool GatewayShutDown = false;
    // The client's sending side has been shut: everything owed has gone.
    bool ClientShutDown = false;
    // The connection is being serviced: an end found now waits for the loop.
    int Busy = 0;
    // The end was asked for; the deadline, at 0 ms, carries it out.
    bool EndDue = false;
    TEndReason EndReason = TEndReason::ClientGone;
    // A number for the trace of state changes.
    unsigned Number = 0;
    QTimer Deadline;
};

// The relay engine: the listener, one record and one gateway per client,
// and the shell that moves bytes between the sockets and each client's
// dialogue (TSmtpDialogue), which decides everything about the bytes. The
// main window owns it and gives it the live settings and its log; it knows
// nothing of windows.
//
// The shell does I/O only. Every event of a connection's sockets notes what
// happened and calls Service, which writes what the dialogue has for either
// side, reads either side into the dialogue where it has room, and repeats
// while anything moved. Every connection ends through Finish (the gateway
// is closed; the client is owed the server's last bytes and, where the end
// is not normal, a 421 of the relay's own) and then EndConnection, the one
// place a record is freed, always from the loop.
class TRelay {
public:
    TRelay(TLiveSettings& Live, TLogFn Log, QObject* Owner = nullptr);
    ~TRelay();
    TRelay(const TRelay&) = delete;
    TRelay& operator=(const TRelay&) = delete;

    // The listener.
    TServerSocket Hook;
    // The server's port for clients that connect from now on: 0 (the
    // default) takes the live setting FSMTPPort; tests point it at a port
    // of their own.
    int GatewayPort = 0;
    TRelayTimeouts Timeouts;
    // Told the length of every pause the relay takes (between listener
    // attempts). The pause itself runs on a timer, so the window and the
    // other connections carry on meanwhile.
    std::function<void(int Milliseconds)> Wait;
    // Called when the listener opens on a later attempt, after
    // ActivateListener has returned.
    std::function<void()> OnListening;
    // Told every change of a connection's state, and why a connection
    // ended; for tracing (the log shows only what the user needs).
    TLogFn Trace;
    // Descriptors kept for the program's own work (platform/descriptors.h):
    // clients are served only as far as the descriptor limit leaves room
    // beside it.
    long DescriptorReserve = ::DescriptorReserve;
    // How many clients can be served at once now.
    int ClientCapacity() const;

    // Makes Hook active: one attempt now and, while it fails, up to 19 more
    // ListenRetryMs apart on a timer, so this may return before the
    // listener is open. After the 20th failure logs "Can't open server
    // socket" and a line that says why, and from then on tries again every
    // ListenLaterMs, without a word until it listens. Does nothing while
    // Hook is active or the attempts are still running.
    void ActivateListener();
    static constexpr int ListenAttempts = 20;
    bool ListenerPending() const { return FListenRetrying; }

    // Makes Port the listener's port. A listener that is open (or still
    // being attempted) closes its listening sockets and opens again on Port
    // through ActivateListener; the clients it accepted before stay
    // connected and finish normally. A closed listener only takes the port
    // for its next opening. Returns true: the relay can always move it.
    bool MoveListener(int Port);

    // Stops the relay for the program's end: stops listening, ends at once
    // every connection that is not waiting for the server's answer (one in
    // the middle of a message's text is not: its end is not sent on), gives
    // the others StopGraceMs to receive it, and calls Done (from the loop)
    // once no connection is left.
    void Stop(std::function<void()> Done);
    bool Stopping() const { return FStopping; }

    // Listener events.
    void HookListen(QObject* Sender, TCustomWinSocket* Socket);
    void HookAccept(QObject* Sender, TCustomWinSocket* Socket);
    void HookGetSocket(QObject* Sender, int Socket, TServerClientWinSocket*& ClientSocket);
    void HookClientConnect(QObject* Sender, TCustomWinSocket* Socket);
    void HookClientDisconnect(QObject* Sender, TCustomWinSocket* Socket);
    void HookClientRead(QObject* Sender, TCustomWinSocket* Socket);
    void HookClientWrite(QObject* Sender, TCustomWinSocket* Socket);
    void HookClientError(QObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);

    // Gateway events.
    void GatewayConnect(QObject* Sender, TCustomWinSocket* Socket);
    void GatewayDisconnect(QObject* Sender, TCustomWinSocket* Socket);
    void GatewayError(QObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
    void GatewayRead(QObject* Sender, TCustomWinSocket* Socket);
    void GatewayWrite(QObject* Sender, TCustomWinSocket* Socket);
    void GatewaySecured(QObject* Sender, TCustomWinSocket* Socket);

    // Sends a line of the relay's own to the client (Line without its CR
    // LF), after whatever the server has sent so far. Returns false when
    // the record's room for such lines is full.
    bool SendOwnReply(TCustomWinSocket* Client, std::string_view Line);

    // Sends the bytes the dialogue has released to the gateway while it is
    // Ready; returns whether all of them went.
    bool FlushToGateway(QObject* Sender, TCustomWinSocket* Socket);

    // Makes the record of a client connection served by Gateway (whose
    // Qt parent should be Hook), as HookClientConnect does, in state Ready,
    // without connecting anything: for tests that script both sockets.
    TConnection* AttachConnection(TCustomWinSocket* Client, TClientSocket* Gateway);

    // The record of a client socket object or of a gateway's socket
    // object; null where there is none (any more).
    static TConnection* DataOf(TCustomWinSocket* Socket);

private:
    void TryListen();
    void Service(TConnection& D);
    bool WriteToServer(TConnection& D);
    bool WriteToClient(TConnection& D);
    bool ReadClient(TConnection& D);
    bool ReadServer(TConnection& D);
    bool DiscardClientData(TConnection& D);
    void AfterService(TConnection& D);
    void ConfigureGateway(TConnection& D);
    void StartSecuring(TConnection& D);
    std::string EhloName(const TConnection& D) const;
    void SetState(TConnection& D, TConnectionState State);
    void ArmDeadline(TConnection& D, int Milliseconds);
    void CancelDeadline(TConnection& D);
    void RequestEnd(TConnection& D, TEndReason Reason);
    void DeadlineExpired(TConnection& D);
    void Finish(TConnection& D, TEndReason Reason, const std::string& Cause = {});
    void EndConnection(TConnection& D, TEndReason Reason);
    void FreeConnection(TConnection& D);
    void CheckStopped();
    std::string ServerName(const TConnection& D) const;

    void TryListenLater();
    int PreambleMs() const { return std::min(Timeouts.PreambleMs, Timeouts.GreetingMs); }

    TLiveSettings& FLive;
    TLogFn LogMessage;
    // Tries the listener again, every ListenLaterMs, once the attempts of
    // ActivateListener have failed.
    QTimer FListenLater;
    int FListenFailures = 0;
    bool FListenRetrying = false;
    bool FStopping = false;
    unsigned FConnectionNumber = 0;
    // Clients are being turned away for want of descriptors (logged once).
    bool FTurningAway = false;
    std::function<void()> FStopDone;
};

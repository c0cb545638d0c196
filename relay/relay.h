#pragma once

#include "platform/sockets.h"
#include "relay/connection_data.h"
#include "relay/live_settings.h"
#include "relay/log.h"

#include <functional>
#include <string>

// The cell a gateway's user-data pointer holds: the way back from a gateway
// event to the client it serves.
struct TClientLink {
    TCustomWinSocket* Client;
};

// Why a client connection ends. Each reason says what the client is owed.
enum class TEndReason {
    ClientGone,    // reset or closed for good: nothing can reach the client
    ServerGone,    // the server closed or reset the gateway
    ConnectFailed, // the server could not be connected to
    LookupFailed,  // the server's name does not resolve
    TimedOut,      // the connect, the handshake, the greeting or the delivery took too long
    TlsFailed,     // the TLS handshake, the certificate's check or the STARTTLS preamble failed
    Stopping,      // the program is ending
};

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
    // Between two attempts to open the listener.
    int ListenRetryMs = 1000;
    // After a send to the server that took only part of the data.
    int ShortWritePauseMs = 100;
};

// The relay engine: the listener, one record and one gateway per client,
// and the data paths both ways. The main window owns it and gives it the
// live settings and its log; it knows nothing of windows.
//
// The shape of a connection:
// - Two pumps, one per direction. PumpClientToServer reads the client into
//   the record, filters and sends on; PumpServerToClient hands the server's
//   bytes and then the relay's own replies to the client. The event
//   handlers only note what happened and call a pump; they never call each
//   other.
// - The gateway's state lives in TConnectionData::GatewayState and changes
//   only in SetGatewayState. Connecting -> AwaitingGreeting -> Ready in
//   plain text; with TLS from the first byte Connecting -> Securing (the
//   handshake) -> AwaitingGreeting; with STARTTLS Connecting -> Preamble
//   (the relay's own plain-text EHLO and STARTTLS) -> Securing ->
//   AwaitingGreeting, the greeting then coming from the one the preamble
//   kept. Until Ready nothing of the client's is sent: its bytes wait in
//   Buffer and the kernel.
// - Every connection ends through Finish (which decides what the client is
//   still owed: the server's last bytes, a "421" of the relay's own, the
//   end-of-file) and then EndConnection, which logs and frees the record,
//   the link cell and the gateway.
// - Tear-down happens only from the event loop: a handler that finds the
//   end (inside a send or receive of some socket, possibly another one's)
//   marks the record and schedules EndConnection with a zero-time timer, so
//   that no socket object is freed while a call of its own is on the stack.
//   HookClientDisconnect is itself called from the loop and frees at once.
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
    // attempts, after a short send). The pause itself runs on a timer, so
    // the window and the other connections carry on meanwhile.
    std::function<void(int Milliseconds)> Wait;
    // Called when the listener opens on a later attempt, after
    // ActivateListener has returned.
    std::function<void()> OnListening;

    // Makes Hook active: one attempt now and, while it fails, up to 19 more
    // ListenRetryMs apart on a timer, so this may return before the
    // listener is open. After the 20th failure logs "Can't open server
    // socket" and a line that says why. Does nothing while Hook is active
    // or the attempts are still running.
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
    // every connection that is not waiting for the server's answer, gives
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
    // LF), after whatever the server has sent so far; see QueueOwnReply.
    // Returns false when the record's reply room is full.
    bool SendOwnReply(TCustomWinSocket* Client, std::string_view Line);

    // Sends the released bytes of the client's record to its gateway while
    // the gateway is Ready; returns whether all of them went.
    bool FlushToGateway(QObject* Sender, TCustomWinSocket* Socket);

    // The record of a client socket object, and the client a gateway's
    // socket object serves; null where there is none (any more).
    static TConnectionData* DataOf(TCustomWinSocket* ClientSocket);
    static TCustomWinSocket* ClientOf(TCustomWinSocket* GatewaySocket);

private:
    using TGatewayState = TConnectionData::TGatewayState;

    void TryListen();
    void PumpClientToServer(TCustomWinSocket* Client, bool Rescan = false);
    void PumpServerToClient(TCustomWinSocket* Client);
    bool ScanClient(TConnectionData& D, TCustomWinSocket* Client);
    int TakeOwnRepliesForClient(TConnectionData& D);
    bool DeliverToClient(TConnectionData& D, TCustomWinSocket* Client);
    void ReadServer(TConnectionData& D, TCustomWinSocket* Client);
    int ReceiveFromServer(TConnectionData& D, TCustomWinSocket* Client, char* Into, int Room);
    void ConfigureGateway(TConnectionData& D);
    void StartSecuring(TCustomWinSocket* Client, TConnectionData& D);
    void ReadPreamble(TConnectionData& D, TCustomWinSocket* Client);
    bool FlushPreamble(TConnectionData& D, TCustomWinSocket* Client);
    std::string EhloName(const TConnectionData& D) const;
    void PassServerBytes(TConnectionData& D, TCustomWinSocket* Client, const char* Bytes, int Length);
    void DiscardClientData(TConnectionData& D, TCustomWinSocket* Client);
    void SetGatewayState(TCustomWinSocket* Client, TConnectionData& D, TGatewayState State);
    void ArmDeadline(TCustomWinSocket* Client, TConnectionData& D, int Milliseconds);
    void CancelDeadline(TConnectionData& D) { ++D.DeadlineGeneration; }
    void DeadlineExpired(TCustomWinSocket* Client);
    void Finish(TCustomWinSocket* Client, TEndReason Reason, const std::string& Cause = {});
    void ScheduleEnd(TCustomWinSocket* Client);
    void EndConnection(TCustomWinSocket* Client);
    void FreeConnection(TCustomWinSocket* ClientSocket);
    void CheckStopped();
    std::string ServerName(const TConnectionData& D) const;

    TLiveSettings& FLive;
    TLogFn LogMessage;
    int FListenFailures = 0;
    bool FListenRetrying = false;
    bool FStopping = false;
    std::function<void()> FStopDone;
};

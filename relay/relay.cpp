#include "relay/relay.h"

#include "platform/descriptors.h"
#include "platform/errors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Reads of client data discarded per event once a connection is ending.
constexpr int MaxDiscardReads = 16;
// Rounds of one service call: enough to move a few large blocks each way,
// few enough that one busy connection leaves the loop to the others.
constexpr int ServiceRounds = 16;
// The most taken from the server in one receive: replies are short.
constexpr int ServerChunk = 16 * 1024;

// Text from outside (a host name from the settings) made fit for one reply
// line: no control bytes, bounded length.
std::string OneLine(const std::string& Text, std::size_t Limit = 200)
{
    std::string line = Text.substr(0, Limit);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return line;
}

std::string Seconds(int Milliseconds)
{
    const int seconds = Milliseconds / 1000;
    return seconds > 0 ? std::to_string(seconds) + " s" : std::to_string(Milliseconds) + " ms";
}

// Why the listener could not be opened, in words a person can act on.
std::string ListenFailureText(int Code, int Port)
{
    const std::string port = std::to_string(Port);
    if (Code == EADDRINUSE)
        return "Port " + port + " is in use by another program: close that program, or set another port.";
    if (Code == EACCES)
        return "This program has no right to listen on port " + port +
               ": ports below 1024 need privilege. See \"Port 25\" in the README "
               "(sudo setcap cap_net_bind_service=+ep on the program file).";
    if (Code != 0)
        return "Listening on port " + port + " failed: " + std::strerror(Code) + ".";
    return "Listening on port " + port + " failed.";
}

// A TLS or STARTTLS failure text says "server ..." where it means the
// server: the client's reply and the user's message name it instead.
std::string NamingServer(const std::string& Text, const std::string& Host)
{
    static constexpr std::string_view Server = "server ";
    if (Text.compare(0, Server.size(), Server) == 0)
        return Host + " " + Text.substr(Server.size());
    return Text;
}

const char* EndReasonName(TEndReason Reason)
{
    switch (Reason) {
    case TEndReason::ClientGone:
        return "client gone";
    case TEndReason::ServerGone:
        return "server gone";
    case TEndReason::ConnectFailed:
        return "connect failed";
    case TEndReason::LookupFailed:
        return "look-up failed";
    case TEndReason::TimedOut:
        return "timed out";
    case TEndReason::TlsFailed:
        return "TLS failed";
    case TEndReason::Stopping:
        return "stopping";
    case TEndReason::Refused:
        return "refused";
    }
    return "?";
}

// Whether a security setting is one of the modes the relay knows (not
// Invalid, nor a number that is none): anything else relays nothing.
bool KnownSecurity(TSmtpSecurity Security)
{
    return Security == TSmtpSecurity::None || Security == TSmtpSecurity::StartTls || Security == TSmtpSecurity::Tls;
}

// Marks a connection as being serviced while the guard lives: an end found
// meanwhile (inside a send or receive) waits for the loop.
class TBusy {
public:
    explicit TBusy(TConnection& D) : FD(D) { ++FD.Busy; }
    ~TBusy() { --FD.Busy; }
    TBusy(const TBusy&) = delete;
    TBusy& operator=(const TBusy&) = delete;

private:
    TConnection& FD;
};

} // namespace

const char* StateName(TConnectionState State)
{
    switch (State) {
    case TConnectionState::Connecting:
        return "Connecting";
    case TConnectionState::Preamble:
        return "Preamble";
    case TConnectionState::Securing:
        return "Securing";
    case TConnectionState::AwaitingGreeting:
        return "AwaitingGreeting";
    case TConnectionState::Ready:
        return "Ready";
    case TConnectionState::Blocked:
        return "Blocked";
    case TConnectionState::Ending:
        return "Ending";
    }
    return "?";
}

TRelay::TRelay(TLiveSettings& Live, TLogFn Log, QObject* Owner)
    : Hook(Owner), FLive(Live), LogMessage(std::move(Log))
{
    Hook.HalfClose = true;
    Hook.OnListen = [this](QObject* S, TCustomWinSocket* C) { HookListen(S, C); };
    Hook.OnAccept = [this](QObject* S, TCustomWinSocket* C) { HookAccept(S, C); };
    Hook.OnGetSocket = [this](QObject* S, int F, TServerClientWinSocket*& C) { HookGetSocket(S, F, C); };
    Hook.OnClientConnect = [this](QObject* S, TCustomWinSocket* C) { HookClientConnect(S, C); };
    Hook.OnClientDisconnect = [this](QObject* S, TCustomWinSocket* C) { HookClientDisconnect(S, C); };
    Hook.OnClientRead = [this](QObject* S, TCustomWinSocket* C) { HookClientRead(S, C); };
    Hook.OnClientWrite = [this](QObject* S, TCustomWinSocket* C) { HookClientWrite(S, C); };
    Hook.OnClientError = [this](QObject* S, TCustomWinSocket* C, TErrorEvent E, int& Code) {
        HookClientError(S, C, E, Code);
    };
    FListenLater.setSingleShot(true);
    QObject::connect(&FListenLater, &QTimer::timeout, &Hook, [this] { Guarded([this] { TryListenLater(); }); });
}

TRelay::~TRelay()
{
    // The listener drops its remaining clients without a disconnect event;
    // their records and gateways are freed here first.
    for (int i = 0; i < Hook.ActiveConnections(); ++i) {
        if (TConnection* data = DataOf(Hook.Connections(i))) {
            FreeConnection(*data);
            delete data;
        }
    }
}

TConnection* TRelay::DataOf(TCustomWinSocket* Socket)
{
    return Socket ? static_cast<TConnection*>(Socket->Data) : nullptr;
}

std::string TRelay::ServerName(const TConnection& D) const
{
    if (!D.Gateway)
        return "(none)";
    return OneLine(D.Gateway->Host.empty() ? std::string("(no host set)") : D.Gateway->Host) + " port " +
           std::to_string(D.Gateway->Port);
}

// ---------------------------------------------------------------------------
// Listener

void TRelay::ActivateListener()
{
    if (Hook.Active() || FListenRetrying || FStopping)
        return;
    FListenLater.stop();
    FListenFailures = 0;
    TryListen();
}

void TRelay::TryListen()
{
    FListenRetrying = false;
    if (Hook.Active() || FStopping)
        return;
    int code = 0;
    try {
        Hook.SetActive(true);
    } catch (const ESocketError& e) {
        code = e.Code();
    } catch (const std::exception&) {
        // The single reasons are not shown: a port in use is the usual
        // one, and it may clear up between attempts.
    }
    if (Hook.Active()) {
        if (FListenFailures > 0 && OnListening)
            OnListening();
        return;
    }
    if (++FListenFailures >= ListenAttempts) {
        LogMessage("Can't open server socket");
        LogMessage(ListenFailureText(code, Hook.Port));
        FListenLater.start(Timeouts.ListenLaterMs);
        return;
    }
    FListenRetrying = true;
    if (Wait)
        Wait(Timeouts.ListenRetryMs);
    QTimer::singleShot(Timeouts.ListenRetryMs, &Hook, [this] { Guarded([this] { TryListen(); }); });
}

// The port was not to be had: another try, without a word unless it works.
void TRelay::TryListenLater()
{
    if (Hook.Active() || FListenRetrying || FStopping)
        return;
    try {
        Hook.SetActive(true);
    } catch (const std::exception&) {
    }
    if (!Hook.Active()) {
        FListenLater.start(Timeouts.ListenLaterMs);
        return;
    }
    LogMessage("Listening on port " + std::to_string(Hook.BoundPort()) + " now: the port has come free.");
    if (OnListening)
        OnListening();
}

void TRelay::HookListen(QObject*, TCustomWinSocket*)
{
    LogMessage("HookListen");
}

void TRelay::HookAccept(QObject*, TCustomWinSocket* Socket)
{
    if (!Socket)
        LogMessage("*WinSocket is NULL");
}

void TRelay::HookGetSocket(QObject*, int, TServerClientWinSocket*&)
{
    // The default socket object suits.
}

bool TRelay::MoveListener(int Port)
{
    // Only the listening sockets close: closing the whole listener would
    // drop the accepted clients without a disconnect event, and with them
    // their records and gateways.
    const bool wasListening = Hook.Active() || FListenRetrying || FListenLater.isActive();
    FListenLater.stop();
    Hook.StopListening();
    Hook.Port = Port;
    if (!wasListening || FStopping)
        return true;
    if (FListenRetrying) {
        // The attempt already waiting on its timer takes the new port, and
        // the new port gets attempts of its own.
        FListenFailures = 0;
        return true;
    }
    ActivateListener();
    return true;
}

// ---------------------------------------------------------------------------
// Setting up a connection

TConnection* TRelay::AttachConnection(TCustomWinSocket* Client, TClientSocket* Gateway)
{
    auto* data = new TConnection(FLive, LogMessage);
    data->Number = ++FConnectionNumber;
    data->Client = Client;
    data->Gateway = Gateway;
    Client->Data = data;
    Gateway->Socket()->Data = data;
    QObject::connect(&data->Deadline, &QTimer::timeout, &Hook, [this, data] {
        Guarded([&] { DeadlineExpired(*data); });
    });
    Gateway->OnError = [this](QObject* S, TCustomWinSocket* G, TErrorEvent E, int& Code) {
        GatewayError(S, G, E, Code);
    };
    Gateway->OnRead = [this](QObject* S, TCustomWinSocket* G) { GatewayRead(S, G); };
    Gateway->OnWrite = [this](QObject* S, TCustomWinSocket* G) { GatewayWrite(S, G); };
    Gateway->OnConnect = [this](QObject* S, TCustomWinSocket* G) { GatewayConnect(S, G); };
    Gateway->OnDisconnect = [this](QObject* S, TCustomWinSocket* G) { GatewayDisconnect(S, G); };
    Gateway->OnSecured = [this](QObject* S, TCustomWinSocket* G) { GatewaySecured(S, G); };
    return data;
}

int TRelay::ClientCapacity() const
{
    // The limit in force now: the program raises it at start, a test may
    // lower it.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const long soft = limit.rlim_cur == RLIM_INFINITY
                          ? DescriptorLimitCeiling
                          : static_cast<long>(std::min<rlim_t>(limit.rlim_cur, DescriptorLimitCeiling));
    return static_cast<int>(::ClientCapacity(soft, DescriptorReserve));
}

void TRelay::HookClientConnect(QObject*, TCustomWinSocket* Socket)
{
    LogMessage("HookClientConnect");
    // The new client is counted already.
    const bool tooMany = Hook.ActiveConnections() > ClientCapacity();
    if (!tooMany)
        FTurningAway = false;
    auto* gateway = new TClientSocket(&Hook);
    // The server's settings are taken now: a later change of them serves
    // later clients.
    gateway->Host = FLive.FSMTPHost;
    gateway->Port = GatewayPort > 0 ? GatewayPort : FLive.FSMTPPort;
    gateway->HalfClose = true;
    TConnection& d = *AttachConnection(Socket, gateway);
    d.Security = FLive.FSMTPSecurity;
    ConfigureGateway(d);
    SetState(d, TConnectionState::Connecting);
    if (FStopping) {
        Finish(d, TEndReason::Stopping);
        return;
    }
    if (tooMany) {
        // Beyond what the descriptors allow the program would fail in its
        // own work (a look-up's thread, the settings save): the client is
        // told to come back, and no server is connected for it.
        if (!FTurningAway)
            LogMessage("Too many connections: clients beyond " + std::to_string(ClientCapacity()) +
                       " are turned away until some close.");
        FTurningAway = true;
        // A client turned away holds its descriptor until it has had its
        // line and closed (or LingerMs): the next ones wait in the listen
        // queue and are taken one at a time, as connections end or every
        // AcceptRetryMs, so that a flood of them cannot use up the
        // descriptors the program's own threads need.
        Hook.PauseAccepting();
        d.Dialogue.QueueOwnLine("421 4.3.2 too many connections, try again later");
        Finish(d, TEndReason::Refused);
        return;
    }
    if (!KnownSecurity(d.Security)) {
        // The security setting did not read: nothing goes to any server,
        // not even in plain text, until it is fixed.
        LogMessage("Not relaying: the security setting is not understood. Fix SMTPSecurity in Settings.");
        d.Dialogue.QueueOwnLine("421 4.7.0 the security setting is not understood: fix SMTPSecurity in Settings");
        Finish(d, TEndReason::Refused);
        return;
    }
    // Returns at once; the connect completes in the loop, and its failures
    // come through GatewayError from there.
    try {
        gateway->SetActive(true);
    } catch (const std::exception& e) {
        Finish(d, TEndReason::ConnectFailed, e.what());
    }
}

// The certificate is checked against the system's trust store plus the
// trust file, and against the host the user set (a name or an address
// literal). The handshake is started by the relay itself once TCP is up (or
// once the STARTTLS preamble is done), rather than by the socket on its
// own, so that both modes share one state, Securing, with its own time-out;
// TLS from the first byte it is all the same, since nothing is sent before.
void TRelay::ConfigureGateway(TConnection& D)
{
    TClientSocket& gateway = *D.Gateway;
    gateway.TlsFromStart = false;
    if (D.Security == TSmtpSecurity::None)
        return;
    gateway.TlsCaFile = FLive.FSMTPCAFile;
    gateway.TlsHostName = gateway.Host;
}

void TRelay::HookClientDisconnect(QObject*, TCustomWinSocket* Socket)
{
    // The client is gone for good (reset, or a failed send): nothing more
    // can reach it.
    if (TConnection* data = DataOf(Socket))
        EndConnection(*data, TEndReason::ClientGone);
}

void TRelay::HookClientError(QObject*, TCustomWinSocket*, TErrorEvent, int& ErrorCode)
{
    // A client that fails is a client that has gone away, which is not the
    // user's problem: nothing is shown, and the platform's disconnect event
    // ends the connection.
    ErrorCode = 0;
}

// ---------------------------------------------------------------------------
// State and deadline

// The state changes here only, with the deadline that belongs to the new
// state. Ending is final.
void TRelay::SetState(TConnection& D, TConnectionState State)
{
    const TConnectionState old = D.State;
    if (old == State || old == TConnectionState::Ending)
        return;
    D.State = State;
    if (Trace)
        Trace("Connection " + std::to_string(D.Number) + ": " + StateName(old) + " -> " + StateName(State));
    switch (State) {
    case TConnectionState::Connecting:
        ArmDeadline(D, Timeouts.ConnectMs);
        break;
    case TConnectionState::Preamble:
        ArmDeadline(D, PreambleMs());
        break;
    case TConnectionState::AwaitingGreeting:
        ArmDeadline(D, Timeouts.GreetingMs);
        break;
    case TConnectionState::Securing:
        ArmDeadline(D, Timeouts.HandshakeMs);
        break;
    case TConnectionState::Ready:
    case TConnectionState::Blocked:
        if (old != TConnectionState::Ready && old != TConnectionState::Blocked)
            CancelDeadline(D);
        break;
    case TConnectionState::Ending:
        if (D.Gateway)
            D.Gateway->SetActive(false);
        break;
    }
}

void TRelay::ArmDeadline(TConnection& D, int Milliseconds)
{
    // Once the end is asked for, the deadline carries it out.
    if (!D.EndDue)
        D.Deadline.start(Milliseconds);
}

void TRelay::CancelDeadline(TConnection& D)
{
    if (!D.EndDue)
        D.Deadline.stop();
}

// The end of a connection, asked for where a socket call of its own may be
// on the stack: the deadline, at 0 ms, carries it out from the loop.
void TRelay::RequestEnd(TConnection& D, TEndReason Reason)
{
    if (D.EndDue)
        return;
    D.EndReason = Reason;
    D.Deadline.start(0);
    D.EndDue = true;
}

void TRelay::DeadlineExpired(TConnection& D)
{
    if (D.EndDue) {
        EndConnection(D, D.EndReason);
        return;
    }
    switch (D.State) {
    case TConnectionState::Ending:
        // The client did not take what it was owed, or did not close after
        // it: close now.
        EndConnection(D, TEndReason::TimedOut);
        return;
    case TConnectionState::Connecting:
    case TConnectionState::Preamble:
    case TConnectionState::Securing:
    case TConnectionState::AwaitingGreeting:
        Finish(D, TEndReason::TimedOut);
        return;
    case TConnectionState::Ready:
    case TConnectionState::Blocked:
        break;
    }
    if (FStopping) {
        // The stop's grace for the server's answer is over.
        Finish(D, TEndReason::Stopping);
        return;
    }
    // The client has ended its side and the server neither answered nor
    // closed: the dialogue is over all the same.
    Finish(D, TEndReason::ServerGone);
}

// ---------------------------------------------------------------------------
// Ending a connection

// Begins the end of a connection: the gateway is closed, the failure (if it
// is one) is logged and shown once, the client is owed the server's last
// bytes and, where the server did not say goodbye, a 421 of the relay's
// own; the connection is closed once those are delivered.
void TRelay::Finish(TConnection& D, TEndReason Reason, const std::string& Cause)
{
    if (D.State == TConnectionState::Ending || D.EndDue)
        return;
    TSmtpDialogue& dialogue = D.Dialogue;
    D.EndReason = Reason;
    // A server that closes after the client ended its side, or after its
    // 221, ends the dialogue as it should.
    const bool normal =
        Reason == TEndReason::ClientGone || Reason == TEndReason::Refused ||
        (Reason == TEndReason::ServerGone && (dialogue.ClientFinished() || dialogue.ServerSaidGoodbye())) ||
        (Reason == TEndReason::Stopping && dialogue.ClientFinished());
    const std::string server = ServerName(D);
    const std::string host = D.Gateway ? OneLine(D.Gateway->Host) : std::string();
    const std::string cause = OneLine(Cause);
    std::string problem;
    std::string reply;
    switch (Reason) {
    case TEndReason::ClientGone:
        break;
    case TEndReason::ServerGone:
        problem = "The SMTP server " + server + (cause.empty() ? " closed the connection" : ": " + cause) +
                  ". Mail in progress was not sent.";
        reply = "421 4.4.0 " + host + (cause.empty() ? " closed the connection" : ": " + cause);
        break;
    case TEndReason::ConnectFailed:
        problem = "Could not connect to the SMTP server " + server + ": " + cause + ". The mail was not sent.";
        reply = "421 4.4.0 Cannot connect to " + host + ": " + cause;
        break;
    case TEndReason::LookupFailed:
        problem = "Could not find the SMTP server " + server + ": " + cause + ". The mail was not sent.";
        reply = "421 4.4.0 Cannot find " + host + ": " + cause;
        break;
    case TEndReason::TimedOut: {
        // What did not happen in time, for the user and for the client. A
        // handshake that never ends is a time-out like a connect that never
        // ends (4.4.2, worth a retry); a handshake that fails is 4.7.0.
        std::string told = " sent no greeting";
        std::string replied = " did not answer";
        int waited = Timeouts.GreetingMs;
        if (D.State == TConnectionState::Connecting) {
            told = replied = " could not be reached";
            waited = Timeouts.ConnectMs;
        } else if (D.State == TConnectionState::Securing) {
            told = replied = " did not complete the TLS handshake";
            waited = Timeouts.HandshakeMs;
        } else if (D.State == TConnectionState::Preamble) {
            told = replied = " did not complete the STARTTLS exchange";
            waited = PreambleMs();
        }
        // Silence from the first byte in STARTTLS mode: most likely a
        // server that waits for TLS from the first byte.
        const std::string hint = D.State == TConnectionState::Preamble && !dialogue.ServerSpoke()
                                     ? "; port 465 usually wants TLS from the first byte \u2014 choose TLS"
                                     : "";
        problem = "The SMTP server " + server + told + " within " + Seconds(waited) + hint +
                  ". The mail was not sent.";
        reply = "421 4.4.2 " + host + replied + " within " + Seconds(waited) + hint;
        break;
    }
    case TEndReason::TlsFailed: {
        const std::string what = NamingServer(cause, host);
        problem = "TLS with the SMTP server " + server + " failed: " + what + ". The mail was not sent.";
        reply = "421 4.7.0 " + what;
        break;
    }
    case TEndReason::Stopping:
        problem = "Connection to " + server + " closed: the program is stopping.";
        reply = "421 4.3.2 Relay to " + host + " is shutting down";
        break;
    case TEndReason::Refused:
        // The relay's own line is queued already; a server that is
        // connected hears a goodbye of the relay's, and nothing else.
        // The commands released before the refused line go first.
        if (D.State == TConnectionState::Ready)
            FlushToGateway(nullptr, D.Client);
        if (D.State == TConnectionState::Ready || D.State == TConnectionState::AwaitingGreeting)
            D.Gateway->Socket()->SendBuf("QUIT\r\n", 6);
        break;
    }
    if (!normal) {
        LogMessage(problem);
        // Stopping is the user's own doing; the rest is news to the user.
        if (Reason != TEndReason::Stopping)
            ShowError(problem);
        dialogue.QueueOwnLine(reply);
    }
    // Nothing more comes from the server: its last reply is complete or
    // will never be, so the relay's own line may follow it.
    dialogue.ServerEnded();
    SetState(D, TConnectionState::Ending);
    ArmDeadline(D, FStopping ? std::min(Timeouts.DeliverMs, Timeouts.StopGraceMs) : Timeouts.DeliverMs);
    if (D.Busy == 0)
        Service(D);
}

// The one place a connection ends: what the server can still take goes to
// it, the end is logged, the record and the gateway are freed and the
// client connection is closed. Called from the loop only (the deadline, the
// client's disconnect event); elsewhere RequestEnd asks for it.
void TRelay::EndConnection(TConnection& D, TEndReason Reason)
{
    if (D.Busy > 0) {
        RequestEnd(D, Reason);
        return;
    }
    // Only bytes whose fate is decided: held bytes (after a DATA without
    // its reply, an undecided address) are dropped with the record.
    if (D.State == TConnectionState::Ready)
        FlushToGateway(nullptr, D.Client);
    if (Trace)
        Trace("Connection " + std::to_string(D.Number) + " ended: " + EndReasonName(Reason));
    LogMessage("HookClientDisconnect");
    TCustomWinSocket* client = D.Client;
    FreeConnection(D);
    // The record goes once the loop has left its timer's signal.
    D.deleteLater();
    if (auto* accepted = dynamic_cast<TServerClientWinSocket*>(client))
        Hook.Disconnect(accepted);
    // The gateway's descriptor is free too.
    Hook.ResumeAccepting();
    CheckStopped();
}

void TRelay::FreeConnection(TConnection& D)
{
    D.Deadline.stop();
    if (D.Client)
        D.Client->Data = nullptr;
    if (TClientSocket* gateway = std::exchange(D.Gateway, nullptr)) {
        gateway->SetActive(false);
        gateway->Socket()->Data = nullptr;
        delete gateway;
    }
    // Bytes still held are dropped with the record.
    D.Dialogue.DropClientBound();
}

// ---------------------------------------------------------------------------
// Stopping

void TRelay::Stop(std::function<void()> Done)
{
    FStopping = true;
    FStopDone = std::move(Done);
    FListenRetrying = false;
    FListenLater.stop();
    Hook.StopListening();
    for (int i = 0; i < Hook.ActiveConnections(); ++i) {
        TConnection* data = DataOf(Hook.Connections(i));
        if (!data || data->State == TConnectionState::Ending)
            continue;
        // A client that sent a whole message should learn whether it was
        // taken, so that it does not send it twice: those waiting for the
        // server's answer get a little time, on their own deadline. A
        // message whose end has not gone yet is not sent on: were its end
        // to reach the server after the grace, the server would keep a
        // message its client was told had failed.
        const bool waiting = data->Dialogue.AwaitingAnswer() &&
                             data->Dialogue.ClientMode() != TClientMode::Message &&
                             (data->State == TConnectionState::Ready || data->State == TConnectionState::Blocked);
        if (waiting)
            ArmDeadline(*data, Timeouts.StopGraceMs);
        else
            Finish(*data, TEndReason::Stopping);
    }
    CheckStopped();
}

void TRelay::CheckStopped()
{
    if (!FStopping || !FStopDone)
        return;
    for (int i = 0; i < Hook.ActiveConnections(); ++i) {
        if (DataOf(Hook.Connections(i)))
            return;
    }
    auto done = std::exchange(FStopDone, nullptr);
    done();
}

// ---------------------------------------------------------------------------
// Gateway events

// TCP is up. Plain text: the greeting is awaited. TLS: the handshake
// starts. STARTTLS: the relay's own preamble reads the greeting first.
void TRelay::GatewayConnect(QObject*, TCustomWinSocket* Socket)
{
    TConnection* data = DataOf(Socket);
    if (!data)
        return;
    TConnection& D = *data;
    switch (D.Security) {
    case TSmtpSecurity::None:
        SetState(D, TConnectionState::AwaitingGreeting);
        break;
    case TSmtpSecurity::Tls:
        StartSecuring(D);
        break;
    case TSmtpSecurity::StartTls:
        D.Dialogue.BeginPreamble(EhloName(D));
        SetState(D, TConnectionState::Preamble);
        break;
    case TSmtpSecurity::Invalid:
        // Refused before the connect (HookClientConnect).
        Finish(D, TEndReason::Refused);
        return;
    }
    Service(D);
}

void TRelay::StartSecuring(TConnection& D)
{
    SetState(D, TConnectionState::Securing);
    try {
        // The first step runs from the loop; its outcome comes through
        // GatewaySecured or GatewayError(eeTls).
        D.Gateway->StartTls();
    } catch (const std::exception& e) {
        Finish(D, TEndReason::TlsFailed, e.what());
    }
}

// The handshake is done and the certificate checked. Implicit TLS: the
// greeting comes now, inside TLS. STARTTLS: the greeting the preamble kept
// goes to the client, and the client's EHLO that follows reaches the server
// inside TLS.
void TRelay::GatewaySecured(QObject*, TCustomWinSocket* Socket)
{
    TConnection* data = DataOf(Socket);
    if (!data || data->State == TConnectionState::Ending)
        return;
    LogMessage("TLS established with " + ServerName(*data));
    SetState(*data, TConnectionState::AwaitingGreeting);
    if (data->Dialogue.TlsWanted()) {
        data->Dialogue.TlsEstablished();
        // The kept greeting is the server's first reply.
        SetState(*data, TConnectionState::Ready);
    }
    Service(*data);
}

// The name the relay gives in its own EHLO: the address literal of its end
// of the connection, which is true whatever the machine's name.
std::string TRelay::EhloName(const TConnection& D) const
{
    auto* socket = D.Gateway ? dynamic_cast<TFdSocket*>(D.Gateway->Socket()) : nullptr;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (!socket || ::getsockname(socket->Descriptor(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return "localhost";
    char text[INET6_ADDRSTRLEN] = {};
    if (local.ss_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(local).sin_addr, text, sizeof text))
        return "[" + std::string(text) + "]";
    if (local.ss_family == AF_INET6 &&
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(local).sin6_addr, text, sizeof text))
        return "[IPv6:" + std::string(text) + "]";
    return "localhost";
}

void TRelay::GatewayDisconnect(QObject*, TCustomWinSocket* Socket)
{
    // A reset, or the close that follows a failed send or receive.
    if (TConnection* data = DataOf(Socket))
        Finish(*data, TEndReason::ServerGone, "the connection was reset");
}

void TRelay::GatewayError(QObject*, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode)
{
    // The relay tells the user itself, once, in words that name the server
    // and say what became of the mail; the platform raises nothing.
    const int code = ErrorCode;
    ErrorCode = 0;
    TConnection* data = DataOf(Socket);
    if (!data)
        return;
    switch (ErrorEvent) {
    case eeSend:
        // The platform closes the gateway; its disconnect ends the
        // connection, after the send has returned.
        return;
    case eeConnect:
        Finish(*data, TEndReason::ConnectFailed, std::strerror(code));
        return;
    case eeLookup:
        Finish(*data, TEndReason::LookupFailed, ::gai_strerror(code));
        return;
    case eeTls: {
        const std::string& text = data->Gateway->TlsError();
        Finish(*data, TEndReason::TlsFailed, text.empty() ? std::string(TlsFailureName(code)) : text);
        return;
    }
    default: {
        // A secured connection that fails says how in TLS's words.
        const std::string& text = data->Gateway->TlsError();
        Finish(*data, TEndReason::ServerGone, text.empty() ? std::string(std::strerror(code)) : text);
        return;
    }
    }
}

void TRelay::GatewayWrite(QObject*, TCustomWinSocket* Socket)
{
    TConnection* data = DataOf(Socket);
    if (!data)
        return;
    if (data->State == TConnectionState::Blocked)
        SetState(*data, TConnectionState::Ready);
    Service(*data);
}

void TRelay::GatewayRead(QObject*, TCustomWinSocket* Socket)
{
    TConnection* data = DataOf(Socket);
    if (!data)
        return;
    data->ServerReadable = true;
    Service(*data);
}

void TRelay::HookClientRead(QObject*, TCustomWinSocket* Socket)
{
    TConnection* data = DataOf(Socket);
    if (!data)
        return;
    // The read is served now if the dialogue can take data, or later when
    // it can; until then the data stays in the kernel.
    data->ClientReadable = true;
    Service(*data);
}

void TRelay::HookClientWrite(QObject*, TCustomWinSocket* Socket)
{
    if (TConnection* data = DataOf(Socket)) {
        data->ClientBlocked = false;
        Service(*data);
    }
}

bool TRelay::SendOwnReply(TCustomWinSocket* Client, std::string_view Line)
{
    TConnection* data = DataOf(Client);
    if (!data || !data->Dialogue.QueueOwnLine(Line))
        return false;
    Service(*data);
    return true;
}

// ---------------------------------------------------------------------------
// The shell's I/O

// Moves bytes while any move: what is owed to either side first, then
// reads into the dialogue where it has room. Each step does its own I/O
// only; the dialogue decides what the bytes are.
void TRelay::Service(TConnection& D)
{
    if (D.Busy > 0 || D.EndDue)
        return;
    {
        TBusy busy(D);
        for (int round = 0; round < ServiceRounds; ++round) {
            bool moved = WriteToServer(D);
            moved = WriteToClient(D) || moved;
            moved = ReadClient(D) || moved;
            moved = ReadServer(D) || moved;
            const TVerdict& verdict = D.Dialogue.Verdict();
            if (verdict.Ends && D.State != TConnectionState::Ending) {
                Finish(D, verdict.Reason, verdict.Cause);
                moved = true;
            }
            if (D.EndDue || !moved)
                break;
        }
        AfterService(D);
    }
}

bool TRelay::FlushToGateway(QObject*, TCustomWinSocket* Socket)
{
    TConnection* data = DataOf(Socket);
    if (!data || !data->Gateway || data->State != TConnectionState::Ready)
        return false;
    TConnection& D = *data;
    TCustomWinSocket* gateway = D.Gateway->Socket();
    // A send that took part only is told when the rest has to wait: one
    // that takes a TLS record at a time is no news.
    std::string shortWrite;
    for (std::string_view owed = D.Dialogue.ToServer(); !owed.empty(); owed = D.Dialogue.ToServer()) {
        const int asked = static_cast<int>(owed.size());
        const int accepted = gateway->SendBuf(owed.data(), asked);
        // Negative: the gateway cannot take data now (or the send failed).
        // Zero: it is not connected (any more). Either way the rest waits
        // for the gateway's write event, or for its end.
        if (accepted <= 0) {
            if (!shortWrite.empty())
                LogMessage(shortWrite);
            SetState(D, TConnectionState::Blocked);
            return false;
        }
        D.Dialogue.ServerTook(static_cast<std::size_t>(accepted));
        shortWrite.clear();
        if (accepted < asked)
            shortWrite = "Short write " + std::to_string(accepted) + "/" + std::to_string(asked);
    }
    return true;
}

bool TRelay::WriteToServer(TConnection& D)
{
    if (D.State == TConnectionState::Preamble) {
        // The preamble's own commands; a refused send comes back with the
        // write event.
        bool moved = false;
        for (std::string_view owed = D.Dialogue.ToServer(); !owed.empty(); owed = D.Dialogue.ToServer()) {
            const int accepted = D.Gateway->Socket()->SendBuf(owed.data(), static_cast<int>(owed.size()));
            if (accepted <= 0)
                break;
            D.Dialogue.ServerTook(static_cast<std::size_t>(accepted));
            // The answer to it has its own time.
            ArmDeadline(D, PreambleMs());
            moved = true;
        }
        return moved;
    }
    if (D.State != TConnectionState::Ready || D.Dialogue.ToServer().empty())
        return false;
    const std::size_t before = D.Dialogue.ToServer().size() + static_cast<std::size_t>(D.Dialogue.ClientCount());
    FlushToGateway(nullptr, D.Client);
    return D.Dialogue.ToServer().size() + static_cast<std::size_t>(D.Dialogue.ClientCount()) != before;
}

// Hands the client what it is owed. A client that is gone takes nothing
// more, and its bytes are dropped.
bool TRelay::WriteToClient(TConnection& D)
{
    bool moved = false;
    if (D.ClientBlocked)
        return false;
    for (std::string_view owed = D.Dialogue.ToClient(); !owed.empty(); owed = D.Dialogue.ToClient()) {
        const int accepted = D.Client->SendBuf(owed.data(), static_cast<int>(owed.size()));
        if (accepted == 0 || (accepted < 0 && !D.Client->Connected())) {
            D.Dialogue.DropClientBound();
            return true;
        }
        if (accepted < 0) {
            D.ClientBlocked = true;
            return moved;
        }
        D.Dialogue.ClientTook(static_cast<std::size_t>(accepted));
        moved = true;
    }
    return moved;
}

bool TRelay::ReadClient(TConnection& D)
{
    if (!D.ClientReadable)
        return false;
    if (D.State == TConnectionState::Ending)
        return DiscardClientData(D);
    // Nothing of the client's is taken before the gateway can take data:
    // early talkers wait in the kernel until the greeting has come.
    if (D.State != TConnectionState::Ready || D.Dialogue.ClientFinished())
        return false;
    const std::int32_t room = D.Dialogue.ClientRoom();
    if (room == 0)
        return false;
    const int received = D.Client->ReceiveBuf(D.Dialogue.ClientArea(), room);
    // After a receive the platform raises the read event again while data
    // is left; a receive that filled its room likely left some.
    D.ClientReadable = received > 0 && D.Client->LastReceiveFilled();
    if (received == 0) {
        D.Dialogue.ClientEnded();
        return true;
    }
    if (received < 0)
        return false;
    D.Dialogue.ClientReceived(received);
    return true;
}

// Once a connection ends nothing more goes to the server, but the client's
// data is still read and dropped: closing with unread data would reset the
// connection, and a reset can destroy the reply the client has yet to read.
bool TRelay::DiscardClientData(TConnection& D)
{
    char scrap[4096];
    D.ClientReadable = false;
    for (int i = 0; i < MaxDiscardReads && !D.Dialogue.ClientFinished(); ++i) {
        const int received = D.Client->ReceiveBuf(scrap, sizeof scrap);
        if (received == 0)
            D.Dialogue.ClientEnded();
        if (received <= 0)
            break;
    }
    return false;
}

bool TRelay::ReadServer(TConnection& D)
{
    if (!D.ServerReadable || !D.Gateway)
        return false;
    switch (D.State) {
    case TConnectionState::Connecting:
    case TConnectionState::Securing:
    case TConnectionState::Ending:
        return false;
    default:
        break;
    }
    // While the client has not taken the last bytes, the server's wait in
    // the kernel.
    const std::int32_t room = std::min(D.Dialogue.ServerRoom(), ServerChunk);
    if (room <= 0)
        return false;
    char chunk[ServerChunk];
    const int received = D.Gateway->Socket()->ReceiveBuf(chunk, room);
    D.ServerReadable = received > 0 && D.Gateway->Socket()->LastReceiveFilled();
    if (received == 0) {
        // End-of-file from the server: everything it sent has been read.
        D.Dialogue.ServerEnded();
        return true;
    }
    if (received < 0)
        return false;
    if (D.State == TConnectionState::AwaitingGreeting)
        SetState(D, TConnectionState::Ready);
    // The room is the dialogue's own figure, so all of it is taken.
    if (D.Dialogue.FeedServer(chunk, static_cast<std::size_t>(received)) != static_cast<std::size_t>(received))
        throw std::logic_error("SMTP dialogue: server bytes left over");
    if (D.Dialogue.TlsWanted() && D.State == TConnectionState::Preamble)
        StartSecuring(D);
    if (FStopping && !D.Dialogue.AwaitingAnswer() && D.State != TConnectionState::Ending) {
        // The answer the stop was waiting for has come.
        Finish(D, TEndReason::Stopping);
    }
    return true;
}

// After the moves: the half-closes that the dialogue's state calls for,
// and the pooled buffers of a connection that has fallen idle.
void TRelay::AfterService(TConnection& D)
{
    if (D.State == TConnectionState::Ready && D.Dialogue.ServerStreamDone() && !D.GatewayShutDown) {
        // The server sees the end after everything before it.
        D.GatewayShutDown = true;
        D.Gateway->Socket()->ShutdownWrite();
        ArmDeadline(D, Timeouts.AnswerAfterClientEndMs);
    }
    if (D.State == TConnectionState::Ending && D.Dialogue.ToClient().empty() && !D.ClientShutDown &&
        D.Dialogue.ClientBoundCount() == 0) {
        // Everything owed has gone: the client sees end-of-file after it.
        // The connection closes when the client closes its side too (or
        // LingerMs after, at the latest), so that no reset overtakes the
        // last reply.
        D.ClientShutDown = true;
        D.Client->ShutdownWrite();
        if (!D.Dialogue.ClientFinished()) {
            // A client that is still sending reads the last reply only
            // after its own last byte: it has longer when the program stops.
            ArmDeadline(D, FStopping ? std::max(Timeouts.LingerMs, Timeouts.StopDrainMs) : Timeouts.LingerMs);
            DiscardClientData(D);
        }
    }
    if (D.ClientShutDown && D.Dialogue.ClientFinished())
        RequestEnd(D, D.EndReason);
    D.Dialogue.ReleaseIdleBuffers();
}

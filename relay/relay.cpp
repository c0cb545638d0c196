#include "relay/relay.h"

#include "platform/errors.h"
#include "relay/command_scan.h"

#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Reads of client data discarded per event once a connection is ending.
constexpr int MaxDiscardReads = 16;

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

// Whether a reply line of the server's chunk begins "221" (the goodbye),
// keeping the state of a line split between chunks in D.
bool SaysGoodbye(TConnectionData& D, const char* Chunk, int Length, bool AtLineStart)
{
    static constexpr char Goodbye[] = "221";
    bool said = false;
    bool lineStart = AtLineStart;
    for (int i = 0; i < Length; ++i) {
        if (lineStart) {
            D.GoodbyeSeen = 0;
            D.GoodbyeMatches = true;
            lineStart = false;
        }
        if (D.GoodbyeSeen < 3) {
            D.GoodbyeMatches = D.GoodbyeMatches && Chunk[i] == Goodbye[D.GoodbyeSeen];
            if (++D.GoodbyeSeen == 3 && D.GoodbyeMatches)
                said = true;
        }
        if (Chunk[i] == '\n')
            lineStart = true;
    }
    return said;
}

} // namespace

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
}

TRelay::~TRelay()
{
    // The listener drops its remaining clients without a disconnect event;
    // their records and gateways are freed here first.
    for (int i = 0; i < Hook.ActiveConnections(); ++i)
        FreeConnection(Hook.Connections(i));
}

TConnectionData* TRelay::DataOf(TCustomWinSocket* ClientSocket)
{
    return ClientSocket ? static_cast<TConnectionData*>(ClientSocket->Data) : nullptr;
}

TCustomWinSocket* TRelay::ClientOf(TCustomWinSocket* GatewaySocket)
{
    auto* link = GatewaySocket ? static_cast<TClientLink*>(GatewaySocket->Data) : nullptr;
    return link ? link->Client : nullptr;
}

std::string TRelay::ServerName(const TConnectionData& D) const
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
        return;
    }
    FListenRetrying = true;
    if (Wait)
        Wait(Timeouts.ListenRetryMs);
    QTimer::singleShot(Timeouts.ListenRetryMs, &Hook, [this] { Guarded([this] { TryListen(); }); });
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
    const bool wasListening = Hook.Active() || FListenRetrying;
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
// Setting up and ending a connection

void TRelay::HookClientConnect(QObject*, TCustomWinSocket* Socket)
{
    LogMessage("HookClientConnect");
    auto* data = new TConnectionData;
    Socket->Data = data;

    auto* gateway = new TClientSocket(&Hook);
    data->Gateway = gateway;
    // The server's settings are taken now: a later change of them serves
    // later clients.
    gateway->Host = FLive.FSMTPHost;
    gateway->Port = GatewayPort > 0 ? GatewayPort : FLive.FSMTPPort;
    gateway->HalfClose = true;
    data->Security = FLive.FSMTPSecurity;
    ConfigureGateway(*data);
    gateway->OnError = [this](QObject* S, TCustomWinSocket* G, TErrorEvent E, int& Code) {
        GatewayError(S, G, E, Code);
    };
    gateway->OnRead = [this](QObject* S, TCustomWinSocket* G) { GatewayRead(S, G); };
    gateway->OnWrite = [this](QObject* S, TCustomWinSocket* G) { GatewayWrite(S, G); };
    gateway->OnConnect = [this](QObject* S, TCustomWinSocket* G) { GatewayConnect(S, G); };
    gateway->OnDisconnect = [this](QObject* S, TCustomWinSocket* G) { GatewayDisconnect(S, G); };
    gateway->OnSecured = [this](QObject* S, TCustomWinSocket* G) { GatewaySecured(S, G); };
    gateway->Socket()->Data = new TClientLink{Socket};

    SetGatewayState(Socket, *data, TGatewayState::Connecting);
    if (FStopping) {
        Finish(Socket, TEndReason::Stopping);
        return;
    }
    // Returns at once; the connect completes in the loop, and its failures
    // come through GatewayError from there.
    try {
        gateway->SetActive(true);
    } catch (const std::exception& e) {
        Finish(Socket, TEndReason::ConnectFailed, e.what());
    }
}

// The certificate is checked against the system's trust store plus the
// trust file, and against the host the user set (a name or an address
// literal). The handshake is started by the relay itself once TCP is up (or
// once the STARTTLS preamble is done), rather than by the socket on its
// own, so that both modes share one state, Securing, with its own time-out;
// TLS from the first byte it is all the same, since nothing is sent before.
void TRelay::ConfigureGateway(TConnectionData& D)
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
    // can reach it. Called from the loop, so the end comes at once.
    EndConnection(Socket);
}

void TRelay::HookClientError(QObject*, TCustomWinSocket*, TErrorEvent, int& ErrorCode)
{
    // A client that fails is a client that has gone away, which is not the
    // user's problem: nothing is shown, and the platform's disconnect event
    // ends the connection.
    ErrorCode = 0;
}

// The gateway's state changes here only, with the time-out that belongs to
// the new state. Gone is final.
void TRelay::SetGatewayState(TCustomWinSocket* Client, TConnectionData& D, TGatewayState State)
{
    const TGatewayState old = D.GatewayState;
    if (old == TGatewayState::Gone || old == State)
        return;
    D.GatewayState = State;
    switch (State) {
    case TGatewayState::Connecting:
        ArmDeadline(Client, D, Timeouts.ConnectMs);
        break;
    case TGatewayState::Preamble:
    case TGatewayState::AwaitingGreeting:
        ArmDeadline(Client, D, Timeouts.GreetingMs);
        break;
    case TGatewayState::Securing:
        ArmDeadline(Client, D, Timeouts.HandshakeMs);
        break;
    case TGatewayState::Ready:
    case TGatewayState::Blocked:
        if (old != TGatewayState::Ready && old != TGatewayState::Blocked)
            CancelDeadline(D);
        break;
    case TGatewayState::Gone:
        ++D.PauseGeneration;
        if (D.Gateway)
            D.Gateway->SetActive(false);
        break;
    }
}

void TRelay::ArmDeadline(TCustomWinSocket* Client, TConnectionData& D, int Milliseconds)
{
    const std::uint32_t generation = ++D.DeadlineGeneration;
    QTimer::singleShot(Milliseconds, Client, [this, Client, generation] {
        Guarded([&] {
            TConnectionData* data = DataOf(Client);
            if (data && data->DeadlineGeneration == generation)
                DeadlineExpired(Client);
        });
    });
}

void TRelay::DeadlineExpired(TCustomWinSocket* Client)
{
    TConnectionData& D = *DataOf(Client);
    if (D.Ending) {
        // The client did not take what it was owed, or did not close after
        // it: close now.
        ScheduleEnd(Client);
        return;
    }
    switch (D.GatewayState) {
    case TGatewayState::Connecting:
    case TGatewayState::Preamble:
    case TGatewayState::Securing:
    case TGatewayState::AwaitingGreeting:
        Finish(Client, TEndReason::TimedOut);
        return;
    default:
        break;
    }
    // The client has ended its side and the server neither answered nor
    // closed: the dialogue is over all the same.
    Finish(Client, TEndReason::ServerGone);
}

// Begins the end of a connection: the gateway is closed, the failure (if it
// is one) is logged and shown once, the client is owed the server's last
// bytes and, where the server did not say goodbye, a 421 of the relay's
// own; the connection is closed once those are delivered.
void TRelay::Finish(TCustomWinSocket* Client, TEndReason Reason, const std::string& Cause)
{
    TConnectionData* data = DataOf(Client);
    if (!data || data->Ending)
        return;
    TConnectionData& D = *data;
    D.Ending = true;
    D.ServerFinished = true;
    CancelDeadline(D);

    // A server that closes after the client ended its side, or after its
    // 221, ends the dialogue as it should.
    const bool normal = Reason == TEndReason::ClientGone ||
                        (Reason == TEndReason::ServerGone && (D.ClientFinished || D.ServerSaidGoodbye)) ||
                        (Reason == TEndReason::Stopping && D.ClientFinished);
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
        if (D.GatewayState == TGatewayState::Connecting) {
            told = replied = " could not be reached";
            waited = Timeouts.ConnectMs;
        } else if (D.GatewayState == TGatewayState::Securing) {
            told = replied = " did not complete the TLS handshake";
            waited = Timeouts.HandshakeMs;
        } else if (D.GatewayState == TGatewayState::Preamble) {
            told = replied = " did not complete the STARTTLS exchange";
        }
        problem = "The SMTP server " + server + told + " within " + Seconds(waited) + ". The mail was not sent.";
        reply = "421 4.4.2 " + host + replied + " within " + Seconds(waited);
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
        reply = "421 4.4.0 Relay to " + host + " is shutting down";
        break;
    }
    if (!normal) {
        LogMessage(problem);
        // Stopping is the user's own doing; the rest is news to the user.
        if (Reason != TEndReason::Stopping)
            ShowError(problem);
        QueueOwnReply(D, reply);
    }
    SetGatewayState(Client, D, TGatewayState::Gone);
    ArmDeadline(Client, D, FStopping ? std::min(Timeouts.DeliverMs, Timeouts.StopGraceMs) : Timeouts.DeliverMs);
    // The delivery runs from the loop: Finish may be called from inside a
    // send or receive of either socket.
    QTimer::singleShot(0, Client, [this, Client] { Guarded([&] { PumpServerToClient(Client); }); });
}

void TRelay::ScheduleEnd(TCustomWinSocket* Client)
{
    QTimer::singleShot(0, Client, [this, Client] { Guarded([&] { EndConnection(Client); }); });
}

// The one place a connection ends: what the server can still take goes to
// it, the end is logged, the record, link cell and gateway are freed and
// the client connection is closed.
void TRelay::EndConnection(TCustomWinSocket* Client)
{
    TConnectionData* data = DataOf(Client);
    if (!data)
        return;
    // Only bytes whose fate is decided: held bytes (after a DATA without
    // its reply, an undecided address) are dropped with the record.
    if (data->GatewayState == TGatewayState::Ready && data->SendLimit > 0)
        FlushToGateway(nullptr, Client);
    LogMessage("HookClientDisconnect");
    FreeConnection(Client);
    if (auto* accepted = dynamic_cast<TServerClientWinSocket*>(Client))
        Hook.Disconnect(accepted);
    // The gateway's descriptor is free too.
    Hook.ResumeAccepting();
    CheckStopped();
}

void TRelay::FreeConnection(TCustomWinSocket* ClientSocket)
{
    TConnectionData* data = DataOf(ClientSocket);
    if (!data)
        return;
    ClientSocket->Data = nullptr;
    TClientSocket* gateway = data->Gateway;
    if (gateway) {
        gateway->SetActive(false);
        delete static_cast<TClientLink*>(gateway->Socket()->Data);
        gateway->Socket()->Data = nullptr;
        delete gateway;
    }
    // Bytes still held are dropped with the record.
    delete data;
}

// ---------------------------------------------------------------------------
// Stopping

void TRelay::Stop(std::function<void()> Done)
{
    FStopping = true;
    FStopDone = std::move(Done);
    FListenRetrying = false;
    Hook.StopListening();
    for (int i = 0; i < Hook.ActiveConnections(); ++i) {
        TServerClientWinSocket* client = Hook.Connections(i);
        TConnectionData* data = DataOf(client);
        if (!data || data->Ending)
            continue;
        // A client that sent a whole message should learn whether it was
        // taken, so that it does not send it twice: those waiting for the
        // server's answer get a little time.
        const bool waiting = data->AwaitingAnswer && (data->GatewayState == TGatewayState::Ready ||
                                                       data->GatewayState == TGatewayState::Blocked);
        if (!waiting)
            Finish(client, TEndReason::Stopping);
    }
    QTimer::singleShot(Timeouts.StopGraceMs, &Hook, [this] {
        Guarded([this] {
            for (int i = 0; i < Hook.ActiveConnections(); ++i)
                Finish(Hook.Connections(i), TEndReason::Stopping);
        });
    });
    // The last resort: whatever is left after the grace and a delivery
    // time is closed without further ado.
    QTimer::singleShot(2 * Timeouts.StopGraceMs + Timeouts.LingerMs, &Hook, [this] {
        Guarded([this] {
            while (Hook.ActiveConnections() > 0) {
                TServerClientWinSocket* client = Hook.Connections(0);
                if (DataOf(client))
                    EndConnection(client);
                else
                    Hook.Disconnect(client);
            }
            CheckStopped();
        });
    });
    QTimer::singleShot(0, &Hook, [this] { Guarded([this] { CheckStopped(); }); });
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
    TCustomWinSocket* client = ClientOf(Socket);
    TConnectionData* data = DataOf(client);
    if (!data)
        return;
    TConnectionData& D = *data;
    switch (D.Security) {
    case TSmtpSecurity::None:
        SetGatewayState(client, D, TGatewayState::AwaitingGreeting);
        return;
    case TSmtpSecurity::Tls:
        StartSecuring(client, D);
        return;
    case TSmtpSecurity::StartTls:
        D.Preamble = std::make_unique<TStartTlsPreamble>(EhloName(D));
        SetGatewayState(client, D, TGatewayState::Preamble);
        return;
    }
}

void TRelay::StartSecuring(TCustomWinSocket* Client, TConnectionData& D)
{
    SetGatewayState(Client, D, TGatewayState::Securing);
    try {
        // The first step runs from the loop; its outcome comes through
        // GatewaySecured or GatewayError(eeTls).
        D.Gateway->StartTls();
    } catch (const std::exception& e) {
        Finish(Client, TEndReason::TlsFailed, e.what());
    }
}

// The handshake is done and the certificate checked. Implicit TLS: the
// greeting comes now, inside TLS. STARTTLS: the greeting the preamble kept
// goes to the client (through ReadServer, as if the server had just sent
// it), and the client's EHLO that follows reaches the server inside TLS.
void TRelay::GatewaySecured(QObject*, TCustomWinSocket* Socket)
{
    TCustomWinSocket* client = ClientOf(Socket);
    TConnectionData* data = DataOf(client);
    if (!data || data->Ending)
        return;
    LogMessage("TLS established with " + ServerName(*data));
    SetGatewayState(client, *data, TGatewayState::AwaitingGreeting);
    if (data->Preamble)
        PumpServerToClient(client);
}

// The name the relay gives in its own EHLO: the address literal of its end
// of the connection, which is true whatever the machine's name.
std::string TRelay::EhloName(const TConnectionData& D) const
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

// STARTTLS mode, before the handshake: the server's plain-text replies go
// to the preamble only, never to the client, and only the preamble's own
// commands go to the server.
void TRelay::ReadPreamble(TConnectionData& D, TCustomWinSocket* Client)
{
    TStartTlsPreamble& preamble = *D.Preamble;
    TCustomWinSocket* gateway = D.Gateway->Socket();
    char chunk[1024];
    // Bounded per event; the read event comes again while data is left.
    for (int i = 0; i < 64; ++i) {
        const int received = gateway->ReceiveBuf(chunk, sizeof chunk);
        if (received < 0)
            return;
        if (received == 0)
            preamble.Closed();
        const std::string command =
            received > 0 ? preamble.Received(chunk, static_cast<std::size_t>(received)) : std::string();
        if (preamble.Failed()) {
            Finish(Client, TEndReason::TlsFailed, preamble.FailureReason());
            return;
        }
        if (!command.empty()) {
            D.PreambleOut += command;
            // The answer to it has its own time.
            ArmDeadline(Client, D, Timeouts.GreetingMs);
            if (!FlushPreamble(D, Client))
                return;
        }
        if (preamble.ReadyForTls()) {
            StartSecuring(Client, D);
            return;
        }
    }
}

// Sends the preamble's pending command; false while some of it waits for
// the gateway's write event.
bool TRelay::FlushPreamble(TConnectionData& D, TCustomWinSocket*)
{
    TCustomWinSocket* gateway = D.Gateway->Socket();
    while (!D.PreambleOut.empty()) {
        const int accepted = gateway->SendBuf(D.PreambleOut.data(), static_cast<int>(D.PreambleOut.size()));
        if (accepted <= 0)
            return false;
        D.PreambleOut.erase(0, static_cast<std::size_t>(accepted));
    }
    return true;
}

void TRelay::GatewayDisconnect(QObject*, TCustomWinSocket* Socket)
{
    // A reset, or the close that follows a failed send or receive.
    TCustomWinSocket* client = ClientOf(Socket);
    if (DataOf(client))
        Finish(client, TEndReason::ServerGone, "the connection was reset");
}

void TRelay::GatewayError(QObject*, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode)
{
    // The relay tells the user itself, once, in words that name the server
    // and say what became of the mail; the platform raises nothing.
    const int code = ErrorCode;
    ErrorCode = 0;
    TCustomWinSocket* client = ClientOf(Socket);
    if (!DataOf(client))
        return;
    switch (ErrorEvent) {
    case eeSend:
        // The platform closes the gateway; its disconnect ends the
        // connection, after the send has returned.
        return;
    case eeConnect:
        Finish(client, TEndReason::ConnectFailed, std::strerror(code));
        return;
    case eeLookup:
        Finish(client, TEndReason::LookupFailed, ::gai_strerror(code));
        return;
    case eeTls: {
        const std::string& text = DataOf(client)->Gateway->TlsError();
        Finish(client, TEndReason::TlsFailed, text.empty() ? std::string(TlsFailureName(code)) : text);
        return;
    }
    default: {
        // A secured connection that fails says how in TLS's words.
        const std::string& text = DataOf(client)->Gateway->TlsError();
        Finish(client, TEndReason::ServerGone, text.empty() ? std::string(std::strerror(code)) : text);
        return;
    }
    }
}

void TRelay::GatewayWrite(QObject*, TCustomWinSocket* Socket)
{
    TCustomWinSocket* client = ClientOf(Socket);
    TConnectionData* data = DataOf(client);
    if (!data)
        return;
    if (data->GatewayState == TGatewayState::Preamble) {
        FlushPreamble(*data, client);
        return;
    }
    if (data->GatewayState == TGatewayState::Blocked)
        SetGatewayState(client, *data, TGatewayState::Ready);
    PumpClientToServer(client);
}

void TRelay::GatewayRead(QObject*, TCustomWinSocket* Socket)
{
    TCustomWinSocket* client = ClientOf(Socket);
    TConnectionData* data = DataOf(client);
    if (!data)
        return;
    if (data->GatewayState == TGatewayState::Preamble) {
        ReadPreamble(*data, client);
        return;
    }
    ReadServer(*data, client);
}

// ---------------------------------------------------------------------------
// Client to server

void TRelay::HookClientRead(QObject*, TCustomWinSocket* Socket)
{
    TConnectionData* data = DataOf(Socket);
    if (!data)
        return;
    // The read is served now if the gateway can take data, or later by the
    // pump when it can; until then the data stays in the kernel.
    data->ReadPending = true;
    PumpClientToServer(Socket);
}

bool TRelay::FlushToGateway(QObject*, TCustomWinSocket* Socket)
{
    TConnectionData* data = DataOf(Socket);
    if (!data || !data->Gateway)
        return false;
    TConnectionData& d = *data;
    if (d.GatewayState != TGatewayState::Ready)
        return d.SendLimit == 0;
    TCustomWinSocket* gateway = d.Gateway->Socket();
    while (d.SendLimit > 0) {
        const std::int32_t asked = d.SendLimit;
        // While the client's last read filled the buffer more is on its way:
        // the socket may then hold these bytes back for a fuller segment.
        const int accepted = gateway->SendBuf(d.Buffer, asked, Socket->LastReceiveFilled());
        // Negative: the gateway cannot take data now (or the send failed).
        // Zero: it is not connected (any more). Either way the rest waits
        // in Buffer for the gateway's write event, or for its end.
        if (accepted <= 0) {
            SetGatewayState(Socket, d, TGatewayState::Blocked);
            return false;
        }
        ConsumeSent(d, accepted);
        d.AwaitingAnswer = true;
        if (d.SendLimit > 0) {
            // The rest goes after a pause, on a timer: the window and the
            // other connections go on meanwhile.
            LogMessage("Short write " + std::to_string(accepted) + "/" + std::to_string(asked));
            if (Wait)
                Wait(Timeouts.ShortWritePauseMs);
            SetGatewayState(Socket, d, TGatewayState::Blocked);
            const std::uint32_t generation = ++d.PauseGeneration;
            QTimer::singleShot(Timeouts.ShortWritePauseMs, Socket, [this, Socket, generation] {
                Guarded([&] {
                    TConnectionData* after = DataOf(Socket);
                    if (!after || after->PauseGeneration != generation ||
                        after->GatewayState != TGatewayState::Blocked)
                        return;
                    SetGatewayState(Socket, *after, TGatewayState::Ready);
                    PumpClientToServer(Socket);
                });
            });
            return false;
        }
    }
    return true;
}

// Moves the client's data to the server as far as the gateway allows: first
// what Buffer already holds, then one further read if one is pending. Each
// read goes through the command scan, which decides what may go (see
// command_scan.h). At the client's end-of-file the rest goes and the
// gateway's sending side is shut, so that the server sees the end after
// everything before it. Rescan: the server's reply has changed what the
// bytes held in Buffer are (the reply to DATA, room among pending replies).
void TRelay::PumpClientToServer(TCustomWinSocket* Client, bool Rescan)
{
    TConnectionData* data = DataOf(Client);
    if (!data)
        return;
    TConnectionData& D = *data;
    if (D.Ending) {
        DiscardClientData(D, Client);
        return;
    }
    if (Rescan && !ScanClient(D, Client))
        return;
    // Each round either ends the pump or makes progress; a handful is
    // enough for a read, its end-of-file and the shut-down after it.
    for (int round = 0; round < 8; ++round) {
        if (D.GatewayState != TGatewayState::Ready)
            return;
        if (!FlushToGateway(nullptr, Client) || DataOf(Client) != &D || D.Ending)
            return;
        if (D.ClientFinished) {
            if (D.Count > 0) {
                // Nothing more will complete the bytes held: decide them,
                // except those that wait for the server's reply.
                if (EndClientData(D))
                    return;
                continue;
            }
            if (!D.GatewayShutDown) {
                D.GatewayShutDown = true;
                D.Gateway->Socket()->ShutdownWrite();
                ArmDeadline(Client, D, Timeouts.AnswerAfterClientEndMs);
            }
            return;
        }
        if (!D.ReadPending || ReceiveRoom(D) == 0)
            return;
        D.ReadPending = false;
        const int received = Client->ReceiveBuf(ReceiveArea(D), ReceiveRoom(D));
        if (received == 0) {
            D.ClientFinished = true;
            continue;
        }
        if (received < 0)
            return;
        CommitReceived(D, received);
        if (!ScanClient(D, Client))
            return;
    }
}

// Runs the command scan over the bytes of Buffer not looked at yet and puts
// the relay's own replies that became due into the client-bound buffer,
// after the server's bytes before them. Returns false when the connection
// has ended (a client stream that can no longer be followed).
bool TRelay::ScanClient(TConnectionData& D, TCustomWinSocket* Client)
{
    // Each round that goes on takes replies out of the bounded queue.
    for (;;) {
        const TClientScan scan = ScanClientData(D, FLive.FHideSender, LogMessage);
        const int taken = scan.OwnRepliesDue || scan.CloseClient ? TakeOwnRepliesForClient(D) : 0;
        if (scan.CloseClient) {
            LogMessage("The mail client sent BDAT without a readable size: connection closed.");
            Finish(Client, TEndReason::ClientGone);
            return false;
        }
        if (!scan.ScanAgain || taken == 0)
            break;
    }
    if (D.ReplyHeldCount > 0)
        DeliverToClient(D, Client);
    return DataOf(Client) == &D && !D.Ending;
}

// The own replies that are due, appended to the client-bound buffer as far
// as it has room; returns the bytes added.
int TRelay::TakeOwnRepliesForClient(TConnectionData& D)
{
    const int taken = TakeOwnReplies(D, ReplyArea(D), ReplyRoom(D));
    CommitReply(D, taken);
    return taken;
}

// Once a connection ends nothing more goes to the server, but the client's
// data is still read and dropped: closing with unread data would reset the
// connection, and a reset can destroy the reply the client has yet to read.
void TRelay::DiscardClientData(TConnectionData& D, TCustomWinSocket* Client)
{
    char scrap[4096];
    for (int i = 0; i < MaxDiscardReads && !D.ClientFinished; ++i) {
        const int received = Client->ReceiveBuf(scrap, sizeof scrap);
        if (received == 0)
            D.ClientFinished = true;
        if (received <= 0)
            break;
    }
    D.ReadPending = false;
    if (D.ClientFinished && D.ReplyHeldCount == 0 && D.OwnReplyCount == 0)
        ScheduleEnd(Client);
}

// ---------------------------------------------------------------------------
// Server to client

void TRelay::ReadServer(TConnectionData& D, TCustomWinSocket* Client)
{
    // The client has not taken the last chunk yet: leave the server's data
    // in the kernel until HookClientWrite has sent it on.
    if (D.ReplyHeldCount > 0 || D.ServerFinished || !D.Gateway)
        return;
    // No more than the reply filter can pass on whole into the client-bound
    // buffer: what it adds (a held EHLO line, a closing line, own replies)
    // has its room beside the chunk, with one own reply's worth to spare
    // for a held line that goes out just before a closing line. The greeting
    // a STARTTLS preamble kept comes through here too, so that the filter
    // counts it as the first reply.
    char chunk[TConnectionData::ReplyChunkSize];
    const int want = ReplyRoom(D) - ServerFilterReserve - OwnReplyMax;
    const int received = ReceiveFromServer(D, Client, chunk, want);
    if (received == 0) {
        // End-of-file from the server: everything it sent has been read.
        Finish(Client, TEndReason::ServerGone);
        return;
    }
    if (received < 0)
        return;
    if (D.GatewayState == TGatewayState::AwaitingGreeting)
        SetGatewayState(Client, D, TGatewayState::Ready);
    PassServerBytes(D, Client, chunk, received);
}

// Passes server bytes through the reply filter to the client and acts on
// what they say: the reply to DATA decides the bytes held after it, the
// EHLO reply loses the keywords that would take the message past the
// filter.
void TRelay::PassServerBytes(TConnectionData& D, TCustomWinSocket* Client, const char* Bytes, int Length)
{
    const bool atLineStart = D.ServerAtLineStart;
    const TServerScan scan = FilterServerChunk(D, Bytes, Length, ReplyArea(D), ReplyRoom(D), FLive.FHideEnabled);
    CommitReply(D, scan.Produced);
    // The room is the filter's documented need, so all of it is taken.
    if (scan.Consumed != Length)
        throw std::logic_error("Reply filter: server bytes left over");
    if (SaysGoodbye(D, Bytes, Length, atLineStart))
        D.ServerSaidGoodbye = true;
    if (D.ServerAtLineStart)
        D.AwaitingAnswer = false;
    if (scan.ParsingStarted)
        LogMessage("Parsing headers");
    if (scan.LogWithheld)
        LogMessage(WithheldLogText(D));
    DeliverToClient(D, Client);
    if (FStopping && !D.AwaitingAnswer) {
        // The answer the stop was waiting for has come.
        Finish(Client, TEndReason::Stopping);
        return;
    }
    // Data of the client's may wait for the greeting, or for this reply.
    PumpClientToServer(Client, scan.ResumeClient);
}

// The server's bytes for the client. Nothing before the dialogue proper
// (the preamble's replies, the handshake); in STARTTLS mode first the
// greeting the preamble kept, then what comes inside TLS.
int TRelay::ReceiveFromServer(TConnectionData& D, TCustomWinSocket* Client, char* Into, int Room)
{
    switch (D.GatewayState) {
    case TGatewayState::Connecting:
    case TGatewayState::Preamble:
    case TGatewayState::Securing:
        return -1;
    default:
        break;
    }
    if (D.Preamble) {
        const std::string& greeting = D.Preamble->Greeting();
        if (D.GreetingSent < greeting.size()) {
            const std::size_t taken = std::min(greeting.size() - D.GreetingSent, static_cast<std::size_t>(Room));
            std::memcpy(Into, greeting.data() + D.GreetingSent, taken);
            D.GreetingSent += taken;
            if (D.GreetingSent < greeting.size()) {
                // The server will not announce the rest with a read event.
                QTimer::singleShot(0, Client, [this, Client] {
                    Guarded([&] {
                        TConnectionData* data = DataOf(Client);
                        if (data && !data->Ending)
                            PumpServerToClient(Client);
                    });
                });
            }
            return static_cast<int>(taken);
        }
        D.Preamble.reset();
    }
    return D.Gateway->Socket()->ReceiveBuf(Into, Room);
}

bool TRelay::SendOwnReply(TCustomWinSocket* Client, std::string_view Line)
{
    TConnectionData* data = DataOf(Client);
    if (!data || !QueueOwnReply(*data, Line))
        return false;
    PumpServerToClient(Client);
    return true;
}

void TRelay::HookClientWrite(QObject*, TCustomWinSocket* Socket)
{
    PumpServerToClient(Socket);
}

// Hands the client what it is owed, then reads the server again or, once
// the connection is ending and all is delivered, shuts the client's side.
void TRelay::PumpServerToClient(TCustomWinSocket* Client)
{
    TConnectionData* data = DataOf(Client);
    if (!data)
        return;
    TConnectionData& D = *data;
    if (!DeliverToClient(D, Client))
        return;
    if (!D.Ending) {
        // Own replies that found no room before, and the commands that
        // waited behind them.
        if (TakeOwnRepliesForClient(D) > 0) {
            if (!DeliverToClient(D, Client))
                return;
            if (D.ClientBlocked) {
                PumpClientToServer(Client, true);
                if (DataOf(Client) != &D || D.Ending)
                    return;
            }
        }
        ReadServer(D, Client);
        return;
    }
    // Everything owed has gone: the client sees end-of-file after it. The
    // connection closes when the client closes its side too (or LingerMs
    // after, at the latest), so that no reset overtakes the last reply.
    Client->ShutdownWrite();
    if (D.ClientFinished) {
        ScheduleEnd(Client);
        return;
    }
    ArmDeadline(Client, D, Timeouts.LingerMs);
    DiscardClientData(D, Client);
}

// Sends the client-bound bytes (the server's, filtered, with the own replies
// to refused commands in their place), then the relay's lines of OwnReply
// (those only between two of the server's replies); returns whether
// all of both went. A client that is gone takes nothing more, and its bytes
// are dropped.
bool TRelay::DeliverToClient(TConnectionData& D, TCustomWinSocket* Client)
{
    auto send = [&](const char* Bytes, std::int32_t Count, auto Consume) {
        std::int32_t left = Count;
        while (left > 0) {
            const int accepted = Client->SendBuf(Bytes + (Count - left), left);
            if (accepted == 0 || (accepted < 0 && !Client->Connected())) {
                Consume(D, Count);
                return true;
            }
            if (accepted < 0) {
                Consume(D, Count - left);
                return false;
            }
            left -= accepted;
        }
        Consume(D, Count);
        return true;
    };
    if (D.ReplyHeldCount > 0 && !send(D.ReplyHeld, D.ReplyHeldCount, ConsumeReplySent))
        return false;
    if (D.OwnReplyCount == 0)
        return true;
    if (D.ServerInReply && !D.ServerFinished)
        return true;
    return send(D.OwnReply, D.OwnReplyCount, ConsumeOwnReplySent);
}

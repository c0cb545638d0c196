#include "relay/relay.h"

#include "platform/wait.h"
#include "relay/header_filter.h"
#include "relay/reply_scan.h"

#include <cstring>
#include <string>
#include <utility>

TRelay::TRelay(TLiveSettings& Live, TLogFn Log, QObject* Owner)
    : Hook(Owner), Wait(::Sleep), FLive(Live), LogMessage(std::move(Log))
{
    Hook.OnListen = [this](QObject* S, TCustomWinSocket* C) { HookListen(S, C); };
    Hook.OnAccept = [this](QObject* S, TCustomWinSocket* C) { HookAccept(S, C); };
    Hook.OnGetSocket = [this](QObject* S, int F, TServerClientWinSocket*& C) { HookGetSocket(S, F, C); };
    Hook.OnClientConnect = [this](QObject* S, TCustomWinSocket* C) { HookClientConnect(S, C); };
    Hook.OnClientDisconnect = [this](QObject* S, TCustomWinSocket* C) { HookClientDisconnect(S, C); };
    Hook.OnClientRead = [this](QObject* S, TCustomWinSocket* C) { HookClientRead(S, C); };
    Hook.OnClientWrite = [this](QObject* S, TCustomWinSocket* C) { HookClientWrite(S, C); };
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

// ---------------------------------------------------------------------------
// Listener

void TRelay::ActivateListener()
{
    int failures = 0;
    while (!Hook.Active()) {
        try {
            Hook.SetActive(true);
        } catch (const std::exception&) {
            // The single reasons are not shown: a port in use is the usual
            // one, and it may clear up between attempts.
            if (++failures >= ListenAttempts) {
                LogMessage("Can't open server socket");
                return;
            }
            Wait(ListenRetryMs);
        }
    }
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

void TRelay::HookClientConnect(QObject*, TCustomWinSocket* Socket)
{
    LogMessage("HookClientConnect");
    auto* data = new TConnectionData;
    Socket->Data = data;

    auto* gateway = new TClientSocket(&Hook);
    data->Gateway = gateway;
    // The host is taken now: a later change of it serves later clients.
    gateway->Host = FLive.FSMTPHost;
    gateway->Port = GatewayPort;
    gateway->OnError = [this](QObject* S, TCustomWinSocket* G, TErrorEvent E, int& Code) {
        GatewayError(S, G, E, Code);
    };
    gateway->OnRead = [this](QObject* S, TCustomWinSocket* G) { GatewayRead(S, G); };
    gateway->OnWrite = [this](QObject* S, TCustomWinSocket* G) { GatewayWrite(S, G); };
    gateway->Socket()->Data = new TClientLink{Socket};

    // Returns at once; the connect completes in the loop. An empty host
    // throws here, and the error is shown.
    gateway->SetActive(true);
}

void TRelay::HookClientDisconnect(QObject*, TCustomWinSocket* Socket)
{
    LogMessage("HookClientDisconnect");
    FreeConnection(Socket);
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

void TRelay::GatewayError(QObject*, TCustomWinSocket*, TErrorEvent ErrorEvent, int& ErrorCode)
{
    // A failed send must not raise: the platform closes the gateway and the
    // send returns a negative count, which stops the flush. Every other
    // failure is shown to the user.
    if (ErrorEvent == eeSend)
        ErrorCode = 0;
}

// ---------------------------------------------------------------------------
// Client to server

void TRelay::HookClientRead(QObject* Sender, TCustomWinSocket* Socket)
{
    TConnectionData* data = DataOf(Socket);
    if (!data)
        return;
    TConnectionData& d = *data;
    // While the gateway cannot take data, the client's data stays in the
    // kernel; the pending flag brings the read back once it can.
    if (!d.GatewayReady || d.Count >= d.Capacity) {
        d.ReadPending = true;
        return;
    }
    d.ReadPending = false;

    int received = Socket->ReceiveBuf(d.Buffer + d.Count, d.Capacity - d.Count);
    if (received < 0)
        received = 0;
    d.Count += received;
    d.Buffer[d.Count] = 0;
    if (d.Count == 0)
        return;

    if (d.ParsingHeaders)
        MaskHeaders(d, FLive.FHideSender, LogMessage);
    else
        d.SendLimit = d.Count;
    FlushToGateway(Sender, Socket);
}

void TRelay::FlushToGateway(QObject* Sender, TCustomWinSocket* Socket)
{
    TConnectionData* data = DataOf(Socket);
    if (!data || !data->Gateway)
        return;
    TConnectionData& d = *data;
    TCustomWinSocket* gateway = d.Gateway->Socket();

    std::int32_t sent = 0;
    const std::int32_t end = d.SendLimit;
    bool stopped = false;
    while (sent < end) {
        const std::int32_t asked = end - sent;
        const int accepted = gateway->SendBuf(d.Buffer + sent, asked);
        // Negative: the gateway cannot take data now (or the send failed).
        // Zero: it is not connected yet, or no longer. Either way the rest
        // waits in Buffer for the gateway's write event; retrying here would
        // only spin.
        if (accepted <= 0) {
            d.GatewayReady = false;
            stopped = true;
            break;
        }
        sent += accepted;
        if (sent < end) {
            LogMessage("Short write " + std::to_string(accepted) + "/" + std::to_string(asked));
            Wait(ShortWriteWaitMs);
        }
    }

    // Keep what was not sent, with its terminating zero, at the start.
    std::memmove(d.Buffer, d.Buffer + sent, static_cast<std::size_t>(d.Count - sent) + 1);
    d.Count -= sent;
    d.SendLimit -= sent;

    if (!stopped && d.ReadPending)
        HookClientRead(Sender, Socket);
}

void TRelay::GatewayWrite(QObject* Sender, TCustomWinSocket* Socket)
{
    TCustomWinSocket* client = ClientOf(Socket);
    TConnectionData* data = DataOf(client);
    if (!data)
        return;
    if (!data->GatewayReady) {
        data->GatewayReady = true;
        FlushToGateway(Sender, client);
    }
    if (data->ReadPending)
        HookClientRead(Sender, client);
}

// ---------------------------------------------------------------------------
// Server to client

void TRelay::GatewayRead(QObject* Sender, TCustomWinSocket* Socket)
{
    TCustomWinSocket* client = ClientOf(Socket);
    TConnectionData* data = DataOf(client);
    if (!data)
        return;
    TConnectionData& d = *data;
    // The client has not taken the last chunk yet: leave the server's data
    // in the kernel until HookClientWrite has sent it on.
    if (d.ReplyHeldCount > 0)
        return;

    // The chunk is received straight into the record, where whatever the
    // client does not take at once stays until HookClientWrite.
    const int received = Socket->ReceiveBuf(d.ReplyHeld, TConnectionData::ReplyChunkSize);
    if (received <= 0)
        return;
    d.ReplyHeldCount = received;

    // Any new reply ends header filtering, and whatever the filter held back
    // goes on; a "354 " at the start of any reply line of the chunk starts
    // filtering for the message that follows. A chunk that only finishes the
    // line the last one began (the rest of a split "354 " line) changes
    // nothing.
    const TReplyScan scan = ScanReplies(d, d.ReplyHeld, received);
    PassReplyToClient(d, client);
    if (!scan.StartsReply && !scan.GoAhead)
        return;
    StopHeaderFilter(d);
    if (scan.GoAhead && FLive.FHideEnabled) {
        StartHeaderFilter(d);
        LogMessage("Parsing headers");
    }
    if (d.SendLimit > 0 && d.GatewayReady)
        FlushToGateway(Sender, client);
}

void TRelay::HookClientWrite(QObject*, TCustomWinSocket* Socket)
{
    TConnectionData* data = DataOf(Socket);
    if (!data || data->ReplyHeldCount == 0)
        return;
    if (!PassReplyToClient(*data, Socket))
        return;
    // The client has taken everything: resume reading the server.
    TCustomWinSocket* gateway = data->Gateway->Socket();
    GatewayRead(data->Gateway, gateway);
}

// Sends the held server bytes to the client; returns whether all of them
// went. A client that is gone takes nothing more, and its bytes are dropped.
bool TRelay::PassReplyToClient(TConnectionData& D, TCustomWinSocket* Client)
{
    std::int32_t sent = 0;
    while (sent < D.ReplyHeldCount) {
        const int accepted = Client->SendBuf(D.ReplyHeld + sent, D.ReplyHeldCount - sent);
        if (accepted == 0 || !Client->Connected()) {
            sent = D.ReplyHeldCount;
            break;
        }
        if (accepted < 0)
            break;
        sent += accepted;
    }
    std::memmove(D.ReplyHeld, D.ReplyHeld + sent, static_cast<std::size_t>(D.ReplyHeldCount - sent));
    D.ReplyHeldCount -= sent;
    return D.ReplyHeldCount == 0;
}

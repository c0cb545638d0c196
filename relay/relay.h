#pragma once

#include "platform/sockets.h"
#include "relay/connection_data.h"
#include "relay/live_settings.h"
#include "relay/log.h"

#include <functional>

// The cell a gateway's user-data pointer holds: the way back from a gateway
// event to the client it serves.
struct TClientLink {
    TCustomWinSocket* Client;
};

// The relay engine: the listener, one record and one gateway per client,
// and the data paths both ways. The main window owns it and gives it the
// live settings and its log; it knows nothing of windows.
class TRelay {
public:
    TRelay(TLiveSettings& Live, TLogFn Log, QObject* Owner = nullptr);
    ~TRelay();
    TRelay(const TRelay&) = delete;
    TRelay& operator=(const TRelay&) = delete;

    // The listener.
    TServerSocket Hook;
    // The server's port; tests point it at a port of their own.
    int GatewayPort = 25;
    // The blocking wait between listener attempts and after a short send;
    // tests replace it so as not to sleep.
    std::function<void(int Milliseconds)> Wait;

    // Tries up to 20 times, 1000 ms apart, to make Hook active; logs
    // "Can't open server socket" after the 20th failure. Does nothing while
    // Hook is already active.
    void ActivateListener();
    static constexpr int ListenAttempts = 20;
    static constexpr int ListenRetryMs = 1000;
    static constexpr int ShortWriteWaitMs = 100;

    // Listener events.
    void HookListen(QObject* Sender, TCustomWinSocket* Socket);
    void HookAccept(QObject* Sender, TCustomWinSocket* Socket);
    void HookGetSocket(QObject* Sender, int Socket, TServerClientWinSocket*& ClientSocket);
    void HookClientConnect(QObject* Sender, TCustomWinSocket* Socket);
    void HookClientDisconnect(QObject* Sender, TCustomWinSocket* Socket);
    void HookClientRead(QObject* Sender, TCustomWinSocket* Socket);
    void HookClientWrite(QObject* Sender, TCustomWinSocket* Socket);

    // Gateway events.
    void GatewayError(QObject* Sender, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode);
    void GatewayRead(QObject* Sender, TCustomWinSocket* Socket);
    void GatewayWrite(QObject* Sender, TCustomWinSocket* Socket);

    // Sends the released bytes of the client's record to its gateway.
    void FlushToGateway(QObject* Sender, TCustomWinSocket* Socket);

    // The record of a client socket object, and the client a gateway's
    // socket object serves; null where there is none (any more).
    static TConnectionData* DataOf(TCustomWinSocket* ClientSocket);
    static TCustomWinSocket* ClientOf(TCustomWinSocket* GatewaySocket);

private:
    void FreeConnection(TCustomWinSocket* ClientSocket);
    bool PassReplyToClient(TConnectionData& D, TCustomWinSocket* Client);

    TLiveSettings& FLive;
    TLogFn LogMessage;
};

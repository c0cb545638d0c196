#pragma once

// Sockets whose every answer the test decides, for driving the relay's data
// paths directly: what a receive yields, what each send accepts.

#include "platform/sockets.h"
#include "relay/relay.h"

#include <deque>
#include <string>

class ScriptedSocket : public TCustomWinSocket {
public:
    // Bytes the next receives hand out.
    std::string Incoming;
    // Results of the next sends: a count to accept (clipped to the length
    // asked), or -1 / 0. When empty, a send accepts everything.
    std::deque<int> SendResults;
    // Bytes accepted so far, and the lengths asked for, in order.
    std::string Sent;
    std::deque<int> Asked;
    int Receives = 0;
    bool IsConnected = true;

    int ReceiveBuf(void* Buf, int Count) override
    {
        ++Receives;
        if (Incoming.empty())
            return -1;
        const int n = std::min<int>(Count, static_cast<int>(Incoming.size()));
        Incoming.copy(static_cast<char*>(Buf), static_cast<std::size_t>(n));
        Incoming.erase(0, static_cast<std::size_t>(n));
        return n;
    }

    int SendBuf(const void* Buf, int Count) override
    {
        Asked.push_back(Count);
        int accept = Count;
        if (!SendResults.empty()) {
            accept = SendResults.front();
            SendResults.pop_front();
        }
        if (accept <= 0)
            return accept;
        accept = std::min(accept, Count);
        Sent.append(static_cast<const char*>(Buf), static_cast<std::size_t>(accept));
        return accept;
    }

    bool Connected() const override { return IsConnected; }
};

// A gateway whose socket object is scripted.
class ScriptedGateway : public TClientSocket {
public:
    using TClientSocket::TClientSocket;
    ScriptedSocket Scripted;
    TCustomWinSocket* Socket() override { return &Scripted; }
};

// A client connection wired to the relay as HookClientConnect would wire
// it, with both ends scripted. Freed through the relay's own teardown.
struct ScriptedConnection {
    explicit ScriptedConnection(TRelay& Relay) : FRelay(Relay)
    {
        Gateway = new ScriptedGateway(&Relay.Hook);
        Data = Relay.AttachConnection(&Client, Gateway);
    }
    ~ScriptedConnection() { FRelay.HookClientDisconnect(nullptr, &Client); }

    ScriptedSocket& Server() { return Gateway->Scripted; }

    // The client sends Bytes; the relay reads them as the platform would.
    void ClientSends(const std::string& Bytes)
    {
        Client.Incoming += Bytes;
        FRelay.HookClientRead(nullptr, &Client);
    }
    // The server sends Bytes; the relay reads them as the platform would.
    void ServerSends(const std::string& Bytes)
    {
        Server().Incoming += Bytes;
        FRelay.GatewayRead(Gateway, &Server());
    }
    void GatewayWritable() { FRelay.GatewayWrite(Gateway, &Server()); }

    ScriptedSocket Client;
    TConnection* Data;
    ScriptedGateway* Gateway;

private:
    TRelay& FRelay;
};

#pragma once

// Non-blocking, event-driven TCP sockets on Qt's loop.
//
// The relay needs exact control of flow: a send tells how much the kernel
// took, a refused send is followed by a write event once there is room
// again, and data the program does not receive stays in the kernel, where
// TCP slows the sender. Qt's own sockets buffer without bound in both
// directions, so these classes sit on POSIX sockets watched by
// QSocketNotifier instead. Nothing here buffers data.

#include "platform/tls.h"

#include <QObject>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;
struct sockaddr_storage;

// Whether a peer address is one of this machine's loopback addresses
// (127.0.0.0/8, ::1, or 127.x mapped into IPv6).
bool IsLoopbackPeer(const sockaddr_storage& Address);

// The kinds of failure a socket reports to its OnError handler. eeTls: the
// TLS handshake or the check of the server's certificate failed; its code is
// a TTlsFailure (platform/tls.h) and the socket's TlsError() holds the text.
enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup, eeTls };

const char* ErrorEventName(TErrorEvent Event);

// Thrown for socket failures that no handler cleared.
class ESocketError : public std::runtime_error {
public:
    ESocketError(const std::string& Text, int Code);
    int Code() const { return FCode; }

private:
    int FCode;
};

// Builds the text of a socket error: the error in words and its code.
std::string SocketErrorText(int Code, TErrorEvent Event);

// A connected socket as the relay sees it.
class TCustomWinSocket : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // One pointer for the program's own use.
    void* Data = nullptr;

    // Reads up to Count bytes that have arrived. Returns the number read, or
    // a negative value when nothing can be read now.
    virtual int ReceiveBuf(void* Buf, int Count) = 0;
    // Hands Count bytes to the connection. Returns how many were accepted
    // (possibly fewer), a negative value when the connection cannot take
    // data now or the send failed, and 0 when the connection is not (or no
    // longer) established.
    virtual int SendBuf(const void* Buf, int Count) = 0;
    // Whether the last receive filled all the room it was given, so that
    // more is likely waiting.
    virtual bool LastReceiveFilled() const { return false; }
    virtual bool Connected() const = 0;

    // Ends the sending direction (a TCP half-close): the peer reads
    // end-of-file once it has taken everything sent before. Receiving goes on.
    virtual void ShutdownWrite() {}
};

// A TCustomWinSocket over a non-blocking file descriptor. The owner sets
// the hooks; the socket raises them from Qt's loop.
class TFdSocket : public TCustomWinSocket {
    Q_OBJECT
public:
    explicit TFdSocket(QObject* Parent = nullptr);
    ~TFdSocket() override;

    int ReceiveBuf(void* Buf, int Count) override;
    int SendBuf(const void* Buf, int Count) override;
    bool LastReceiveFilled() const override { return FReceivedFull; }
    bool Connected() const override { return FState == State::Connected; }
    void ShutdownWrite() override;

    // How the peer's end-of-file (its half-close) is treated. Off: as the
    // end of the whole connection, at once (HookClosed). On: as data, a
    // receive of 0 after every byte before it, raised as a read event; the
    // connection stays open for sending until its owner closes it, and a
    // hang-up is only a reset or both directions shut.
    bool HalfClose = false;
    // The peer has sent end-of-file and it has been received.
    bool PeerFinished() const { return FPeerFinished; }

    // Takes an already connected descriptor (an accepted client).
    void AttachConnected(int Fd);
    // Starts a non-blocking connect of a fresh descriptor; the outcome comes
    // through HookConnected or HookError(eeConnect).
    void AttachConnecting(int Fd);
    // Closes the descriptor; further sends return 0, receives -1.
    void Close();
    int Descriptor() const { return FFd; }

    // Raised from the loop. HookReadable comes once when data has arrived
    // and again only after a receive, as long as unread data remains (or
    // the end of file waits to be received).
    std::function<void()> HookReadable;
    std::function<void()> HookWritable;
    std::function<void()> HookConnected;
    // The peer hung up (also noticed while reads are held back).
    std::function<void()> HookClosed;
    // Returns the code left by the handler; non-zero means "raise it".
    std::function<void(TErrorEvent Event, int& Code)> HookError;

    // How often a hang-up is looked for while reads are held back.
    static constexpr int HangupPollMs = 200;

    // TLS over this descriptor (platform/tls.h). While the handshake runs
    // the socket is not Connected(): sends return 0 and receives -1, so that
    // nothing passes in plain text. When it is done, HookSecured comes, then
    // (after a connect) HookConnected, then HookWritable; a failure comes as
    // HookError(eeTls, TTlsFailure code) with TlsError() set, and closes the
    // socket. Afterwards ReceiveBuf and SendBuf go through the session with
    // the same return conventions, and the read event comes again while
    // decrypted bytes wait inside OpenSSL.
    //
    // Runs a handshake as soon as a connect started by AttachConnecting
    // completes (nullopt: plain text). Kept across Close().
    void SetTlsOnConnect(std::optional<TTlsOptions> Options);
    // Starts a handshake on this connected socket (STARTTLS). The first
    // step runs from the loop, never inside this call.
    void StartTls(const TTlsOptions& Options);
    bool Secured() const { return FTls && FState == State::Connected; }
    // The text of the last TLS failure; kept after Close().
    const std::string& TlsError() const { return FTlsError; }
    // Handshake steps taken by the current (or last) session.
    int TlsHandshakeSteps() const { return FTlsSteps; }
    // The protocol the session speaks ("TLSv1.3"); empty without one.
    std::string TlsProtocol() const { return FTls ? FTls->ProtocolVersion() : std::string(); }
    std::function<void()> HookSecured;

private:
    enum class State { Closed, Connecting, Securing, Connected };

    // TLS (platform/tls_socket.cpp).
    void BeginTls(const TTlsOptions& Options, bool AfterConnect);
    void ContinueHandshake();
    void ArmHandshake(bool ForRead);
    int TlsReceive(void* Buf, int Count);
    int TlsSend(const void* Buf, int Count);
    void TlsReadActivated();
    void TlsWriteActivated();
    void TlsReadWantedAgain();
    void CloseTls();
    std::string FailureText(TErrorEvent Event, int Code) const;

    void OnReadActivated();
    void DispatchReads();
    int ReceiveFailed(ssize_t Got);
    void HoldReads();
    void CheckHangup();
    void OnWriteActivated();
    void FinishConnect();
    void ArmRead();
    void ArmWrite();
    void WatchForHangup();
    void PeerClosed();
    void NotifyClosedLater();
    void Fail(TErrorEvent Event, int Code);

    int FFd = -1;
    State FState = State::Closed;
    QSocketNotifier* FReadNotifier = nullptr;
    QSocketNotifier* FWriteNotifier = nullptr;
    QTimer* FHangupTimer = nullptr;
    // Within a read event: a receive was made (the notifier stays on, or
    // over TLS goes back on at the end; without one it goes off), and the
    // last receive filled all it was given.
    bool FDispatchingRead = false;
    bool FRearmRead = false;
    bool FReceivedFull = false;
    // A read event is owed: a receive was made (or the connection has just
    // come up) and no read event has been raised since.
    bool FReadWanted = false;

    std::optional<TTlsOptions> FTlsOnConnect;
    std::unique_ptr<TTlsSession> FTls;
    std::string FTlsError;
    int FTlsSteps = 0;
    bool FTlsConnectAfter = false;   // the handshake follows a connect
    bool FReadWaitsForWrite = false; // SSL_read wanted to write
    bool FWriteWaitsForRead = false; // SSL_write wanted to read
    bool FSendRefused = false;       // a send was refused for want of room
    bool FPendingKickQueued = false; // a read event for SSL_pending is queued
    bool FPeerFinished = false;
};

// An accepted client connection.
class TServerClientWinSocket : public TFdSocket {
    Q_OBJECT
public:
    using TFdSocket::TFdSocket;
};

class TServerSocket;
using TSocketNotifyEvent = std::function<void(QObject* Sender, TCustomWinSocket* Socket)>;
using TGetSocketEvent =
    std::function<void(QObject* Sender, int Socket, TServerClientWinSocket*& ClientSocket)>;
using TSocketErrorEvent = std::function<void(QObject* Sender, TCustomWinSocket* Socket,
                                             TErrorEvent ErrorEvent, int& ErrorCode)>;

// The listener. It listens on loopback only (127.0.0.1, and ::1 where the
// machine has it), so that no other host can use the relay, and it turns
// away any connection whose peer is not a loopback address.
class TServerSocket : public QObject {
    Q_OBJECT
public:
    explicit TServerSocket(QObject* Owner = nullptr);
    ~TServerSocket() override;

    // The port to listen on; 0 lets the system choose (see BoundPort).
    int Port = 25;

    bool Active() const { return !FListeners.empty(); }
    // Opening throws ESocketError when the port cannot be had. Closing drops
    // every client connection without raising OnClientDisconnect.
    void SetActive(bool Value);
    int BoundPort() const { return FBoundPort; }
    // The local addresses listened on, as text ("127.0.0.1", "::1").
    std::vector<std::string> ListeningAddresses() const;

    // Accepted connections treat end-of-file as TFdSocket::HalfClose does.
    // Set before opening.
    bool HalfClose = false;

    // Stops listening but keeps the connections that are open.
    void StopListening();
    // Closes one client connection at its owner's request. No
    // OnClientDisconnect follows: the owner has done its part already.
    void Disconnect(TServerClientWinSocket* Client);
    // Accepting pauses when the process runs out of descriptors and resumes
    // after AcceptRetryMs, or at once when a connection closes or this is
    // called (the owner has freed descriptors of its own).
    void ResumeAccepting();
    bool AcceptPaused() const { return FAcceptPaused; }
    static constexpr int AcceptRetryMs = 250;

    int ActiveConnections() const { return static_cast<int>(FClients.size()); }
    TServerClientWinSocket* Connections(int Index) const { return FClients.at(Index); }

    TSocketNotifyEvent OnListen;
    TSocketNotifyEvent OnAccept;
    TGetSocketEvent OnGetSocket;
    TSocketNotifyEvent OnClientConnect;
    TSocketNotifyEvent OnClientDisconnect;
    TSocketNotifyEvent OnClientRead;
    TSocketNotifyEvent OnClientWrite;
    TSocketErrorEvent OnClientError;

private:
    struct Listener {
        int Fd;
        QSocketNotifier* Notifier;
    };

    void Open();
    void Close();
    void AcceptPending(int ListenFd);
    void PauseAccepting();
    void AdoptClient(int Fd);
    void ClientClosed(TServerClientWinSocket* Client);
    void DropClient(TServerClientWinSocket* Client);

    std::vector<Listener> FListeners;
    std::vector<TServerClientWinSocket*> FClients;
    int FBoundPort = 0;
    bool FAcceptPaused = false;
    QTimer* FAcceptRetry = nullptr;
};

// The connection to the SMTP server.
class TClientSocket : public QObject {
    Q_OBJECT
public:
    explicit TClientSocket(QObject* Owner = nullptr);
    ~TClientSocket() override;

    std::string Host;
    int Port = 25;
    // End-of-file from the server as TFdSocket::HalfClose treats it.
    bool HalfClose = false;

    bool Active() const { return FActive; }
    // Opening starts the name look-up and the connect and returns at once;
    // an address literal is connected to at once, without a look-up. An
    // empty Host throws. Every failure after that comes through OnError
    // from the loop, never from inside this call.
    void SetActive(bool Value);
    // Whether the name look-up is still running.
    bool LookingUp() const { return FLookingUp; }

    // The socket object, with the user-data pointer. Virtual so that a
    // test can put a scripted socket in its place.
    virtual TCustomWinSocket* Socket() { return FSocket; }

    TSocketErrorEvent OnError;
    TSocketNotifyEvent OnRead;
    TSocketNotifyEvent OnWrite;
    TSocketNotifyEvent OnConnect;
    TSocketNotifyEvent OnDisconnect;

    // TLS to the server (platform/tls.h). Verification is always on: the
    // chain against the system's trust store plus TlsCaFile, the name
    // against TlsHostName (empty: Host). With TlsFromStart the handshake
    // runs as soon as the TCP connection is up, and OnConnect and the first
    // OnWrite come only after it (OnSecured just before them). A failed
    // handshake reaches OnError with eeTls and a TTlsFailure code, TlsError()
    // says what failed, the socket is closed and Active() is false; no
    // OnDisconnect follows. A code left non-zero is thrown with that text.
    bool TlsFromStart = false;
    std::string TlsCaFile;
    std::string TlsHostName;
    // STARTTLS: secures the established plain connection now. OnSecured
    // and then OnWrite come when the handshake is done, or OnError(eeTls).
    void StartTls();
    bool Secured() const { return FSocket->Secured(); }
    const std::string& TlsError() const { return FSocket->TlsError(); }
    std::string TlsProtocol() const { return FSocket->TlsProtocol(); }
    TSocketNotifyEvent OnSecured;

private:
    void Open();
    void Close();
    void LookedUp(int Generation, const std::vector<std::string>& Addresses, int ErrorCode);
    void ConnectNext();
    void ReportError(TErrorEvent Event, int Code);
    TTlsOptions TlsOptions() const;
    void ReportErrorLater(TErrorEvent Event, int Code);

    // Steps of a connect: Open (look-up or literal) -> LookedUp -> ConnectNext
    // (one address after the other) -> the socket's HookConnected, when TCP
    // is connected; OnConnect then says the connection is ready for data.
    TFdSocket* FSocket;
    bool FActive = false;
    bool FLookingUp = false;
    int FGeneration = 0;
    std::vector<std::string> FAddresses;
    std::size_t FNextAddress = 0;
};

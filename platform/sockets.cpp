#include "platform/sockets.h"

#include "platform/errors.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Accepting stops after this many connections per event so that a flood
// cannot starve the other sockets; the notifier fires again for the rest.
constexpr int MaxAcceptsPerEvent = 64;

// Reads served in one read event before the loop gets its turn again, so
// that one busy connection cannot starve the others.
constexpr int MaxReadsPerEvent = 32;

void SetNoDelay(int Fd)
{
    int one = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

bool IsLoopbackPeer(const sockaddr_storage& Address)
{
    if (Address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(Address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (Address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(Address);
        if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

namespace {

std::string AddressText(const sockaddr_storage& Address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (Address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(Address).sin_addr, text, sizeof text);
    else if (Address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(Address).sin6_addr, text, sizeof text);
    return text;
}

// Binds a listening descriptor on one loopback address; returns the
// descriptor, or -1 with errno set.
int BindLoopback(int Family, int Port)
{
    const int fd = ::socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (Family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(Port));
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(Port));
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int LocalPort(int Fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

} // namespace

const char* ErrorEventName(TErrorEvent Event)
{
    switch (Event) {
    case eeGeneral: return "general";
    case eeSend: return "send";
    case eeReceive: return "receive";
    case eeConnect: return "connect";
    case eeDisconnect: return "disconnect";
    case eeAccept: return "accept";
    case eeLookup: return "lookup";
    case eeTls: return "tls";
    }
    return "general";
}

ESocketError::ESocketError(const std::string& Text, int Code)
    : std::runtime_error(Text), FCode(Code)
{
}

std::string SocketErrorText(int Code, TErrorEvent Event)
{
    if (Event == eeTls)
        return "TLS error " + std::to_string(Code) + " (" + TlsFailureName(Code) + ") on tls";
    const char* words = Event == eeLookup ? ::gai_strerror(Code) : std::strerror(Code);
    return "Socket error " + std::to_string(Code) + " (" + words + ") on " + ErrorEventName(Event);
}

// ---------------------------------------------------------------------------
// TFdSocket

TFdSocket::TFdSocket(QObject* Parent) : TCustomWinSocket(Parent) {}

TFdSocket::~TFdSocket()
{
    Close();
}

void TFdSocket::AttachConnected(int Fd)
{
    Close();
    FFd = Fd;
    FState = State::Connected;
    FPeerFinished = false;
    SetNoDelay(FFd);
    FReadNotifier = new QSocketNotifier(FFd, QSocketNotifier::Read, this);
    FWriteNotifier = new QSocketNotifier(FFd, QSocketNotifier::Write, this);
    FWriteNotifier->setEnabled(false);
    connect(FReadNotifier, &QSocketNotifier::activated, this, [this] { OnReadActivated(); });
    connect(FWriteNotifier, &QSocketNotifier::activated, this, [this] { OnWriteActivated(); });
}

void TFdSocket::AttachConnecting(int Fd)
{
    AttachConnected(Fd);
    FState = State::Connecting;
    // The connect completes (or fails) when the descriptor turns writable.
    FReadNotifier->setEnabled(false);
    FWriteNotifier->setEnabled(true);
}

void TFdSocket::Close()
{
    // The notifiers may be the very objects whose signal is being handled,
    // so they are switched off now and deleted later.
    for (QSocketNotifier* notifier : {FReadNotifier, FWriteNotifier}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    FReadNotifier = FWriteNotifier = nullptr;
    if (FHangupTimer)
        FHangupTimer->stop();
    CloseTls();
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
    FState = State::Closed;
}

int TFdSocket::ReceiveBuf(void* Buf, int Count)
{
    if (FState != State::Connected || Count <= 0)
        return -1;
    if (FTls)
        return TlsReceive(Buf, Count);
    const ssize_t got = ::recv(FFd, Buf, static_cast<std::size_t>(Count), MSG_DONTWAIT);
    if (got > 0) {
        ArmRead();
        FReceivedFull = got == Count;
        return static_cast<int>(got);
    }
    return ReceiveFailed(got);
}

// A receive that brought no bytes: end-of-file (0), nothing there yet, a
// reset or a failure.
int TFdSocket::ReceiveFailed(ssize_t Got)
{
    if (Got == 0) {
        // End-of-file: no further read event, nothing more to read. The
        // descriptor stays readable for good, so its notifier goes off.
        FReceivedFull = false;
        if (HalfClose) {
            FPeerFinished = true;
            FRearmRead = false;
            if (!FDispatchingRead)
                HoldReads();
        } else {
            PeerClosed();
        }
        return 0;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        ArmRead();
        FReceivedFull = false;
        return -1;
    }
    if (error == ECONNRESET) {
        PeerClosed();
        return -1;
    }
    Fail(eeReceive, error);
    return -1;
}

void TFdSocket::ShutdownWrite()
{
    if (FState != State::Connected)
        return;
    // Over TLS the end of our side is a close_notify first, so that the
    // server can tell it from a cut connection.
    if (FTls)
        FTls->Shutdown();
    ::shutdown(FFd, SHUT_WR);
}

int TFdSocket::SendBuf(const void* Buf, int Count)
{
    if (FState != State::Connected)
        return 0;
    if (Count <= 0)
        return 0;
    if (FTls)
        return TlsSend(Buf, Count);
    const ssize_t sent = ::send(FFd, Buf, static_cast<std::size_t>(Count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0)
        return static_cast<int>(sent);
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        ArmWrite();
        return -1;
    }
    Fail(eeSend, error);
    return -1;
}

void TFdSocket::ArmRead()
{
    FReadWanted = true;
    if (FTls)
        TlsReadWantedAgain();
    if (FHangupTimer)
        FHangupTimer->stop();
    // Inside a read event the notifier is switched on once at its end.
    if (FDispatchingRead) {
        FRearmRead = true;
        return;
    }
    if (FReadNotifier && !FReadNotifier->isEnabled())
        FReadNotifier->setEnabled(true);
}

void TFdSocket::ArmWrite()
{
    if (FWriteNotifier && !FWriteNotifier->isEnabled())
        FWriteNotifier->setEnabled(true);
}

// The read notifier of a plain socket stays on while the owner keeps
// receiving (each switch costs the loop a wake-up), and goes off when it
// declines to receive: the descriptor is level-triggered, so an unread byte
// would otherwise raise the event again and again. The peer's end is found
// by the owner's receive (0, or a reset), or by the hang-up watch while
// reads are held back.
void TFdSocket::OnReadActivated()
{
    Guarded([this] {
        if (FTls) {
            TlsReadActivated();
            return;
        }
        DispatchReads();
    });
}

// Raises HookReadable, and raises it again at once while each round's
// receive took all it asked for (so more is likely waiting): the same events
// the loop would bring, without a trip through it.
void TFdSocket::DispatchReads()
{
    struct Round {
        TFdSocket& S;
        explicit Round(TFdSocket& Socket) : S(Socket) { S.FDispatchingRead = true; }
        ~Round()
        {
            S.FDispatchingRead = false;
            if (S.FState != State::Connected || !S.FReadNotifier)
                return;
            if (S.FRearmRead)
                S.FReadNotifier->setEnabled(true);
            else
                S.HoldReads();
        }
    };
    Round round(*this);
    for (int i = 0; i < MaxReadsPerEvent && HookReadable; ++i) {
        FRearmRead = false;
        FReceivedFull = false;
        FReadWanted = false;
        HookReadable();
        if (FState != State::Connected || !FRearmRead || !FReceivedFull)
            break;
    }
}

// No receive was made for the last read event (or the end has been read):
// no further read event until the next receive, and the hang-up is watched
// for meanwhile.
void TFdSocket::HoldReads()
{
    // Over TLS the notifier was switched off when the event came, and may
    // since have been switched on for a write waiting on a read.
    if (!FTls && FReadNotifier)
        FReadNotifier->setEnabled(false);
    // Where a FIN is the end of the connection it is looked for at once, as
    // the event may have been the FIN itself.
    if (!HalfClose && !FTls)
        CheckHangup();
    if (FState != State::Closed)
        WatchForHangup();
}

void TFdSocket::OnWriteActivated()
{
    Guarded([this] {
        if (FTls) {
            TlsWriteActivated();
            return;
        }
        FWriteNotifier->setEnabled(false);
        if (FState == State::Connecting) {
            FinishConnect();
            return;
        }
        if (HookWritable)
            HookWritable();
    });
}

void TFdSocket::FinishConnect()
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(FFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        Fail(eeConnect, error);
        return;
    }
    if (FTlsOnConnect) {
        BeginTls(*FTlsOnConnect, true);
        return;
    }
    FState = State::Connected;
    FReadNotifier->setEnabled(true);
    if (HookConnected)
        HookConnected();
    if (FState == State::Connected && HookWritable)
        HookWritable();
}

// While the program holds reads back, the read notifier is off and the
// peer's hang-up would go unseen; a slow poll keeps an eye on it so that a
// client that leaves is still torn down.
void TFdSocket::WatchForHangup()
{
    if (!FHangupTimer) {
        FHangupTimer = new QTimer(this);
        FHangupTimer->setInterval(HangupPollMs);
        connect(FHangupTimer, &QTimer::timeout, this, [this] { Guarded([this] { CheckHangup(); }); });
    }
    FHangupTimer->start();
}

void TFdSocket::CheckHangup()
{
    if (FFd < 0) {
        FHangupTimer->stop();
        return;
    }
    pollfd watch{FFd, POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) <= 0)
        return;
    // A reset ends the connection whatever the mode. A FIN ends it only
    // where the owner does not take half-closes: otherwise the bytes before
    // the FIN still wait to be read, and the owner finds the end when it
    // reads again.
    if (watch.revents & POLLERR)
        PeerClosed();
    else if (!HalfClose && (watch.revents & (POLLRDHUP | POLLHUP)))
        PeerClosed();
}

void TFdSocket::PeerClosed()
{
    if (FState == State::Closed)
        return;
    Close();
    NotifyClosedLater();
}

// The hang-up is told from the loop, never from inside the receive or send
// that found it, so that the handlers up the stack (which may be another
// socket's) keep valid objects when the owner tears the connection down.
void TFdSocket::NotifyClosedLater()
{
    QTimer::singleShot(0, this, [this] {
        Guarded([this] {
            if (HookClosed)
                HookClosed();
        });
    });
}

void TFdSocket::Fail(TErrorEvent Event, int Code)
{
    const bool wasConnected = FState == State::Connected;
    const std::string text = FailureText(Event, Code);
    int left = Code;
    if (HookError)
        HookError(Event, left);
    Close();
    if (wasConnected)
        NotifyClosedLater();
    if (left != 0)
        throw ESocketError(text, Code);
}

// ---------------------------------------------------------------------------
// TServerSocket

TServerSocket::TServerSocket(QObject* Owner) : QObject(Owner) {}

TServerSocket::~TServerSocket()
{
    Close();
}

void TServerSocket::SetActive(bool Value)
{
    if (Value == Active())
        return;
    if (Value)
        Open();
    else
        Close();
}

void TServerSocket::Open()
{
    const int v4 = BindLoopback(AF_INET, Port);
    if (v4 < 0) {
        const int error = errno;
        throw ESocketError(SocketErrorText(error, eeGeneral), error);
    }
    std::vector<int> bound{v4};
    FBoundPort = LocalPort(v4);
    const int v6 = BindLoopback(AF_INET6, FBoundPort);
    if (v6 >= 0) {
        bound.push_back(v6);
    } else if (errno != EADDRNOTAVAIL && errno != EAFNOSUPPORT) {
        const int error = errno;
        ::close(v4);
        throw ESocketError(SocketErrorText(error, eeGeneral), error);
    }

    auto closeAll = [&bound] {
        for (int fd : bound)
            ::close(fd);
    };
    try {
        if (OnListen)
            OnListen(this, nullptr);
    } catch (...) {
        closeAll();
        throw;
    }
    for (int fd : bound) {
        if (::listen(fd, SOMAXCONN) != 0) {
            const int error = errno;
            closeAll();
            throw ESocketError(SocketErrorText(error, eeGeneral), error);
        }
    }
    for (int fd : bound) {
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, fd] { AcceptPending(fd); });
        FListeners.push_back({fd, notifier});
    }
}

void TServerSocket::Close()
{
    StopListening();
    // Clients are dropped without OnClientDisconnect, as at program exit.
    for (TServerClientWinSocket* client : FClients)
        delete client;
    FClients.clear();
}

std::vector<std::string> TServerSocket::ListeningAddresses() const
{
    std::vector<std::string> addresses;
    for (const Listener& listener : FListeners) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(listener.Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            addresses.push_back(AddressText(address));
    }
    return addresses;
}

void TServerSocket::AcceptPending(int ListenFd)
{
    for (int i = 0; i < MaxAcceptsPerEvent; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(ListenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // Out of descriptors: the pending connection stays in the
            // backlog and the listener stays readable, so trying again at
            // once would spin. Wait for a descriptor to come free.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                PauseAccepting();
            if (error == ECONNABORTED || error == EINTR)
                continue;
            return;
        }
        // The listener is bound to loopback, so this never turns anyone
        // away in practice; it is the second lock on the same door.
        if (!IsLoopbackPeer(peer)) {
            ::close(fd);
            continue;
        }
        AdoptClient(fd);
    }
}

void TServerSocket::PauseAccepting()
{
    FAcceptPaused = true;
    for (Listener& listener : FListeners)
        listener.Notifier->setEnabled(false);
    if (!FAcceptRetry) {
        FAcceptRetry = new QTimer(this);
        FAcceptRetry->setSingleShot(true);
        connect(FAcceptRetry, &QTimer::timeout, this, [this] { ResumeAccepting(); });
    }
    FAcceptRetry->start(AcceptRetryMs);
}

void TServerSocket::ResumeAccepting()
{
    if (!FAcceptPaused)
        return;
    FAcceptPaused = false;
    if (FAcceptRetry)
        FAcceptRetry->stop();
    for (Listener& listener : FListeners)
        listener.Notifier->setEnabled(true);
}

void TServerSocket::StopListening()
{
    for (Listener& listener : FListeners) {
        listener.Notifier->setEnabled(false);
        listener.Notifier->deleteLater();
        ::close(listener.Fd);
    }
    FListeners.clear();
    FAcceptPaused = false;
    if (FAcceptRetry)
        FAcceptRetry->stop();
}

void TServerSocket::Disconnect(TServerClientWinSocket* Client)
{
    DropClient(Client);
}

void TServerSocket::AdoptClient(int Fd)
{
    TServerClientWinSocket* client = nullptr;
    Guarded([&] {
        if (OnGetSocket)
            OnGetSocket(this, Fd, client);
    });
    if (!client)
        client = new TServerClientWinSocket(this);
    else
        client->setParent(this);
    client->HookReadable = [this, client] {
        if (OnClientRead)
            OnClientRead(this, client);
    };
    client->HookWritable = [this, client] {
        if (OnClientWrite)
            OnClientWrite(this, client);
    };
    client->HookClosed = [this, client] { ClientClosed(client); };
    client->HookError = [this, client](TErrorEvent Event, int& Code) {
        if (OnClientError)
            OnClientError(this, client, Event, Code);
    };
    client->HalfClose = HalfClose;
    client->AttachConnected(Fd);
    FClients.push_back(client);
    Guarded([&] {
        if (OnClientConnect)
            OnClientConnect(this, client);
        if (OnAccept)
            OnAccept(this, client);
    });
}

void TServerSocket::ClientClosed(TServerClientWinSocket* Client)
{
    Guarded([&] {
        if (OnClientDisconnect)
            OnClientDisconnect(this, Client);
    });
    DropClient(Client);
}

void TServerSocket::DropClient(TServerClientWinSocket* Client)
{
    auto it = std::find(FClients.begin(), FClients.end(), Client);
    if (it == FClients.end())
        return;
    FClients.erase(it);
    Client->HookReadable = nullptr;
    Client->HookWritable = nullptr;
    Client->HookClosed = nullptr;
    Client->HookError = nullptr;
    Client->Close();
    Client->deleteLater();
    // A descriptor came free.
    ResumeAccepting();
}

// ---------------------------------------------------------------------------
// TClientSocket

TClientSocket::TClientSocket(QObject* Owner) : QObject(Owner), FSocket(new TFdSocket(this))
{
    FSocket->HookReadable = [this] {
        if (OnRead)
            OnRead(this, FSocket);
    };
    FSocket->HookWritable = [this] {
        if (OnWrite)
            OnWrite(this, FSocket);
    };
    FSocket->HookConnected = [this] {
        if (OnConnect)
            OnConnect(this, FSocket);
    };
    FSocket->HookSecured = [this] {
        if (OnSecured)
            OnSecured(this, FSocket);
    };
    FSocket->HookClosed = [this] {
        FActive = false;
        if (OnDisconnect)
            OnDisconnect(this, FSocket);
    };
    FSocket->HookError = [this](TErrorEvent Event, int& Code) {
        if (Event == eeConnect && FNextAddress < FAddresses.size()) {
            // Another address of the host may answer; try it before
            // reporting anything.
            Code = 0;
            QTimer::singleShot(0, this, [this, generation = FGeneration] {
                Guarded([this, generation] {
                    if (generation == FGeneration && FActive)
                        ConnectNext();
                });
            });
            return;
        }
        if (Event == eeConnect || Event == eeTls)
            FActive = false;
        if (OnError)
            OnError(this, FSocket, Event, Code);
    };
}

TClientSocket::~TClientSocket()
{
    FSocket->HookClosed = nullptr;
    FSocket->Close();
}

void TClientSocket::SetActive(bool Value)
{
    if (Value == FActive)
        return;
    if (Value)
        Open();
    else
        Close();
}

void TClientSocket::Open()
{
    if (Host.empty())
        throw ESocketError("Socket error: no host name to connect to", 0);
    FActive = true;
    FSocket->SetTlsOnConnect(TlsFromStart ? std::optional<TTlsOptions>(TlsOptions()) : std::nullopt);
    FSocket->HalfClose = HalfClose;
    const int generation = ++FGeneration;
    // An address literal needs no look-up (a look-up of one would even ask
    // the name servers for its name, which waits while they do not answer).
    in6_addr literal{};
    if (::inet_pton(AF_INET, Host.c_str(), &literal) == 1 || ::inet_pton(AF_INET6, Host.c_str(), &literal) == 1) {
        LookedUp(generation, {Host}, 0);
        return;
    }
    FLookingUp = true;
    QHostInfo::lookupHost(QString::fromStdString(Host), this, [this, generation](const QHostInfo& Info) {
        FLookingUp = false;
        std::vector<std::string> addresses;
        for (const QHostAddress& address : Info.addresses())
            addresses.push_back(address.toString().toStdString());
        const int code = Info.error() == QHostInfo::NoError ? 0 : EAI_NONAME;
        Guarded([&] { LookedUp(generation, addresses, code); });
    });
}

void TClientSocket::StartTls()
{
    FSocket->StartTls(TlsOptions());
}

TTlsOptions TClientSocket::TlsOptions() const
{
    return {TlsHostName.empty() ? Host : TlsHostName, TlsCaFile};
}

void TClientSocket::Close()
{
    ++FGeneration;
    FActive = false;
    FLookingUp = false;
    FSocket->Close();
}

void TClientSocket::LookedUp(int Generation, const std::vector<std::string>& Addresses, int ErrorCode)
{
    if (Generation != FGeneration || !FActive)
        return;
    if (ErrorCode != 0 || Addresses.empty()) {
        ReportErrorLater(eeLookup, ErrorCode != 0 ? ErrorCode : EAI_NONAME);
        return;
    }
    FAddresses = Addresses;
    FNextAddress = 0;
    ConnectNext();
}

// Starts a non-blocking connect to the next address that takes one. When
// TCP is connected the socket raises HookConnected; a layer that must shake
// hands before data flows (TLS) goes between that and OnConnect.
void TClientSocket::ConnectNext()
{
    int lastError = ECONNREFUSED;
    while (FNextAddress < FAddresses.size()) {
        const std::string& text = FAddresses[FNextAddress++];
        sockaddr_storage address{};
        socklen_t length = 0;
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(static_cast<std::uint16_t>(Port));
            length = sizeof v4;
        } else if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(static_cast<std::uint16_t>(Port));
            length = sizeof v6;
        } else {
            continue;
        }
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // Out of descriptors, most likely: say so, not "refused".
            lastError = errno;
            continue;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EINPROGRESS) {
            FSocket->AttachConnecting(fd);
            return;
        }
        lastError = errno;
        ::close(fd);
    }
    ReportErrorLater(eeConnect, lastError);
}

// Failures found while opening are told from the loop, so that the owner
// never sees OnError from inside its own SetActive(true).
void TClientSocket::ReportErrorLater(TErrorEvent Event, int Code)
{
    FActive = false;
    QTimer::singleShot(0, this, [this, Event, Code, generation = FGeneration] {
        if (generation == FGeneration)
            Guarded([&] { ReportError(Event, Code); });
    });
}

void TClientSocket::ReportError(TErrorEvent Event, int Code)
{
    FActive = false;
    int left = Code;
    if (OnError)
        OnError(this, FSocket, Event, left);
    if (left != 0)
        throw ESocketError(SocketErrorText(Code, Event), Code);
}

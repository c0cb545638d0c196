// TFdSocket's TLS: the handshake, and receive and send through the session,
// with the notifiers armed for what OpenSSL waits on. A read may have to
// wait until the descriptor is writable, and a write until it is readable,
// so each wait is remembered and answered with the event it holds back.

#include "platform/errors.h"
#include "platform/sockets.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>

void TFdSocket::SetTlsOnConnect(std::optional<TTlsOptions> Options)
{
    FTlsOnConnect = std::move(Options);
}

void TFdSocket::StartTls(const TTlsOptions& Options)
{
    if (FState != State::Connected || FTls)
        throw ESocketError("Socket error: TLS can start only on an established plain connection", 0);
    BeginTls(Options, false);
}

// The first step waits for the descriptor to be writable (at once, in
// practice), so that neither its success nor its failure is raised from
// inside the caller.
void TFdSocket::BeginTls(const TTlsOptions& Options, bool AfterConnect)
{
    FState = State::Securing;
    FTlsError.clear();
    FTlsSteps = 0;
    FTlsConnectAfter = AfterConnect;
    FReadWanted = FReadWaitsForWrite = FWriteWaitsForRead = FSendRefused = false;
    if (FHangupTimer)
        FHangupTimer->stop();
    FTls = std::make_unique<TTlsSession>(FFd, Options);
    ArmHandshake(false);
}

void TFdSocket::ArmHandshake(bool ForRead)
{
    FReadNotifier->setEnabled(ForRead);
    FWriteNotifier->setEnabled(!ForRead);
}

void TFdSocket::ContinueHandshake()
{
    const TTlsSession::Status status = FTls->Handshake();
    FTlsSteps = FTls->HandshakeSteps();
    switch (status) {
    case TTlsSession::Status::WantRead:
        ArmHandshake(true);
        return;
    case TTlsSession::Status::WantWrite:
        ArmHandshake(false);
        return;
    case TTlsSession::Status::Done:
        break;
    default:
        FTlsError = FTls->FailureText();
        Fail(eeTls, FTls->Failure() != tfNone ? FTls->Failure() : tfProtocol);
        return;
    }
    FState = State::Connected;
    FWriteNotifier->setEnabled(false);
    FReadNotifier->setEnabled(true);
    FReadWanted = true;
    if (HookSecured)
        HookSecured();
    if (FState == State::Connected && FTlsConnectAfter && HookConnected)
        HookConnected();
    if (FState == State::Connected && HookWritable)
        HookWritable();
}

int TFdSocket::TlsReceive(void* Buf, int Count)
{
    int got = 0;
    switch (FTls->Read(Buf, Count, got)) {
    case TTlsSession::Status::Done:
        FReadWaitsForWrite = false;
        FReceivedFull = got == Count;
        ArmRead();
        return got;
    case TTlsSession::Status::WantRead:
        FReadWaitsForWrite = false;
        ArmRead();
        return -1;
    case TTlsSession::Status::WantWrite:
        // The read event owed comes when the descriptor can take the
        // bytes OpenSSL has to send first.
        FReadWaitsForWrite = true;
        FReadWanted = true;
        FWriteNotifier->setEnabled(true);
        return -1;
    case TTlsSession::Status::Closed:
        // As on a plain socket: with HalfClose the end is a receive of 0 and
        // the owner decides when the connection goes.
        if (HalfClose)
            FPeerFinished = true;
        else
            PeerClosed();
        return 0;
    case TTlsSession::Status::Failed:
        break;
    }
    FTlsError = FTls->FailureText();
    Fail(eeReceive, FTls->SystemError() ? FTls->SystemError() : EPROTO);
    return -1;
}

int TFdSocket::TlsSend(const void* Buf, int Count)
{
    int sent = 0;
    switch (FTls->Write(Buf, Count, sent)) {
    case TTlsSession::Status::Done:
        return sent;
    case TTlsSession::Status::WantWrite:
        FSendRefused = true;
        FWriteNotifier->setEnabled(true);
        return -1;
    case TTlsSession::Status::WantRead:
        // The write event owed comes when the descriptor has what OpenSSL
        // must read first; the read notifier serves both.
        FWriteWaitsForRead = true;
        FReadNotifier->setEnabled(true);
        return -1;
    default:
        break;
    }
    FTlsError = FTls->FailureText();
    Fail(eeSend, FTls->SystemError() ? FTls->SystemError() : EPROTO);
    return -1;
}

void TFdSocket::TlsReadActivated()
{
    FReadNotifier->setEnabled(false);
    if (FState == State::Securing) {
        ContinueHandshake();
        return;
    }
    const bool writeOwed = FWriteWaitsForRead;
    const bool readOwed = FReadWanted && !FReadWaitsForWrite;
    FWriteWaitsForRead = false;
    if (readOwed)
        FReadWanted = false;
    if (writeOwed && HookWritable)
        HookWritable();
    if (readOwed && FState == State::Connected)
        DispatchReads();
}

void TFdSocket::TlsWriteActivated()
{
    FWriteNotifier->setEnabled(false);
    if (FState == State::Securing) {
        ContinueHandshake();
        return;
    }
    const bool readOwed = FReadWaitsForWrite && FReadWanted;
    const bool writeOwed = FSendRefused || !FReadWaitsForWrite;
    FReadWaitsForWrite = false;
    FSendRefused = false;
    if (writeOwed && HookWritable)
        HookWritable();
    if (readOwed && FState == State::Connected && FReadWanted) {
        FReadWanted = false;
        FReadNotifier->setEnabled(false);
        DispatchReads();
    }
}

// Decrypted bytes can wait inside OpenSSL with nothing left on the
// descriptor, and then its notifier never fires: while a read event is owed
// and such bytes wait, the event is raised from the loop instead.
void TFdSocket::TlsReadWantedAgain()
{
    if (FPendingKickQueued || !FTls || FTls->Pending() <= 0)
        return;
    FPendingKickQueued = true;
    QTimer::singleShot(0, this, [this] {
        Guarded([this] {
            FPendingKickQueued = false;
            if (!FTls || FState != State::Connected || !FReadWanted || FReadWaitsForWrite || FTls->Pending() <= 0)
                return;
            FReadWanted = false;
            FReadNotifier->setEnabled(false);
            if (FHangupTimer)
                FHangupTimer->stop();
            DispatchReads();
        });
    });
}

void TFdSocket::CloseTls()
{
    if (FTls) {
        FTls->Shutdown();
        FTls.reset();
    }
    FReadWanted = FReadWaitsForWrite = FWriteWaitsForRead = FSendRefused = false;
}

std::string TFdSocket::FailureText(TErrorEvent Event, int Code) const
{
    if (Event == eeTls)
        return FTlsError.empty() ? SocketErrorText(Code, Event) : FTlsError;
    if (FTls && FTls->Failed())
        return SocketErrorText(Code, Event) + ": " + FTls->FailureText();
    return SocketErrorText(Code, Event);
}

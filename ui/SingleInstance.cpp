#include "ui/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace {

constexpr int ConnectTryMs = 200;

} // namespace

TSingleInstance::TSingleInstance(const std::string& SettingsDir, QObject* Parent)
    : QObject(Parent), FName(NameFor(SettingsDir))
{
}

TSingleInstance::~TSingleInstance() = default;

QString TSingleInstance::NameFor(const std::string& SettingsDir)
{
    std::error_code ignored;
    std::filesystem::path dir = std::filesystem::weakly_canonical(std::filesystem::absolute(SettingsDir), ignored);
    if (dir.empty())
        dir = SettingsDir;
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray::fromStdString(dir.string()), QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("velmarin-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

bool TSingleInstance::Claim(std::chrono::milliseconds HandOver)
{
    // The lock decides who is first, even when two start at the same
    // moment; the socket only carries the request. A lock left by a process
    // that died is taken over.
    FLock = std::make_unique<QLockFile>(QDir(QDir::tempPath()).filePath(FName + QStringLiteral(".lock")));
    FLock->setStaleLockTime(0);
    if (!FLock->tryLock(0)) {
        if (FLock->error() != QLockFile::LockFailedError)
            throw std::runtime_error("Cannot create the lock file " + FLock->fileName().toStdString());
        FLock.reset();
        if (AskTheOtherToRaise(HandOver))
            return false;
        throw std::runtime_error("Velmarin already runs for this settings directory but does not answer");
    }
    return true;
}

void TSingleInstance::Listen()
{
    // A socket left behind by a copy that died would refuse the listen.
    QLocalServer::removeServer(FName);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!FServer->listen(FName))
        throw std::runtime_error("Cannot listen for other starts of the program: " +
                                 FServer->errorString().toStdString());
    connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::Serve);
}

bool TSingleInstance::AskTheOtherToRaise(std::chrono::milliseconds HandOver)
{
    // The first one holds the lock while it starts up, and listens once its
    // windows are there.
    QElapsedTimer elapsed;
    elapsed.start();
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(FName);
        if (socket.waitForConnected(ConnectTryMs)) {
            socket.write(RaiseRequest);
            const bool sent = socket.waitForBytesWritten(ConnectTryMs * 5) || socket.bytesToWrite() == 0;
            if (sent) {
                // The answer comes once the other one's loop has run it;
                // the request stands even without one.
                const auto left = std::max<qint64>(HandOver.count() - elapsed.elapsed(), ConnectTryMs);
                while (!socket.canReadLine() && socket.waitForReadyRead(static_cast<int>(left))) {
                }
                FRaised = socket.readLine() == RaisedAnswer;
                socket.disconnectFromServer();
                return true;
            }
        }
        if (elapsed.elapsed() >= HandOver.count())
            return false;
        QThread::msleep(ConnectTryMs / 2);
    }
}

void TSingleInstance::Serve()
{
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        // One request a connection, however the bytes come in.
        auto answer = [this, socket] {
            if (socket->property("answered").toBool() || !socket->canReadLine())
                return;
            socket->setProperty("answered", true);
            emit RaiseRequested();
            socket->write(RaisedAnswer);
            socket->flush();
        };
        connect(socket, &QLocalSocket::readyRead, this, answer);
        connect(socket, &QLocalSocket::disconnected, this, [socket, answer] {
            answer();
            socket->deleteLater();
        });
        answer();
    }
}

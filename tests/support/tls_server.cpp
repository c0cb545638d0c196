/*
 * Runs a blocking TLS server for the tests on a worker thread. The constructor loads the
 * certificate and key into one SSL_CTX, listens on a loopback port chosen by the system and starts
 * Serve. Serve handles connections one after another through ServeOne: wait for a client, run the
 * optional plain preamble, do the handshake, record its SNI name and protocol or its error under
 * FMutex, run the script, and shut down. Serve rereads its loop bound before each connection, so
 * ServeMore can raise it while the thread runs. Join and the destructor wait for FFinished only
 * for a bounded time.
 */
#include "tests/support/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Blocking socket calls and the wait for a client give up after this many seconds; Join allows 10
// seconds more.
constexpr int BlockingTimeoutSeconds = 20;

void SetTimeouts(int Fd)
{
    // The socket time-outs make blocking recv and send, and so OpenSSL's calls on them, fail
    // instead of hanging.
    timeval limit{BlockingTimeoutSeconds, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::string LastReason()
{
    // Reports the newest error in OpenSSL's queue, or "no reason" when the queue is empty.
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error ? ERR_reason_error_string(error) : nullptr;
    return reason ? reason : "no reason";
}

} // namespace

TlsTestServer::TlsTestServer(const std::string& CertFile, const std::string& KeyFile, Script Body, Preamble Plain,
                             int ReceiveBufferBytes, bool Tls12Only, int Connections)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("test server: bad certificate or key");
    }
    // The cap applies to every connection served, since they all share this context.
    if (Tls12Only)
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    FCtx = ctx;

    FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listener before listen so that accepted sockets start with it.
    if (ReceiveBufferBytes > 0)
        ::setsockopt(FListenFd, SOL_SOCKET, SO_RCVBUF, &ReceiveBufferBytes, sizeof ReceiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(FListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListenFd, 4) != 0 ||
        ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("test server: cannot listen");
    FPort = ntohs(address.sin_port);
    // The thread starts only after FCtx and FPort are set; the callbacks are moved into it.
    FThread = std::thread([this, Body = std::move(Body), Plain = std::move(Plain), Connections] {
        Serve(Body, Plain, Connections);
    });
}

TlsTestServer::~TlsTestServer()
{
    // If the thread is still running after the bounded wait, it is detached so the destructor
    // never blocks.
    Join();
    if (FThread.joinable())
        FThread.detach(); // cannot happen within the time-outs; never block the suite
    ::close(FListenFd);
    SSL_CTX_free(static_cast<SSL_CTX*>(FCtx));
}

bool TlsTestServer::Join()
{
    // The code polls FFinished every 5 ms because std::thread::join has no time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BlockingTimeoutSeconds + 10);
    while (!FFinished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (FFinished && FThread.joinable())
        FThread.join();
    return FFinished;
}

std::string TlsTestServer::ServerName() const
{
    std::lock_guard lock(FMutex);
    return FServerName;
}

std::string TlsTestServer::Protocol() const
{
    std::lock_guard lock(FMutex);
    return FProtocol;
}

std::string TlsTestServer::HandshakeError() const
{
    std::lock_guard lock(FMutex);
    return FHandshakeError;
}

void TlsTestServer::Serve(Script Body, Preamble Plain, int Connections)
{
    // A client that has gone must show as a failed write, not kill the
    // test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // SIGPIPE is blocked for this thread only, so a write to a client that has gone fails instead.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // The bound is reread each time round. For example, Connections 1 plus ServeMore(2) during the
    // first connection gives 3 connections served.
    for (int served = 0; served < Connections + FMoreConnections.load(); ++served)
        ServeOne(Body, Plain);
    // Set only after the last connection; Join relies on it.
    FFinished = true;
}

void TlsTestServer::ServeOne(const Script& Body, const Preamble& Plain)
{
    pollfd watch{FListenFd, POLLIN, 0};
    // If no client comes within 20 s, fd is -1 and this round still counts as one connection
    // served.
    const int fd = ::poll(&watch, 1, BlockingTimeoutSeconds * 1000) > 0 ? ::accept(FListenFd, nullptr, nullptr) : -1;
    if (fd >= 0) {
        SetTimeouts(fd);
        // With no preamble, TLS starts at once; a preamble that returns false closes the
        // connection without TLS.
        if (!Plain || Plain(fd)) {
            SSL* ssl = SSL_new(static_cast<SSL_CTX*>(FCtx));
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                {
                    std::lock_guard lock(FMutex);
                    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                    FServerName = name ? name : "";
                    FProtocol = SSL_get_version(ssl);
                }
                // Set before the script runs, so the test can see the finished handshake while the
                // script is still working.
                FHandshakeDone = true;
                if (Body)
                    Body(ssl);
                SSL_shutdown(ssl);
            } else {
                std::lock_guard lock(FMutex);
                // On failure, only the error is recorded; the earlier name and protocol stay.
                FHandshakeError = LastReason();
            }
            SSL_free(ssl);
        }
        ::close(fd);
    }
    // The queue is cleared so that the next LastReason reports nothing stale.
    ERR_clear_error();
}

bool TlsTestServer::WriteAll(SSL* Ssl, const std::string& Bytes)
{
    std::size_t done = 0;
    while (done < Bytes.size()) {
        std::size_t sent = 0;
        // Any failure, time-outs included, returns false; done grows by what each call reports as
        // written.
        if (SSL_write_ex(Ssl, Bytes.data() + done, Bytes.size() - done, &sent) != 1)
            return false;
        done += sent;
    }
    return true;
}

std::string TlsTestServer::ReadUntil(SSL* Ssl, const std::string& Until)
{
    std::string got;
    char chunk[4096];
    // Stops on a failed read, a time-out or a close, and returns what it has, which then lacks
    // Until.
    while (got.find(Until) == std::string::npos) {
        std::size_t n = 0;
        if (SSL_read_ex(Ssl, chunk, sizeof chunk, &n) != 1)
            break;
        got.append(chunk, n);
    }
    return got;
}

bool TlsTestServer::PlainWrite(int Fd, const std::string& Bytes)
{
    std::size_t done = 0;
    while (done < Bytes.size()) {
        const ssize_t sent = ::send(Fd, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
        // A zero or failed send ends with false; MSG_NOSIGNAL keeps a closed peer from raising a
        // signal.
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// One byte at a time, so that nothing after Until (the client's first TLS
// bytes) is taken from the handshake.
std::string TlsTestServer::PlainReadUntil(int Fd, const std::string& Until)
{
    std::string got;
    char byte;
    // Stops on close, error or time-out; find rescans the whole text after each byte.
    while (got.find(Until) == std::string::npos && ::recv(Fd, &byte, 1, 0) == 1)
        got.push_back(byte);
    return got;
}

} // namespace testsupport

#pragma once

// A TLS server for the tests, on 127.0.0.1 with a port the system picks. It
// serves one connection (or Connections, one after another, each with the
// same context, so that sessions can be resumed) on a thread of its own with blocking OpenSSL calls:
// an optional plain-text preamble (STARTTLS), the handshake, then the
// test's script. Every blocking call has a time-out, so a client that
// misbehaves ends the thread instead of hanging the test.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace testsupport {

class TlsTestServer {
public:
    // Runs on the server's thread after a successful handshake.
    using Script = std::function<void(ssl_st* Ssl)>;
    // Runs before the handshake over the plain descriptor (blocking, with
    // time-outs); returning false ends the connection without TLS.
    using Preamble = std::function<bool(int Fd)>;

    // ReceiveBufferBytes: the accepted socket's SO_RCVBUF (0: the
    // system's). Tls12Only: the server speaks TLS 1.2 at most (for
    // renegotiation).
    TlsTestServer(const std::string& CertFile, const std::string& KeyFile, Script Body, Preamble Plain = {},
                  int ReceiveBufferBytes = 0, bool Tls12Only = false, int Connections = 1);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    int Port() const { return FPort; }
    // The server's context, to be set up further before the first client
    // connects (or from a script, between connections).
    ssl_ctx_st* Context() const { return static_cast<ssl_ctx_st*>(FCtx); }
    // Serves Count more connections after those asked for at construction,
    // one after the other, the same way. Called before the last of those
    // has ended.
    void ServeMore(int Count) { FMoreConnections += Count; }
    // Waits (bounded) for the thread to end; true when it did.
    bool Join();
    bool Finished() const { return FFinished; }
    bool HandshakeDone() const { return FHandshakeDone; }
    // What the (last) handshake left behind: the SNI name ("" when none was sent),
    // the protocol, or OpenSSL's reason when it failed.
    std::string ServerName() const;
    std::string Protocol() const;
    std::string HandshakeError() const;

    // Blocking helpers for scripts.
    static bool WriteAll(ssl_st* Ssl, const std::string& Bytes);
    // Reads until Until appears (or the peer ends); returns all read.
    static std::string ReadUntil(ssl_st* Ssl, const std::string& Until);
    static bool PlainWrite(int Fd, const std::string& Bytes);
    static std::string PlainReadUntil(int Fd, const std::string& Until);

private:
    void Serve(Script Body, Preamble Plain, int Connections);
    void ServeOne(const Script& Body, const Preamble& Plain);

    int FListenFd = -1;
    int FPort = 0;
    void* FCtx = nullptr; // SSL_CTX
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FHandshakeDone{false};
    std::atomic<int> FMoreConnections{0};
    mutable std::mutex FMutex;
    std::string FServerName;
    std::string FProtocol;
    std::string FHandshakeError;
    std::thread FThread;
};

} // namespace testsupport

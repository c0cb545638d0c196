#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The descriptor as OpenSSL sees it. OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE when the server has gone; this one sends
// with MSG_NOSIGNAL, as the plain sockets do.

int FdOf(BIO* Bio)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(Bio)));
}

bool WouldBlock(int Error)
{
    return Error == EAGAIN || Error == EWOULDBLOCK || Error == EINTR;
}

int BioWrite(BIO* Bio, const char* Data, int Length)
{
    BIO_clear_retry_flags(Bio);
    const ssize_t sent = ::send(FdOf(Bio), Data, static_cast<std::size_t>(Length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && WouldBlock(errno))
        BIO_set_retry_write(Bio);
    return static_cast<int>(sent);
}

int BioRead(BIO* Bio, char* Data, int Length)
{
    BIO_clear_retry_flags(Bio);
    const ssize_t got = ::recv(FdOf(Bio), Data, static_cast<std::size_t>(Length), MSG_DONTWAIT);
    if (got < 0 && WouldBlock(errno))
        BIO_set_retry_read(Bio);
    return static_cast<int>(got);
}

long BioCtrl(BIO*, int Command, long, void*)
{
    return Command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* Bio)
{
    BIO_set_init(Bio, 1);
    return 1;
}

const BIO_METHOD* SocketBioMethod()
{
    struct Holder {
        BIO_METHOD* Method;
        Holder()
        {
            Method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmarin socket");
            BIO_meth_set_write(Method, BioWrite);
            BIO_meth_set_read(Method, BioRead);
            BIO_meth_set_ctrl(Method, BioCtrl);
            BIO_meth_set_create(Method, BioCreate);
        }
        ~Holder() { BIO_meth_free(Method); }
    };
    static const Holder holder;
    return holder.Method;
}

// ---------------------------------------------------------------------------
// The client context: the system's trust store plus the optional file.
// Loading the system's bundle costs milliseconds, so the last context is
// kept and used again while the trust file is the same (same path, size
// and modification time).

struct CtxFree {
    void operator()(SSL_CTX* Ctx) const { SSL_CTX_free(Ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

struct FileStamp {
    std::string Path;
    long long Size = -1;
    long long ModifiedNs = -1;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& Path)
{
    FileStamp stamp{Path};
    struct stat info {};
    if (!Path.empty() && ::stat(Path.c_str(), &info) == 0) {
        stamp.Size = static_cast<long long>(info.st_size);
        stamp.ModifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    }
    return stamp;
}

// ---------------------------------------------------------------------------
// Sessions the servers issued, offered again on the next connection to the
// same server, as proxies do: a resumed handshake skips the key exchange and
// the certificate check, so a session is offered only where that check was
// made for exactly the same host name, port and trust file. Tickets of
// TLS 1.3 are single-use: one is taken out when it is offered, and the
// server sends fresh ones after each handshake. A TLS 1.2 session goes back
// in after it resumed. Everything runs on the program's one thread.

// Host name, port and trust file (with its size and modification time, so
// that a changed file counts as other trust), in one string.
using SessionKey = std::string;

SessionKey KeyFor(const std::string& Host, int Port, const FileStamp& Trust)
{
    std::string key = Host;
    for (const std::string& part : {std::to_string(Port), Trust.Path, std::to_string(Trust.Size),
                                    std::to_string(Trust.ModifiedNs)}) {
        key.push_back('\0');
        key += part;
    }
    return key;
}

class SessionCache {
public:
    static constexpr std::size_t MaxServers = 8;
    static constexpr std::size_t MaxPerServer = 8;

    SessionCache() = default;
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;
    ~SessionCache()
    {
        for (Server& server : FServers)
            FreeAll(server);
    }

    // Takes over one reference to Session.
    void Put(const SessionKey& Key, SSL_SESSION* Session)
    {
        Server& server = FindOrAdd(Key);
        for (SSL_SESSION* held : server.Sessions)
            if (held == Session) {
                SSL_SESSION_free(Session);
                return;
            }
        server.Sessions.push_back(Session);
        if (server.Sessions.size() > MaxPerServer) {
            SSL_SESSION_free(server.Sessions.front());
            server.Sessions.pop_front();
        }
    }

    // The newest usable session for Key, with its reference, or null;
    // expired ones go on the way.
    SSL_SESSION* Take(const SessionKey& Key)
    {
        Server* server = Find(Key);
        const long long now = static_cast<long long>(std::time(nullptr));
        while (server && !server->Sessions.empty()) {
            SSL_SESSION* session = server->Sessions.back();
            server->Sessions.pop_back();
            if (now < EndOfLife(session) && SSL_SESSION_is_resumable(session) == 1)
                return session;
            SSL_SESSION_free(session);
        }
        return nullptr;
    }

    void Drop(const SessionKey& Key)
    {
        if (Server* server = Find(Key))
            FreeAll(*server);
    }

private:
    // When a session may no longer be offered: after OpenSSL's own timeout,
    // or sooner after the lifetime the server gave its ticket (in TLS 1.3
    // a lifetime of 0 means at once; in TLS 1.2 it means none was given).
    static long long EndOfLife(const SSL_SESSION* Session)
    {
        long long life = SSL_SESSION_get_timeout(Session);
        if (SSL_SESSION_has_ticket(Session) == 1) {
            const auto hint = static_cast<long long>(SSL_SESSION_get_ticket_lifetime_hint(Session));
            if (hint > 0 || SSL_SESSION_get_protocol_version(Session) == TLS1_3_VERSION)
                life = std::min(life, hint);
        }
        return static_cast<long long>(SSL_SESSION_get_time(Session)) + life;
    }

    struct Server {
        SessionKey Key;
        std::list<SSL_SESSION*> Sessions; // oldest first
    };

    static void FreeAll(Server& S)
    {
        for (SSL_SESSION* session : S.Sessions)
            SSL_SESSION_free(session);
        S.Sessions.clear();
    }

    // The server's entry, moved to the front (most recently used), or null.
    Server* Find(const SessionKey& Key)
    {
        for (auto it = FServers.begin(); it != FServers.end(); ++it)
            if (it->Key == Key) {
                FServers.splice(FServers.begin(), FServers, it);
                return &FServers.front();
            }
        return nullptr;
    }

    // The same, made when there is none; the least recently used server
    // goes when there are too many.
    Server& FindOrAdd(const SessionKey& Key)
    {
        if (Server* server = Find(Key))
            return *server;
        FServers.push_front(Server{Key, {}});
        if (FServers.size() > MaxServers) {
            FreeAll(FServers.back());
            FServers.pop_back();
        }
        return FServers.front();
    }

    std::list<Server> FServers; // most recently used first
};

SessionCache& Sessions()
{
    // OpenSSL first, so that its clean-up at exit runs after the sessions
    // have been freed (exit handlers run in reverse order).
    OPENSSL_init_ssl(0, nullptr);
    static SessionCache cache;
    return cache;
}

// The port of the server the descriptor is connected to; 0 when unknown.
int PeerPort(int Fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(Fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

std::string OpenSslReason()
{
    const unsigned long error = ERR_peek_last_error();
    const char* reason = error ? ERR_reason_error_string(error) : nullptr;
    return reason ? reason : "unknown error";
}

// A session the server issued: at the end of a full TLS 1.2 handshake, or
// as a TLS 1.3 ticket after it. Kept only from a verified server.
int KeepNewSession(SSL* Ssl, SSL_SESSION* Session)
{
    const auto* key = static_cast<const SessionKey*>(SSL_get_app_data(Ssl));
    if (!key || key->empty() || SSL_get_verify_result(Ssl) != X509_V_OK || SSL_SESSION_is_resumable(Session) != 1)
        return 0;
    Sessions().Put(*key, Session);
    return 1; // the cache holds the reference now
}

// A fresh context, or null with Error set.
CtxPtr MakeContext(const std::string& CaFile, std::string& Error)
{
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        Error = "TLS could not be set up: " + OpenSslReason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), KeepNewSession);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        Error = "the system's trusted certificates could not be loaded: " + OpenSslReason();
        return nullptr;
    }
    if (!CaFile.empty()) {
        if (::access(CaFile.c_str(), R_OK) != 0) {
            Error = "cannot read the trust file " + CaFile + ": " + std::strerror(errno);
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx.get(), CaFile.c_str(), nullptr) != 1) {
            Error = "the trust file " + CaFile + " holds no usable PEM certificate";
            return nullptr;
        }
    }
    return ctx;
}

// The context for CaFile; the caller takes its own reference.
SSL_CTX* ContextFor(const std::string& CaFile, std::string& Error)
{
    // OpenSSL first, so that its clean-up at exit runs after the cached
    // context below has been freed (exit handlers run in reverse order).
    OPENSSL_init_ssl(0, nullptr);
    static CtxPtr cached;
    static FileStamp cachedStamp;
    const FileStamp stamp = StampOf(CaFile);
    if (!cached || !(stamp == cachedStamp)) {
        CtxPtr fresh = MakeContext(CaFile, Error);
        if (!fresh)
            return nullptr;
        cached = std::move(fresh);
        cachedStamp = stamp;
    }
    return cached.get();
}

// "[::1]" and "::1" are both address literals; the brackets go.
bool AddressLiteral(const std::string& Host, std::string& Bare)
{
    Bare = Host;
    if (Bare.size() > 2 && Bare.front() == '[' && Bare.back() == ']')
        Bare = Bare.substr(1, Bare.size() - 2);
    unsigned char address[16];
    return ::inet_pton(AF_INET, Bare.c_str(), address) == 1 || ::inet_pton(AF_INET6, Bare.c_str(), address) == 1;
}

bool Untrusted(long Verify)
{
    switch (Verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

bool PeerGone(int Error)
{
    return Error == 0 || Error == ECONNRESET || Error == EPIPE;
}

bool UnexpectedEof()
{
    return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

} // namespace

const char* TlsFailureName(int Code)
{
    switch (Code) {
    case tfNone: return "no error";
    case tfSetup: return "TLS could not be set up";
    case tfUntrusted: return "certificate not trusted";
    case tfHostMismatch: return "host name does not match";
    case tfExpired: return "certificate expired";
    case tfNotYetValid: return "certificate not yet valid";
    case tfRejected: return "certificate rejected";
    case tfClosed: return "server closed the connection during the TLS handshake";
    case tfProtocol: return "TLS handshake failed";
    }
    return "TLS error";
}

TTlsSession::TTlsSession(int Fd, const TTlsOptions& Options)
{
    SetUp(Fd, Options);
}

TTlsSession::~TTlsSession()
{
    SSL_free(FSsl);
}

void TTlsSession::SetUp(int Fd, const TTlsOptions& Options)
{
    ERR_clear_error();
    std::string bare;
    const bool literal = AddressLiteral(Options.HostName, bare);
    FHost = bare;
    if (!literal && !FHost.empty() && FHost.back() == '.')
        FHost.pop_back();
    if (FHost.empty()) {
        SetFailure(tfSetup, "no host name to check the server's certificate against");
        return;
    }
    std::string error;
    SSL_CTX* ctx = ContextFor(Options.CaFile, error);
    if (!ctx) {
        SetFailure(tfSetup, error);
        return;
    }
    FSsl = SSL_new(ctx);
    BIO* bio = FSsl ? BIO_new(SocketBioMethod()) : nullptr;
    if (!bio) {
        SetFailure(tfSetup, "TLS could not be set up: " + OpenSslReason());
        return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(Fd)));
    SSL_set_bio(FSsl, bio, bio);
    SSL_set_connect_state(FSsl);

    X509_VERIFY_PARAM* param = SSL_get0_param(FSsl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool checked = false;
    if (literal) {
        checked = X509_VERIFY_PARAM_set1_ip_asc(param, FHost.c_str()) == 1;
    } else {
        checked = SSL_set1_host(FSsl, FHost.c_str()) == 1 && SSL_set_tlsext_host_name(FSsl, FHost.c_str()) == 1;
    }
    if (!checked) {
        SetFailure(tfSetup, "cannot check the server's certificate against the host name " + FHost);
        return;
    }
    OfferCachedSession(Fd, Options.CaFile);
}

// A session from an earlier connection to the same server under the same
// trust, if one is kept; the server may still refuse it, and then the
// handshake is a full one with the certificate checked.
void TTlsSession::OfferCachedSession(int Fd, const std::string& CaFile)
{
    const int port = PeerPort(Fd);
    if (port == 0)
        return;
    FResumeKey = KeyFor(FHost, port, StampOf(CaFile));
    SSL_set_app_data(FSsl, &FResumeKey);
    if (SSL_SESSION* session = Sessions().Take(FResumeKey)) {
        SSL_set_session(FSsl, session);
        SSL_SESSION_free(session);
    }
}

void TTlsSession::SetFailure(TTlsFailure Failure, std::string Text, int SystemError)
{
    FFailure = Failure;
    FFailureText = std::move(Text);
    FSystemError = SystemError;
    FBroken = true;
}

TTlsSession::Status TTlsSession::Handshake()
{
    if (Failed())
        return Status::Failed;
    if (FEstablished)
        return Status::Done;
    ++FHandshakeSteps;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(FSsl);
    if (result == 1) {
        FEstablished = true;
        KeepResumedSession();
        return Status::Done;
    }
    const int error = SSL_get_error(FSsl, result);
    if (error == SSL_ERROR_WANT_READ)
        return Status::WantRead;
    if (error == SSL_ERROR_WANT_WRITE)
        return Status::WantWrite;
    HandshakeFailed(error);
    // Whatever is kept for this server may be what it could not take.
    if (!FResumeKey.empty())
        Sessions().Drop(FResumeKey);
    return Status::Failed;
}

// A TLS 1.2 session may be resumed again and again (OpenSSL reports it as
// new only once); a TLS 1.3 ticket is spent, and the server sends new ones.
void TTlsSession::KeepResumedSession()
{
    if (!FResumeKey.empty() && SSL_session_reused(FSsl) == 1 && SSL_version(FSsl) < TLS1_3_VERSION)
        if (SSL_SESSION* session = SSL_get1_session(FSsl))
            Sessions().Put(FResumeKey, session);
}

void TTlsSession::HandshakeFailed(int SslError)
{
    const int systemError = errno;
    const long verify = SSL_get_verify_result(FSsl);
    const std::string certificate = "certificate for " + FHost;
    if (verify != X509_V_OK) {
        if (Untrusted(verify))
            SetFailure(tfUntrusted, certificate + " not trusted");
        else if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
            SetFailure(tfHostMismatch, "host name does not match: the certificate is not for " + FHost);
        else if (verify == X509_V_ERR_CERT_HAS_EXPIRED)
            SetFailure(tfExpired, certificate + " expired");
        else if (verify == X509_V_ERR_CERT_NOT_YET_VALID)
            SetFailure(tfNotYetValid, certificate + " not yet valid");
        else
            SetFailure(tfRejected, certificate + " rejected: " + X509_verify_cert_error_string(verify));
        return;
    }
    const bool closed = SslError == SSL_ERROR_ZERO_RETURN ||
                        (SslError == SSL_ERROR_SYSCALL && PeerGone(systemError)) ||
                        (SslError == SSL_ERROR_SSL && UnexpectedEof());
    if (closed) {
        SetFailure(tfClosed, "server closed the connection during the TLS handshake");
    } else if (SslError == SSL_ERROR_SYSCALL) {
        SetFailure(tfProtocol, "TLS handshake with " + FHost + " failed: " + std::strerror(systemError), systemError);
    } else {
        SetFailure(tfProtocol, "TLS handshake with " + FHost + " failed: " + OpenSslReason());
    }
}

TTlsSession::Status TTlsSession::Read(void* Buf, int Count, int& Got)
{
    Got = 0;
    if (Failed() || !FEstablished)
        return Status::Failed;
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int result = SSL_read_ex(FSsl, Buf, static_cast<std::size_t>(Count), &got);
    if (result == 1) {
        Got = static_cast<int>(got);
        return Status::Done;
    }
    return IoFailed(SSL_get_error(FSsl, result), false);
}

TTlsSession::Status TTlsSession::Write(const void* Buf, int Count, int& Sent)
{
    Sent = 0;
    if (Failed() || !FEstablished)
        return Status::Failed;
    ERR_clear_error();
    errno = 0;
    std::size_t sent = 0;
    const int result = SSL_write_ex(FSsl, Buf, static_cast<std::size_t>(Count), &sent);
    if (result == 1) {
        Sent = static_cast<int>(sent);
        return Status::Done;
    }
    return IoFailed(SSL_get_error(FSsl, result), true);
}

// A read that finds the server gone is an end of stream, as with plain
// TCP: SMTP frames its own data, so a missing close_notify truncates
// nothing the relay would pass on as complete. A write that finds it gone
// is a failed send.
TTlsSession::Status TTlsSession::IoFailed(int SslError, bool Writing)
{
    const int systemError = errno;
    if (SslError == SSL_ERROR_WANT_READ)
        return Status::WantRead;
    if (SslError == SSL_ERROR_WANT_WRITE)
        return Status::WantWrite;
    const bool gone = SslError == SSL_ERROR_ZERO_RETURN || (SslError == SSL_ERROR_SYSCALL && PeerGone(systemError)) ||
                      (SslError == SSL_ERROR_SSL && UnexpectedEof());
    if (gone && !Writing) {
        if (SslError != SSL_ERROR_ZERO_RETURN)
            FBroken = true;
        return Status::Closed;
    }
    if (gone)
        SetFailure(tfProtocol, "the TLS connection to " + FHost + " was closed", systemError ? systemError : EPIPE);
    else if (SslError == SSL_ERROR_SYSCALL)
        SetFailure(tfProtocol, "TLS connection to " + FHost + " failed: " + std::strerror(systemError), systemError);
    else
        SetFailure(tfProtocol, "TLS error on the connection to " + FHost + ": " + OpenSslReason());
    return Status::Failed;
}

int TTlsSession::Pending() const
{
    return FSsl && FEstablished ? SSL_pending(FSsl) : 0;
}

void TTlsSession::Shutdown()
{
    if (!FSsl || !FEstablished || FBroken)
        return;
    ERR_clear_error();
    SSL_shutdown(FSsl);
    FBroken = true;
}

std::string TTlsSession::ProtocolVersion() const
{
    return FSsl && FEstablished ? SSL_get_version(FSsl) : "";
}

#pragma once

// A client TLS session (OpenSSL 3) over an already connected, non-blocking
// descriptor. The socket layer (platform/sockets.h) drives it from its
// notifiers; nothing here touches Qt.
//
// The server's certificate is always verified: its chain against the
// system's trust store plus an optional PEM file, and its names against the
// host the program was told to reach (a DNS name, or an address literal).
// SNI is sent for names. TLS 1.2 is the oldest version offered. There is no
// way to turn any of this off.
//
// Sessions are resumed: the session a server issues (a TLS 1.3 ticket or a
// TLS 1.2 session) is kept, process-wide, for its host name, port and trust
// file, and offered on the next connection with all three the same; never
// under another name or other trust. A handshake that fails drops what is
// kept for its server.
//
// Buffering is OpenSSL's own: one record being read and one being written
// (about 17 KB each). Writes are partial (a call takes at most one record's
// worth), and a write refused with Status::WantWrite/WantRead must be
// repeated with the same bytes at its start, at least as many, from
// wherever they now lie (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER): the relay's
// Buffer, which keeps unsent bytes and moves them down, does exactly that.

#include <memory>
#include <string>

struct ssl_st;

// Why a session failed: the code that OnError receives with eeTls.
enum TTlsFailure : int {
    tfNone = 0,
    tfSetup = 1,          // the session could not be set up (e.g. an unreadable trust file)
    tfUntrusted = 2,      // the chain does not lead to a trusted certificate
    tfHostMismatch = 3,   // the certificate is not for the host name (or address)
    tfExpired = 4,        // the certificate's validity has ended
    tfNotYetValid = 5,    // the certificate's validity has not begun
    tfRejected = 6,       // any other verification failure
    tfClosed = 7,         // the server closed (or reset) the connection during the handshake
    tfProtocol = 8,       // the handshake failed otherwise (no common version, not TLS, an alert)
};

// Short words for a failure code ("certificate not trusted").
const char* TlsFailureName(int Code);

struct TTlsOptions {
    // The name or address literal (IPv4, or IPv6 with or without brackets)
    // the certificate must be for. Required.
    std::string HostName;
    // PEM certificates trusted in addition to the system's; empty: none.
    std::string CaFile;
};

class TTlsSession {
public:
    enum class Status {
        Done,      // the call did what it was asked
        WantRead,  // call again once the descriptor is readable
        WantWrite, // call again once the descriptor is writable
        Closed,    // the peer ended the session (close_notify or end of stream)
        Failed,    // see Failure(), FailureText(), SystemError()
    };

    // Sets the session up over Fd (which stays the caller's to close). A
    // setup failure shows as Failed() with tfSetup and its text; the calls
    // below then return Status::Failed.
    TTlsSession(int Fd, const TTlsOptions& Options);
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // One step of the client handshake. Done once it is complete.
    Status Handshake();
    // Reads up to Count decrypted bytes into Buf; Got is set on Done.
    // SSL_read may want to write (Status::WantWrite), and the reverse.
    Status Read(void* Buf, int Count, int& Got);
    // Encrypts and sends up to one record's worth of Buf; Sent is set on
    // Done.
    Status Write(const void* Buf, int Count, int& Sent);
    // Decrypted bytes held inside OpenSSL, readable with no descriptor
    // readiness at all.
    int Pending() const;
    // Sends close_notify if the session is established and the descriptor
    // can take it now; never waits for the peer's.
    void Shutdown();

    bool Established() const { return FEstablished; }
    bool Failed() const { return FFailure != tfNone; }
    TTlsFailure Failure() const { return FFailure; }
    // A sentence a person can act on, naming the host where it helps.
    const std::string& FailureText() const { return FFailureText; }
    // The errno of a failure that came from the descriptor, else 0.
    int SystemError() const { return FSystemError; }
    // How many handshake steps ran: a handshake that waits must not spin.
    int HandshakeSteps() const { return FHandshakeSteps; }
    // The negotiated protocol ("TLSv1.3"), once established.
    std::string ProtocolVersion() const;

private:
    void SetUp(int Fd, const TTlsOptions& Options);
    void OfferCachedSession(int Fd, const std::string& CaFile);
    void KeepResumedSession();
    void HandshakeFailed(int SslError);
    Status IoFailed(int SslError, bool Writing);
    void SetFailure(TTlsFailure Failure, std::string Text, int SystemError = 0);

    ssl_st* FSsl = nullptr;
    std::string FHost;
    // Where this server's sessions are kept (see tls.cpp); empty: nowhere.
    std::string FResumeKey;
    bool FEstablished = false;
    bool FBroken = false; // a fatal error: no close_notify may follow
    TTlsFailure FFailure = tfNone;
    std::string FFailureText;
    int FSystemError = 0;
    int FHandshakeSteps = 0;
};

#pragma once

// The relay's own STARTTLS preamble with the server, before the mail client
// hears anything: read the greeting, send EHLO, require STARTTLS among the
// extensions, send STARTTLS, expect 220, then the handshake. Only after it
// does the client receive the server's greeting (kept from the preamble),
// and its own EHLO then reaches the server inside TLS, where the server
// answers it afresh.
//
// Plain code over bytes, no sockets: the caller feeds what the server sent,
// in any split, sends what Received returns, and starts TLS once
// ReadyForTls() holds. Nothing of the client's is ever sent in plain text,
// and a server that does not offer STARTTLS is an error, not a fallback.
//
// The state is bounded: one line of at most MaxLineLength bytes, and a
// greeting of at most MaxReplyBytes, kept whole for the client.

#include "relay/reply_line.h"

#include <cstddef>
#include <string>

class TStartTlsPreamble {
public:
    enum class TState {
        AwaitGreeting,      // nothing sent yet
        AwaitEhloReply,     // "EHLO <name>" handed out
        AwaitStartTlsReply, // "STARTTLS" handed out
        StartTls,           // the server said 220: start the handshake now
        Failed,             // see FailureReason()
    };

    static constexpr std::size_t MaxLineLength = 2048;
    static constexpr std::size_t MaxReplyBytes = 16384;
    // How much of a server's reply line a failure reason quotes.
    static constexpr std::size_t MaxQuotedLength = 200;

    // EhloName: the name the relay gives in its EHLO (anything but
    // printable ASCII is dropped from it).
    explicit TStartTlsPreamble(const std::string& EhloName);

    // Takes bytes from the server. Returns the bytes to send to the server
    // now ("EHLO <name>\r\n" or "STARTTLS\r\n"), or an empty string.
    std::string Received(const char* Data, std::size_t Length);
    // The server closed the connection. Before StartTls that is a failure.
    void Closed();

    TState State() const { return FState; }
    bool ReadyForTls() const { return FState == TState::StartTls; }
    bool Failed() const { return FState == TState::Failed; }
    // Why the preamble failed, for the relay's "421 4.7.0 " reply: one line
    // of printable ASCII, quoting the server's reply where there is one.
    const std::string& FailureReason() const { return FReason; }
    // The server's greeting as it came, every line with its line end: what
    // the client is to receive first once TLS is up.
    const std::string& Greeting() const { return FGreeting; }

private:
    // One complete reply line, without its line end; Raw with it.
    void LineDone(const std::string& Raw);
    void ReplyDone();
    void Fail(std::string Reason);
    std::string Quoted(const std::string& Line) const;

    TState FState = TState::AwaitGreeting;
    std::string FEhloName;
    TReplyLineReader FReader;
    std::string FLine;        // the unfinished line, with what ends it so far
    std::string FFirstLine;   // the current reply's first line
    int FCode = 0;            // the current reply's code, 0 before its first line
    std::size_t FReplyBytes = 0;
    bool FReplyComplete = false;
    bool FStartTlsOffered = false;
    std::string FGreeting;
    std::string FReason;
    std::string FToSend;
};

// The relay's STARTTLS preamble, driven directly with server dialogues
// split at every byte.

#include "platform/sockets.h"
#include "relay/starttls.h"
#include "tests/support/loop.h"
#include "tests/support/tls_pki.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using TState = TStartTlsPreamble::TState;

// The exact bytes the preamble must send for the name "relay.example" that Play gives it.
const std::string Ehlo = "EHLO relay.example\r\n";
const std::string StartTls = "STARTTLS\r\n";

// One scripted server exchange and the outcome it must give: Sent is compared with the
// concatenation of every string Received returns, and Greeting with what the preamble kept of the
// server's greeting.
struct Dialogue {
    const char* Name;
    std::vector<std::string> Replies; // the server's replies, one per turn
    // When true, Play calls Closed() once every reply has been fed.
    bool ClosesAfter;                 // the server then closes
    std::string Sent;                 // all the relay sends
    TState State;
    std::string Reason;
    std::string Greeting;
};

// A multi-line EHLO reply with STARTTLS in the middle, so the keyword is found among the extension
// lines and not only on the last one.
const std::string Extensions = "250-mx.example.org Hello\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n"
                               "250-STARTTLS\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n";

// Failure reasons quote only the first line of a reply ("421-busy"). The first line of an EHLO
// reply is the server's name, so "250 STARTTLS" alone offers nothing. A malformed first line
// leaves Greeting empty. A close after the 220 to STARTTLS keeps the StartTls state. In the last
// case, the bytes 0x01, 0x7f and 0x1b each appear as '?' in the reason.
const std::vector<Dialogue> Dialogues = {
    {"plain success", {"220 mx.example.org ESMTP\r\n", Extensions, "220 2.0.0 Ready to start TLS\r\n"}, false,
     Ehlo + StartTls, TState::StartTls, "", "220 mx.example.org ESMTP\r\n"},
    {"multi-line greeting kept whole",
     {"220-mx.example.org ESMTP\r\n220-no spam please\r\n220 ready\r\n", Extensions, "220 go ahead\r\n"}, false,
     Ehlo + StartTls, TState::StartTls, "", "220-mx.example.org ESMTP\r\n220-no spam please\r\n220 ready\r\n"},
    {"bare line feeds", {"220 mx\n", "250-mx\n250 STARTTLS\n", "220\n"}, false, Ehlo + StartTls, TState::StartTls,
     "", "220 mx\n"},
    {"keyword in lower case, last line", {"220 mx\r\n", "250-mx\r\n250 starttls\r\n", "220 ok\r\n"}, false,
     Ehlo + StartTls, TState::StartTls, "", "220 mx\r\n"},
    {"closed after the 220 is no concern here", {"220 mx\r\n", Extensions, "220 ok\r\n"}, true, Ehlo + StartTls,
     TState::StartTls, "", "220 mx\r\n"},

    {"greeting not 220", {"554 5.3.2 no service for you\r\n"}, false, "", TState::Failed,
     "server did not greet with 220: 554 5.3.2 no service for you", "554 5.3.2 no service for you\r\n"},
    {"multi-line greeting not 220", {"421-busy\r\n421 try later\r\n"}, false, "", TState::Failed,
     "server did not greet with 220: 421-busy", "421-busy\r\n421 try later\r\n"},
    {"EHLO refused", {"220 mx\r\n", "502 5.5.1 command not implemented\r\n"}, false, Ehlo, TState::Failed,
     "server refused EHLO: 502 5.5.1 command not implemented", "220 mx\r\n"},
    {"no STARTTLS offered", {"220 mx\r\n", "250-mx\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n"}, false, Ehlo,
     TState::Failed, "server does not offer STARTTLS", "220 mx\r\n"},
    {"a longer keyword is not STARTTLS", {"220 mx\r\n", "250-mx\r\n250-STARTTLSX\r\n250 XSTARTTLS\r\n"}, false, Ehlo,
     TState::Failed, "server does not offer STARTTLS", "220 mx\r\n"},
    {"the server's own name is not an extension", {"220 mx\r\n", "250 STARTTLS\r\n"}, false, Ehlo, TState::Failed,
     "server does not offer STARTTLS", "220 mx\r\n"},
    {"STARTTLS refused", {"220 mx\r\n", Extensions, "454 4.7.0 TLS not available due to temporary reason\r\n"},
     false, Ehlo + StartTls, TState::Failed,
     "server refused STARTTLS: 454 4.7.0 TLS not available due to temporary reason", "220 mx\r\n"},
    {"data after the 220 to STARTTLS", {"220 mx\r\n", Extensions, "220 go ahead\r\n250 injected\r\n"}, false,
     Ehlo + StartTls, TState::Failed, "server sent data after its reply to STARTTLS", "220 mx\r\n"},
    {"malformed line", {"hello there\r\n"}, false, "", TState::Failed,
     "server sent a malformed reply: hello there", ""},
    {"codes that change inside a reply", {"220 mx\r\n", "250-mx\r\n251-STARTTLS\r\n250 OK\r\n"}, false, Ehlo,
     TState::Failed, "server sent a malformed reply: 251-STARTTLS", "220 mx\r\n"},
    {"closed before the greeting", {}, true, "", TState::Failed, "server closed the connection before TLS started",
     ""},
    {"closed in the middle of the greeting", {"220-mx\r\n220 rea"}, true, "", TState::Failed,
     "server closed the connection before TLS started", "220-mx\r\n"},
    {"closed after EHLO", {"220 mx\r\n"}, true, Ehlo, TState::Failed,
     "server closed the connection before TLS started", "220 mx\r\n"},
    {"closed after STARTTLS", {"220 mx\r\n", Extensions}, true, Ehlo + StartTls, TState::Failed,
     "server closed the connection before TLS started", "220 mx\r\n"},
    {"the server's words cannot break the relay's reply line", {"554 bad\x01\x7f\x1b[0m text\r\n"}, false, "",
     TState::Failed, "server did not greet with 220: 554 bad???[0m text", "554 bad\x01\x7f\x1b[0m text\r\n"},
};

// Mirrors the last four fields of Dialogue so that ExpectOutcome can compare them field by field.
struct Outcome {
    std::string Sent;
    TState State;
    std::string Reason;
    std::string Greeting;
};

using Splitter = std::function<std::vector<std::string>(const std::string&)>;

// A fresh preamble for each run keeps one split from leaking state into the next. Replies are fed
// in order without checking what was sent between them; Sent catches any command sent too early or
// too late.
Outcome Play(const Dialogue& D, const Splitter& Split)
{
    TStartTlsPreamble preamble("relay.example");
    std::string sent;
    for (const std::string& reply : D.Replies) {
        for (const std::string& chunk : Split(reply))
            sent += preamble.Received(chunk.data(), chunk.size());
    }
    if (D.ClosesAfter)
        preamble.Closed();
    return {sent, preamble.State(), preamble.FailureReason(), preamble.Greeting()};
}

void ExpectOutcome(const Dialogue& D, const Outcome& O)
{
    EXPECT_EQ(O.Sent, D.Sent);
    // Compared as int so that a mismatch prints as a number.
    EXPECT_EQ(static_cast<int>(O.State), static_cast<int>(D.State));
    EXPECT_EQ(O.Reason, D.Reason);
    EXPECT_EQ(O.Greeting, D.Greeting);
}

// The same dialogue fed whole and then one byte per call must give one outcome, so line assembly
// cannot depend on where reads end.
TEST(StartTlsPreamble, DialoguesWholeAndByteByByte)
{
    for (const Dialogue& d : Dialogues) {
        SCOPED_TRACE(d.Name);
        ExpectOutcome(d, Play(d, [](const std::string& Reply) { return std::vector<std::string>{Reply}; }));
        ExpectOutcome(d, Play(d, [](const std::string& Reply) {
                          std::vector<std::string> bytes;
                          for (char c : Reply)
                              bytes.emplace_back(1, c);
                          return bytes;
                      }));
    }
}

// Every reply is cut in two at each offset from 1 to one below the longest reply's length; replies
// no longer than the offset go in whole. For "220 mx\r\n" at offset 3 the pieces are "220" and "
// mx\r\n". With no replies, longest is 0 and nothing runs.
TEST(StartTlsPreamble, DialoguesSplitAtEveryByte)
{
    for (const Dialogue& d : Dialogues) {
        SCOPED_TRACE(d.Name);
        std::size_t longest = 0;
        for (const std::string& reply : d.Replies)
            longest = std::max(longest, reply.size());
        for (std::size_t at = 1; at < longest; ++at) {
            SCOPED_TRACE(at);
            ExpectOutcome(d, Play(d, [at](const std::string& Reply) {
                              if (at >= Reply.size())
                                  return std::vector<std::string>{Reply};
                              return std::vector<std::string>{Reply.substr(0, at), Reply.substr(at)};
                          }));
        }
    }
}

// The server may not answer what it has not been asked: a greeting that
// arrives together with more replies is a server out of step.
TEST(StartTlsPreamble, RepliesBeforeTheQuestionAreRefused)
{
    // The greeting and a full EHLO reply arrive in one chunk, before any EHLO was sent; the
    // preamble fails and does not send EHLO either.
    TStartTlsPreamble preamble("relay.example");
    const std::string early = "220 mx\r\n250-mx\r\n250 STARTTLS\r\n";
    EXPECT_EQ(preamble.Received(early.data(), early.size()), "");
    EXPECT_TRUE(preamble.Failed());
    EXPECT_EQ(preamble.FailureReason(), "server sent data out of turn");
}

// A failed preamble stays failed and sends nothing more, whatever follows.
TEST(StartTlsPreamble, NothingIsSentAfterAFailure)
{
    // After a failure, further data gets no answer, and Closed() does not replace the first
    // reason.
    TStartTlsPreamble preamble("relay.example");
    const std::string refused = "554 go away\r\n";
    preamble.Received(refused.data(), refused.size());
    ASSERT_TRUE(preamble.Failed());
    const std::string more = "220 changed my mind\r\n";
    EXPECT_EQ(preamble.Received(more.data(), more.size()), "");
    preamble.Closed();
    EXPECT_EQ(preamble.FailureReason(), "server did not greet with 220: 554 go away");
}

// Bounded state: a line, or a reply, without end fails instead of growing.
TEST(StartTlsPreamble, EndlessLinesAndRepliesFail)
{
    {
        TStartTlsPreamble preamble("relay.example");
        // No CR LF ever comes, and the line is already MaxLineLength + 14 bytes long, so the line
        // limit has to trip.
        const std::string line = "220 " + std::string(TStartTlsPreamble::MaxLineLength + 10, 'x');
        preamble.Received(line.data(), line.size());
        EXPECT_TRUE(preamble.Failed());
        EXPECT_EQ(preamble.FailureReason(), "server reply too long");
    }
    {
        TStartTlsPreamble preamble("relay.example");
        // Each line is complete and short, but a 220- continuation never ends the reply, so only
        // the whole-reply limit can stop it. The loop is capped at ten times MaxReplyBytes in case
        // the preamble never fails.
        const std::string line = "220-a line of a greeting that does not end\r\n";
        std::size_t fed = 0;
        while (!preamble.Failed() && fed < 10 * TStartTlsPreamble::MaxReplyBytes) {
            preamble.Received(line.data(), line.size());
            fed += line.size();
        }
        EXPECT_TRUE(preamble.Failed());
        EXPECT_EQ(preamble.FailureReason(), "server reply too long");
        // What is kept of the greeting stays within the same limit.
        EXPECT_LE(preamble.Greeting().size(), TStartTlsPreamble::MaxReplyBytes);
    }
    {
        // A long reply line is quoted in part only.
        TStartTlsPreamble preamble("relay.example");
        // The quote is the line cut to MaxQuotedLength characters ("554 " plus MaxQuotedLength - 4
        // y's) followed by "...".
        const std::string line = "554 " + std::string(1000, 'y') + "\r\n";
        preamble.Received(line.data(), line.size());
        EXPECT_EQ(preamble.FailureReason(),
                  "server did not greet with 220: 554 " +
                      std::string(TStartTlsPreamble::MaxQuotedLength - 4, 'y') + "...");
    }
}

TEST(StartTlsPreamble, TheEhloNameIsOneWordOfPrintableText)
{
    // Spaces and the CR LF are dropped from the name, leaving one word, so the name cannot inject
    // a second command; an empty name becomes "localhost".
    TStartTlsPreamble preamble("bad name\r\nRCPT TO:<x@y>");
    const std::string greeting = "220 mx\r\n";
    EXPECT_EQ(preamble.Received(greeting.data(), greeting.size()), "EHLO badnameRCPTTO:<x@y>\r\n");
    TStartTlsPreamble unnamed("");
    EXPECT_EQ(unnamed.Received(greeting.data(), greeting.size()), "EHLO localhost\r\n");
}

// The preamble over a real connection: a plain dialogue with an OpenSSL
// server on loopback, the handshake on the same socket, then the client's
// EHLO inside TLS, answered afresh.
struct PreambleOverSocket {
    // Drives a real TClientSocket with the preamble: before Secured, each read goes to Preamble
    // and its answer goes back in plain text; once ReadyForTls holds, StartTls runs on the same
    // socket, and later reads are collected in Secured. TlsHostName matches the name on the
    // certificate the tests issue.
    explicit PreambleOverSocket(int Port, const std::string& CaFile) : Preamble("relay.example")
    {
        Gateway.Host = "127.0.0.1";
        Gateway.Port = Port;
        Gateway.TlsHostName = "mail.example.org";
        Gateway.TlsCaFile = CaFile;
        Gateway.OnRead = [this](QObject*, TCustomWinSocket* S) {
            // A 512-byte buffer can split the server's replies over several reads, which the
            // preamble has to reassemble.
            char buf[512];
            const int got = S->ReceiveBuf(buf, sizeof buf);
            if (got <= 0)
                return;
            if (Gateway.Secured()) {
                Secured.append(buf, static_cast<std::size_t>(got));
                return;
            }
            const std::string reply = Preamble.Received(buf, static_cast<std::size_t>(got));
            if (!reply.empty())
                S->SendBuf(reply.data(), static_cast<int>(reply.size()));
            // Checked after the send, so any command the preamble produced goes out in plain text
            // before the handshake starts.
            if (Preamble.ReadyForTls())
                Gateway.StartTls();
        };
        Gateway.OnSecured = [this](QObject*, TCustomWinSocket* S) {
            // The greeting is captured from the plain-text phase, and the client's EHLO is sent
            // only once the connection is secured.
            ClientSaw = Preamble.Greeting();
            S->SendBuf("EHLO client\r\n", 13);
        };
        Gateway.OnDisconnect = [this](QObject*, TCustomWinSocket*) {
            Preamble.Closed();
            Closed = true;
        };
        Gateway.OnError = [this](QObject*, TCustomWinSocket*, TErrorEvent, int& Code) {
            // Recording the TLS error ends the test's wait loop instead of leaving it to wait for
            // a reply that never comes.
            Error = Gateway.TlsError();
            Code = 0;
        };
        // All handlers are set before connecting, so no event comes before its handler.
        Gateway.SetActive(true);
    }
    TStartTlsPreamble Preamble;
    TClientSocket Gateway;
    std::string ClientSaw;
    std::string Secured;
    std::string Error;
    bool Closed = false;
};

// What a plain-text server read for a while: nothing may come after the
// EHLO when STARTTLS is not on offer.
std::string PlainReadFor(int Fd, int Milliseconds)
{
    // Every poll restarts the wait, so reading stops only after Milliseconds with nothing new, or
    // when recv reports a close or an error.
    std::string got;
    pollfd watch{Fd, POLLIN, 0};
    char buf[256];
    while (::poll(&watch, 1, Milliseconds) > 0) {
        const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(StartTlsPreamble, OverARealConnectionTheClientsEhloGoesInsideTls)
{
    testsupport::ThrowawayPki pki;
    const auto cert = pki.Issue("mx", {{"mail.example.org"}, {}});
    std::string plainSeen;
    testsupport::TlsTestServer server(
        cert.CertFile, cert.KeyFile,
        [](SSL* Ssl) {
            // The TLS script answers only if the client's EHLO arrived inside TLS; Secured waits
            // for that answer.
            if (testsupport::TlsTestServer::ReadUntil(Ssl, "EHLO client\r\n").find("EHLO client") != std::string::npos)
                testsupport::TlsTestServer::WriteAll(Ssl, "250-mail.example.org\r\n250 AUTH PLAIN\r\n");
            testsupport::TlsTestServer::ReadUntil(Ssl, "QUIT");
        },
        [&plainSeen](int Fd) {
            using testsupport::TlsTestServer;
            TlsTestServer::PlainWrite(Fd, "220-mail.example.org ESMTP\r\n220 welcome\r\n");
            plainSeen += TlsTestServer::PlainReadUntil(Fd, "\r\n");
            TlsTestServer::PlainWrite(Fd, Extensions);
            plainSeen += TlsTestServer::PlainReadUntil(Fd, "\r\n");
            return TlsTestServer::PlainWrite(Fd, "220 2.0.0 go ahead\r\n");
        });
    PreambleOverSocket relay(server.Port(), pki.CaFile());
    ASSERT_TRUE(testsupport::RunLoopUntil(
        [&] { return relay.Secured.find("250 AUTH PLAIN\r\n") != std::string::npos || !relay.Error.empty(); }));
    EXPECT_EQ(relay.Error, "");
    // Only the preamble's two commands crossed in plain text; the client's EHLO did not.
    EXPECT_EQ(plainSeen, Ehlo + StartTls);
    EXPECT_EQ(relay.ClientSaw, "220-mail.example.org ESMTP\r\n220 welcome\r\n");
    EXPECT_EQ(relay.Secured, "250-mail.example.org\r\n250 AUTH PLAIN\r\n");
    // The TLS script waits for a QUIT that is never sent, so the relay's side is closed before
    // Join.
    relay.Gateway.SetActive(false);
    ASSERT_TRUE(server.Join());
}

TEST(StartTlsPreamble, OverARealConnectionNoStartTlsMeansNothingMoreIsSent)
{
    testsupport::ThrowawayPki pki;
    const auto cert = pki.Issue("mx", {{"mail.example.org"}, {}});
    std::string plainSeen;
    std::string afterwards;
    // No TLS script: after an EHLO reply without STARTTLS, the plain script watches for 500 ms for
    // anything more the relay sends.
    testsupport::TlsTestServer server(cert.CertFile, cert.KeyFile, {}, [&](int Fd) {
        using testsupport::TlsTestServer;
        TlsTestServer::PlainWrite(Fd, "220 mail.example.org ESMTP\r\n");
        plainSeen = TlsTestServer::PlainReadUntil(Fd, "\r\n");
        TlsTestServer::PlainWrite(Fd, "250-mail.example.org\r\n250 AUTH PLAIN LOGIN\r\n");
        afterwards = PlainReadFor(Fd, 500);
        return false;
    });
    PreambleOverSocket relay(server.Port(), pki.CaFile());
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return relay.Preamble.Failed(); }));
    EXPECT_EQ(relay.Preamble.FailureReason(), "server does not offer STARTTLS");
    // Joined before plainSeen and afterwards are read, because the server's script writes them.
    ASSERT_TRUE(server.Join());
    EXPECT_EQ(plainSeen, Ehlo);
    EXPECT_EQ(afterwards, "") << "nothing in plain text after the EHLO";
    // A failed preamble must not lead to a handshake.
    EXPECT_FALSE(relay.Gateway.Secured());
}

} // namespace

// TLS to the server through the socket layer, against OpenSSL servers on
// loopback with certificates from a throw-away authority.

#include "platform/errors.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "tests/support/error_recorder.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"
#include "tests/support/tls_pki.h"
#include "tests/support/tls_server.h"

#include <QTimer>

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char* const ServerName = "mail.example.org";

// The byte at Offset of a long test stream: a pattern that shows any
// loss, duplication or reordering.
char PatternByte(std::size_t Offset)
{
    return static_cast<char>('a' + (Offset * 7 + Offset / 1000) % 26);
}

// A gateway-like client: TLS from the start, recording its events.
struct Client {
    explicit Client(int Port, const std::string& CaFile, const std::string& HostName = ServerName)
    {
        Socket.Host = "127.0.0.1";
        Socket.Port = Port;
        Socket.TlsFromStart = true;
        Socket.TlsCaFile = CaFile;
        Socket.TlsHostName = HostName;
        Socket.OnSecured = [this](QObject*, TCustomWinSocket*) { Events.push_back("secured"); };
        Socket.OnConnect = [this](QObject*, TCustomWinSocket*) { Events.push_back("connect"); };
        Socket.OnWrite = [this](QObject*, TCustomWinSocket*) {
            Events.push_back("write");
            if (OnWrite)
                OnWrite();
        };
        Socket.OnDisconnect = [this](QObject*, TCustomWinSocket*) { Events.push_back("disconnect"); };
        Socket.OnError = [this](QObject*, TCustomWinSocket*, TErrorEvent Event, int& Code) {
            Events.push_back(std::string("error:") + ErrorEventName(Event));
            ErrorCode = Code;
            if (ClearErrors)
                Code = 0;
        };
        Socket.OnRead = [this](QObject*, TCustomWinSocket* S) {
            ++ReadEvents;
            if (!ReadNow)
                return;
            char buf[65536];
            const int got = S->ReceiveBuf(buf, ReadSize);
            if (got > 0)
                Received.append(buf, static_cast<std::size_t>(got));
        };
    }

    bool Has(const std::string& Event) const
    {
        return std::find(Events.begin(), Events.end(), Event) != Events.end();
    }
    TFdSocket* Fd() { return dynamic_cast<TFdSocket*>(Socket.Socket()); }

    TClientSocket Socket;
    std::vector<std::string> Events;
    std::function<void()> OnWrite;
    int ErrorCode = 0;
    bool ClearErrors = true;
    bool ReadNow = true;
    int ReadSize = 4096;
    int ReadEvents = 0;
    std::string Received;
};

struct TlsFixture : ::testing::Test {
    ErrorRecorder Errors;
    ThrowawayPki Pki;
    IssuedCertificate Good = Pki.Issue("good", {{ServerName, "localhost"}, {"127.0.0.1"}});
};

// ---------------------------------------------------------------------------
// The handshake

TEST_F(TlsFixture, HandshakeThenDialogueBothWaysThenCleanClose)
{
    TlsTestServer server(Good.CertFile, Good.KeyFile, [](SSL* Ssl) {
        TlsTestServer::WriteAll(Ssl, "220 ready\r\n");
        if (TlsTestServer::ReadUntil(Ssl, "QUIT\r\n").find("QUIT\r\n") != std::string::npos)
            TlsTestServer::WriteAll(Ssl, "221 bye\r\n");
    });
    Client client(server.Port(), Pki.CaFile());
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return client.Received == "220 ready\r\n"; }));
    // OnSecured, then OnConnect and the first OnWrite, only after the handshake.
    ASSERT_GE(client.Events.size(), 3u);
    EXPECT_EQ(client.Events[0], "secured");
    EXPECT_EQ(client.Events[1], "connect");
    EXPECT_EQ(client.Events[2], "write");
    EXPECT_TRUE(client.Socket.Secured());
    EXPECT_TRUE(client.Socket.Socket()->Connected());

    ASSERT_EQ(client.Socket.Socket()->SendBuf("QUIT\r\n", 6), 6);
    ASSERT_TRUE(RunLoopUntil([&] { return client.Has("disconnect"); }));
    EXPECT_EQ(client.Received, "220 ready\r\n221 bye\r\n");
    EXPECT_FALSE(client.Socket.Active());
    ASSERT_TRUE(server.Join());
    EXPECT_EQ(server.ServerName(), ServerName);
    EXPECT_TRUE(server.Protocol() == "TLSv1.3" || server.Protocol() == "TLSv1.2") << server.Protocol();
    EXPECT_TRUE(Errors.Shown.empty());
}

// Closing sends close_notify; a server that just drops the connection
// (no close_notify) reads as an ordinary hang-up, not as an error.
TEST_F(TlsFixture, ClosingSendsCloseNotify)
{
    std::atomic<int> endSeen{-1};
    TlsTestServer server(Good.CertFile, Good.KeyFile, [&endSeen](SSL* Ssl) {
        TlsTestServer::WriteAll(Ssl, "220 ready\r\n");
        char buf[64];
        std::size_t n = 0;
        while (SSL_read_ex(Ssl, buf, sizeof buf, &n) == 1) {
        }
        endSeen = SSL_get_error(Ssl, 0);
    });
    Client client(server.Port(), Pki.CaFile());
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return client.Received == "220 ready\r\n"; }));
    client.Socket.SetActive(false);
    ASSERT_TRUE(server.Join());
    EXPECT_EQ(endSeen, SSL_ERROR_ZERO_RETURN) << "the server saw close_notify";
    EXPECT_FALSE(client.Has("disconnect"));
}

TEST_F(TlsFixture, ServerDroppingTheConnectionIsAHangUp)
{
    TlsTestServer server(Good.CertFile, Good.KeyFile, [](SSL* Ssl) {
        TlsTestServer::WriteAll(Ssl, "421 going away\r\n");
        ::shutdown(SSL_get_fd(Ssl), SHUT_RDWR);
    });
    Client client(server.Port(), Pki.CaFile());
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return client.Has("disconnect"); }));
    EXPECT_EQ(client.Received, "421 going away\r\n");
    EXPECT_FALSE(client.Has("error:receive"));
    EXPECT_FALSE(client.Socket.Active());
    EXPECT_EQ(client.Socket.Socket()->SendBuf("QUIT\r\n", 6), 0);
    ASSERT_TRUE(server.Join());
    EXPECT_TRUE(Errors.Shown.empty());
}

// The name checked and the name sent: SNI for names only, and an address
// literal checked against the certificate's IP entries.
TEST_F(TlsFixture, NamesAndAddressLiteralsAreCheckedAndSniSentForNamesOnly)
{
    struct Case {
        std::string HostName;
        std::string ExpectedSni;
    };
    for (const Case& c : {Case{ServerName, ServerName}, Case{"localhost", "localhost"}, Case{"127.0.0.1", ""},
                          Case{"MAIL.Example.ORG.", "MAIL.Example.ORG"}}) {
        SCOPED_TRACE(c.HostName);
        TlsTestServer server(Good.CertFile, Good.KeyFile, [](SSL* Ssl) { TlsTestServer::WriteAll(Ssl, "220 ok\r\n"); });
        Client client(server.Port(), Pki.CaFile(), c.HostName);
        client.Socket.SetActive(true);
        ASSERT_TRUE(RunLoopUntil([&] { return client.Received == "220 ok\r\n" || client.ErrorCode != 0; }));
        EXPECT_EQ(client.ErrorCode, 0) << client.Socket.TlsError();
        ASSERT_TRUE(server.Join());
        EXPECT_EQ(server.ServerName(), c.ExpectedSni);
    }
}

// ---------------------------------------------------------------------------
// Failures: each reaches OnError as eeTls with its code and a text a person
// can act on; nothing is connected, nothing is written in plain text, and
// the socket ends closed.

struct FailureCase {
    const char* Name;
    CertificateRequest Certificate;
    bool TrustCa;
    std::string HostName;
    TTlsFailure Failure;
    std::string Text;
};

TEST_F(TlsFixture, CertificateFailuresAreReportedWithWhatFailed)
{
    const std::vector<FailureCase> cases = {
        {"untrusted", {{ServerName}, {}}, false, ServerName, tfUntrusted,
         "certificate for mail.example.org not trusted"},
        {"wrong host name", {{"other.example.net"}, {}}, true, ServerName, tfHostMismatch,
         "host name does not match: the certificate is not for mail.example.org"},
        {"wrong address", {{ServerName}, {"127.0.0.2"}}, true, "127.0.0.1", tfHostMismatch,
         "host name does not match: the certificate is not for 127.0.0.1"},
        {"partial wildcard", {{"mail*.example.org"}, {}}, true, ServerName, tfHostMismatch,
         "host name does not match: the certificate is not for mail.example.org"},
        {"expired", {{ServerName}, {}, -30, -1}, true, ServerName, tfExpired,
         "certificate for mail.example.org expired"},
        {"not yet valid", {{ServerName}, {}, 2, 30}, true, ServerName, tfNotYetValid,
         "certificate for mail.example.org not yet valid"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const IssuedCertificate issued = Pki.Issue("case", c.Certificate);
        TlsTestServer server(issued.CertFile, issued.KeyFile, [](SSL* Ssl) {
            TlsTestServer::WriteAll(Ssl, "220 should never be seen\r\n");
        });
        Client client(server.Port(), c.TrustCa ? Pki.CaFile() : std::string(), c.HostName);
        client.Socket.SetActive(true);
        ASSERT_TRUE(RunLoopUntil([&] { return client.Has("error:tls"); }));
        EXPECT_EQ(client.ErrorCode, c.Failure);
        EXPECT_EQ(client.Socket.TlsError(), c.Text);
        EXPECT_FALSE(client.Socket.Active());
        EXPECT_FALSE(client.Has("connect"));
        EXPECT_FALSE(client.Has("write"));
        EXPECT_FALSE(client.Has("secured"));
        EXPECT_EQ(client.Socket.Socket()->SendBuf("MAIL FROM:<a@b>\r\n", 17), 0);
        ASSERT_TRUE(server.Join());
        EXPECT_FALSE(server.HandshakeDone());
        RunLoopFor(50ms);
        EXPECT_FALSE(client.Has("disconnect"));
        EXPECT_TRUE(client.Received.empty());
    }
    EXPECT_TRUE(Errors.Shown.empty());
}

TEST_F(TlsFixture, UnreadableTrustFileIsASetupFailure)
{
    TlsTestServer server(Good.CertFile, Good.KeyFile, {});
    Client client(server.Port(), Pki.Directory() + "/missing.pem");
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return client.Has("error:tls"); }));
    EXPECT_EQ(client.ErrorCode, tfSetup);
    EXPECT_EQ(client.Socket.TlsError(),
              "cannot read the trust file " + Pki.Directory() + "/missing.pem: No such file or directory");
    // A file that is there but holds no certificate.
    const std::string junk = Pki.Directory() + "/junk.pem";
    std::FILE* file = std::fopen(junk.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("not a certificate\n", file);
    std::fclose(file);
    Client second(server.Port(), junk);
    second.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return second.Has("error:tls"); }));
    EXPECT_EQ(second.Socket.TlsError(), "the trust file " + junk + " holds no usable PEM certificate");
}

// A code the handler leaves in place is raised with the failure's text.
TEST_F(TlsFixture, AnUnclearedFailureShowsItsTextOnTheErrorDisplay)
{
    TlsTestServer server(Good.CertFile, Good.KeyFile, {});
    Client client(server.Port(), std::string());
    client.ClearErrors = false;
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return !Errors.Shown.empty(); }));
    EXPECT_EQ(Errors.Shown, std::vector<std::string>{"certificate for mail.example.org not trusted"});
    EXPECT_EQ(SocketErrorText(tfUntrusted, eeTls), "TLS error 2 (certificate not trusted) on tls");
}

// A server that is not speaking TLS (a plain SMTP greeting on the TLS
// port) fails the handshake; the client sent nothing but its hello.
TEST_F(TlsFixture, PlainTextServerFailsTheHandshake)
{
    Listening listener = ListenLoopback();
    Client client(listener.Port, Pki.CaFile());
    client.Socket.SetActive(true);
    int peer = -1;
    ASSERT_TRUE(RunLoopUntil([&] { return (peer = peer >= 0 ? peer : AcceptOne(listener.Fd)) >= 0; }));
    ASSERT_TRUE(WriteAll(peer, "220 plain.example.org ESMTP\r\n"));
    std::string seen;
    ASSERT_TRUE(RunLoopUntil([&] {
        ReadAvailable(peer, seen);
        return client.Has("error:tls");
    }));
    EXPECT_EQ(client.ErrorCode, tfProtocol);
    EXPECT_EQ(client.Socket.TlsError().rfind("TLS handshake with mail.example.org failed: ", 0), 0u)
        << client.Socket.TlsError();
    ReadAvailable(peer, seen);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], '\x16') << "a TLS handshake record, nothing else";
    EXPECT_EQ(seen.find("220"), std::string::npos);
    CloseFd(peer);
    CloseFd(listener.Fd);
}

// The server accepts, takes the hello and never answers: the handshake
// stays pending without spinning (the time-out is the caller's), and ends
// cleanly when the server goes or when the caller gives up.
TEST_F(TlsFixture, HandshakeThatNeverCompletesWaitsQuietlyAndEndsCleanly)
{
    Listening listener = ListenLoopback();
    for (const bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses ? "the server closes" : "the client gives up");
        Client client(listener.Port, Pki.CaFile());
        client.Socket.SetActive(true);
        int peer = -1;
        std::string hello;
        ASSERT_TRUE(RunLoopUntil([&] {
            if (peer < 0)
                peer = AcceptOne(listener.Fd);
            if (peer >= 0)
                ReadAvailable(peer, hello);
            return !hello.empty();
        }));
        RunLoopFor(400ms);
        EXPECT_TRUE(client.Events.empty());
        EXPECT_TRUE(client.Socket.Active());
        EXPECT_FALSE(client.Socket.Socket()->Connected());
        EXPECT_LE(client.Fd()->TlsHandshakeSteps(), 2) << "the handshake must wait, not poll";
        EXPECT_EQ(client.Socket.Socket()->SendBuf("EHLO x\r\n", 8), 0) << "nothing in plain text";
        char buf[16];
        EXPECT_LT(client.Socket.Socket()->ReceiveBuf(buf, sizeof buf), 0);
        if (serverCloses) {
            CloseFd(peer);
            ASSERT_TRUE(RunLoopUntil([&] { return client.Has("error:tls"); }));
            EXPECT_EQ(client.ErrorCode, tfClosed);
            EXPECT_EQ(client.Socket.TlsError(), "server closed the connection during the TLS handshake");
            EXPECT_FALSE(client.Socket.Active());
        } else {
            client.Socket.SetActive(false);
            std::string rest;
            ASSERT_TRUE(RunLoopUntil([&] { return !ReadAvailable(peer, rest); }));
            RunLoopFor(50ms);
            EXPECT_TRUE(client.Events.empty());
            CloseFd(peer);
        }
    }
    CloseFd(listener.Fd);
}

// A reset in the middle of the handshake reads the same as a close.
TEST_F(TlsFixture, ServerResetDuringHandshake)
{
    Listening listener = ListenLoopback();
    Client client(listener.Port, Pki.CaFile());
    client.Socket.SetActive(true);
    int peer = -1;
    std::string hello;
    ASSERT_TRUE(RunLoopUntil([&] {
        if (peer < 0)
            peer = AcceptOne(listener.Fd);
        if (peer >= 0)
            ReadAvailable(peer, hello);
        return !hello.empty();
    }));
    linger abort{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    CloseFd(peer);
    ASSERT_TRUE(RunLoopUntil([&] { return client.Has("error:tls"); }));
    EXPECT_EQ(client.ErrorCode, tfClosed);
    CloseFd(listener.Fd);
}

// ---------------------------------------------------------------------------
// STARTTLS: a plain dialogue, then the handshake on the same connection.

TEST_F(TlsFixture, StartTlsSecuresAnEstablishedConnection)
{
    TlsTestServer server(
        Good.CertFile, Good.KeyFile,
        [](SSL* Ssl) {
            if (TlsTestServer::ReadUntil(Ssl, "EHLO relay\r\n").find("EHLO relay\r\n") != std::string::npos)
                TlsTestServer::WriteAll(Ssl, "250 secure.example.org\r\n");
            TlsTestServer::ReadUntil(Ssl, "never");
        },
        [](int Fd) {
            TlsTestServer::PlainWrite(Fd, "220 plain greeting\r\n");
            if (TlsTestServer::PlainReadUntil(Fd, "STARTTLS\r\n").find("STARTTLS\r\n") == std::string::npos)
                return false;
            return TlsTestServer::PlainWrite(Fd, "220 go ahead\r\n");
        });
    Client client(server.Port(), Pki.CaFile());
    client.Socket.TlsFromStart = false;
    int sentDuringHandshake = -2;
    client.Socket.OnRead = [&](QObject*, TCustomWinSocket* S) {
        char buf[256];
        const int got = S->ReceiveBuf(buf, sizeof buf);
        if (got <= 0)
            return;
        client.Received.append(buf, static_cast<std::size_t>(got));
        if (client.Received == "220 plain greeting\r\n") {
            EXPECT_EQ(S->SendBuf("STARTTLS\r\n", 10), 10);
        } else if (client.Received == "220 plain greeting\r\n220 go ahead\r\n") {
            client.Socket.StartTls();
            sentDuringHandshake = S->SendBuf("EHLO early\r\n", 12);
        }
    };
    client.OnWrite = [&] {
        if (client.Socket.Secured() && client.Has("secured"))
            client.Socket.Socket()->SendBuf("EHLO relay\r\n", 12);
    };
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] {
        return client.Received.find("250 secure.example.org\r\n") != std::string::npos || client.ErrorCode != 0;
    }));
    EXPECT_EQ(client.ErrorCode, 0) << client.Socket.TlsError();
    EXPECT_EQ(sentDuringHandshake, 0) << "no plain text once the handshake has begun";
    EXPECT_EQ(client.Received, "220 plain greeting\r\n220 go ahead\r\n250 secure.example.org\r\n");
    // connect (plain), write, then secured and write again.
    const std::vector<std::string> expected{"connect", "write", "secured", "write"};
    EXPECT_EQ(client.Events, expected);
    client.Socket.SetActive(false);
    ASSERT_TRUE(server.Join());
    EXPECT_EQ(server.ServerName(), ServerName);
}

// ---------------------------------------------------------------------------
// Reading: bytes that wait decrypted inside OpenSSL still raise read
// events, however small the receives.

TEST_F(TlsFixture, DecryptedBytesWaitingInsideOpenSslAreAllDelivered)
{
    for (const int readSize : {1, 7, 100, 1000, 4096}) {
        SCOPED_TRACE(readSize);
        constexpr std::size_t Total = 3 * 16384 + 123;
        std::atomic<bool> done{false};
        TlsTestServer server(Good.CertFile, Good.KeyFile, [&done](SSL* Ssl) {
            std::string stream(Total, '\0');
            for (std::size_t i = 0; i < Total; ++i)
                stream[i] = PatternByte(i);
            // Whole records: a receive of a few bytes leaves the rest of
            // each inside OpenSSL, with nothing on the descriptor.
            TlsTestServer::WriteAll(Ssl, stream);
            for (int i = 0; i < 2000 && !done; ++i)
                std::this_thread::sleep_for(5ms);
        });
        Client client(server.Port(), Pki.CaFile());
        client.ReadSize = readSize;
        client.Socket.SetActive(true);
        const bool all = RunLoopUntil([&] { return client.Received.size() >= Total; }, 20s);
        done = true;
        ASSERT_TRUE(all) << client.Received.size() << " of " << Total;
        ASSERT_EQ(client.Received.size(), Total);
        for (std::size_t i = 0; i < Total; ++i)
            ASSERT_EQ(client.Received[i], PatternByte(i)) << "at " << i;
        client.Socket.SetActive(false);
        ASSERT_TRUE(server.Join());
    }
}

// A read event that is not answered with a receive is not repeated, even
// with decrypted bytes waiting; the next receive brings them.
TEST_F(TlsFixture, NoReceiveMeansNoFurtherReadEvent)
{
    std::atomic<bool> done{false};
    TlsTestServer server(Good.CertFile, Good.KeyFile, [&done](SSL* Ssl) {
        TlsTestServer::WriteAll(Ssl, std::string(10000, 'x'));
        for (int i = 0; i < 2000 && !done; ++i)
            std::this_thread::sleep_for(5ms);
    });
    Client client(server.Port(), Pki.CaFile());
    int eventsAtHold = 0;
    // One receive, then the program holds back, as the relay does when the
    // other side cannot take more.
    client.Socket.OnRead = [&](QObject*, TCustomWinSocket* S) {
        ++client.ReadEvents;
        if (!client.ReadNow)
            return;
        char buf[10];
        const int got = S->ReceiveBuf(buf, sizeof buf);
        if (got > 0) {
            client.Received.append(buf, static_cast<std::size_t>(got));
            if (client.Received.size() == 10) {
                client.ReadNow = false;
                eventsAtHold = client.ReadEvents;
            }
        }
    };
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return !client.Received.empty(); }));
    RunLoopFor(50ms);
    const int held = client.ReadEvents;
    EXPECT_LE(held, eventsAtHold + 1);
    RunLoopFor(300ms);
    EXPECT_EQ(client.ReadEvents, held);
    EXPECT_EQ(client.Received.size(), 10u);

    client.ReadNow = true;
    char buf[10];
    const int got = client.Socket.Socket()->ReceiveBuf(buf, sizeof buf);
    ASSERT_EQ(got, 10) << "the bytes waited inside OpenSSL";
    client.Received.append(buf, static_cast<std::size_t>(got));
    client.Socket.OnRead = [&](QObject*, TCustomWinSocket* S) {
        char more[10];
        const int n = S->ReceiveBuf(more, sizeof more);
        if (n > 0)
            client.Received.append(more, static_cast<std::size_t>(n));
    };
    const bool all = RunLoopUntil([&] { return client.Received.size() == 10000; });
    done = true;
    EXPECT_TRUE(all) << client.Received.size();
    client.Socket.SetActive(false);
    ASSERT_TRUE(server.Join());
}

// ---------------------------------------------------------------------------
// Flow control: 20 MB to a server that stops reading. Sends are refused
// while it does not read, nothing piles up on the way, and every byte
// arrives in order once it reads again.

TEST_F(TlsFixture, FlowControlAgainstAServerThatStopsReading)
{
    constexpr std::size_t Total = 20u * 1024 * 1024;
    std::atomic<bool> resume{false};
    std::atomic<std::size_t> serverGot{0};
    std::atomic<bool> serverIntact{true};
    TlsTestServer server(
        Good.CertFile, Good.KeyFile,
        [&](SSL* Ssl) {
            // Read a little, then stall until told.
            char chunk[16384];
            std::size_t offset = 0;
            auto take = [&](std::size_t Upto) {
                while (offset < Upto) {
                    std::size_t n = 0;
                    if (SSL_read_ex(Ssl, chunk, std::min(sizeof chunk, Upto - offset), &n) != 1)
                        return false;
                    for (std::size_t i = 0; i < n; ++i)
                        if (chunk[i] != PatternByte(offset + i))
                            serverIntact = false;
                    offset += n;
                    serverGot = offset;
                }
                return true;
            };
            if (!take(100000))
                return;
            for (int i = 0; i < 6000 && !resume; ++i)
                std::this_thread::sleep_for(5ms);
            take(Total);
        },
        {}, 65536);

    Client client(server.Port(), Pki.CaFile());
    // The relay's way: a small buffer whose unsent bytes move down after a
    // partial send and are offered again. A refused send's bytes are also
    // offered again from another place, as a buffer that moves may do.
    char buffers[2][1000];
    int current = 0;
    int held = 0;
    std::size_t produced = 0;
    std::size_t accepted = 0;
    int refused = 0;
    auto pump = [&] {
        for (;;) {
            char* buffer = buffers[current];
            while (held < static_cast<int>(sizeof buffers[0]) && produced < Total)
                buffer[held++] = PatternByte(produced++);
            if (held == 0)
                return;
            const int sent = client.Socket.Socket()->SendBuf(buffer, held);
            if (sent <= 0) {
                ++refused;
                std::memcpy(buffers[1 - current], buffer, static_cast<std::size_t>(held));
                current = 1 - current;
                return;
            }
            std::memmove(buffer, buffer + sent, static_cast<std::size_t>(held - sent));
            held -= sent;
            accepted += static_cast<std::size_t>(sent);
        }
    };
    client.OnWrite = pump;
    client.Socket.SetActive(true);

    // The server stalls: the sends are refused, and what was taken is what
    // the kernel's buffers hold, not the message.
    ASSERT_TRUE(RunLoopUntil([&] { return serverGot >= 100000 && refused > 0; }, 20s));
    RunLoopFor(300ms);
    const std::size_t stalledAt = accepted;
    RunLoopFor(300ms);
    EXPECT_EQ(accepted, stalledAt) << "nothing is taken while the server does not read";
    int sendBuffer = 0;
    socklen_t length = sizeof sendBuffer;
    ::getsockopt(client.Fd()->Descriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
    // Kernel buffers on both ends, plus one record inside OpenSSL.
    const std::size_t bound = 100000 + static_cast<std::size_t>(sendBuffer) + 2 * 65536 * 2 + 32768;
    EXPECT_LE(stalledAt, bound);
    EXPECT_LT(stalledAt, Total / 2);

    resume = true;
    RunLoopUntil([&] { return serverGot == Total || client.Has("error:send"); }, 120s);
    ASSERT_EQ(serverGot, Total) << (Errors.Shown.empty() ? "" : Errors.Shown.front());
    EXPECT_TRUE(serverIntact);
    EXPECT_EQ(accepted, Total);
    EXPECT_EQ(held, 0);
    client.Socket.SetActive(false);
    ASSERT_TRUE(server.Join());
    EXPECT_TRUE(Errors.Shown.empty());
}

// The server renegotiates (TLS 1.2) in the middle of a stream the client is
// sending: OpenSSL's writes then wait for reads and its reads may wait for
// writes. Every byte still arrives in order, and the renegotiation ends.
TEST_F(TlsFixture, RenegotiationInTheMiddleOfAStream)
{
    // Far more than the kernel's buffers hold, so that the client is still
    // sending when the request comes.
    constexpr std::size_t Total = 20u * 1024 * 1024;
    constexpr std::size_t Bound = 4 * Total;
    std::atomic<std::size_t> serverGot{0};
    std::atomic<bool> serverIntact{true};
    std::atomic<bool> renegotiated{false};
    std::atomic<bool> serverDone{false};
    TlsTestServer server(
        Good.CertFile, Good.KeyFile,
        [&](SSL* Ssl) {
            char chunk[16384];
            std::size_t offset = 0;
            bool asked = false;
            // The client answers the request only while it still talks, so
            // it goes on sending until the new handshake has ended (or the
            // bound is reached); everything read is checked.
            const auto renegotiating = [&] { return asked && SSL_renegotiate_pending(Ssl) == 1; };
            while (offset < Total || (renegotiating() && offset < Bound)) {
                if (!asked && offset > 100000) {
                    asked = SSL_renegotiate(Ssl) == 1 && SSL_do_handshake(Ssl) == 1;
                    TlsTestServer::WriteAll(Ssl, "please read this\r\n");
                }
                std::size_t n = 0;
                if (SSL_read_ex(Ssl, chunk, sizeof chunk, &n) != 1)
                    return;
                for (std::size_t i = 0; i < n; ++i)
                    if (chunk[i] != PatternByte(offset + i))
                        serverIntact = false;
                offset += n;
                serverGot = offset;
            }
            renegotiated = asked && !renegotiating();
            serverDone = true;
            // Whatever is still on its way is read until the client closes.
            std::size_t n = 0;
            while (SSL_read_ex(Ssl, chunk, sizeof chunk, &n) == 1) {
            }
        },
        {}, 65536, true);

    Client client(server.Port(), Pki.CaFile());
    char buffer[1000];
    int held = 0;
    std::size_t produced = 0;
    std::size_t accepted = 0;
    // Like the relay, the writer gives the loop its turn now and then even
    // while every send is taken (a fast reader never refuses one): else the
    // read event that carries the request would never be served.
    std::function<void()> write;
    write = [&] {
        for (int round = 0; round < 64; ++round) {
            while (held < static_cast<int>(sizeof buffer) && produced < Bound && !serverDone)
                buffer[held++] = PatternByte(produced++);
            if (held == 0)
                return;
            const int sent = client.Socket.Socket()->SendBuf(buffer, held);
            if (sent <= 0)
                return;
            std::memmove(buffer, buffer + sent, static_cast<std::size_t>(held - sent));
            held -= sent;
            accepted += static_cast<std::size_t>(sent);
        }
        QTimer::singleShot(0, &client.Socket, [&] { write(); });
    };
    client.OnWrite = [&] { write(); };
    client.Socket.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return serverDone.load(); }, 120s)) << serverGot << " of " << Total;
    EXPECT_GE(serverGot, Total);
    EXPECT_TRUE(serverIntact);
    EXPECT_EQ(client.Received, "please read this\r\n");
    client.Socket.SetActive(false);
    ASSERT_TRUE(server.Join());
    EXPECT_TRUE(renegotiated);
    EXPECT_TRUE(Errors.Shown.empty());
}

// ---------------------------------------------------------------------------
// Session resumption: the session a server issued is offered on the next
// connection to the same host name, port and trust file, and only there.

// What a multi-connection server saw: per ClientHello whether a session was
// offered (a TLS 1.3 PSK or a TLS 1.2 ticket), per handshake whether it
// resumed. Written on the server's thread, read after Join.
struct ResumptionLog {
    std::mutex Mutex;
    std::vector<bool> Offered;
    std::vector<bool> Resumed;

    std::vector<bool> OfferedSoFar()
    {
        std::lock_guard lock(Mutex);
        return Offered;
    }
    std::vector<bool> ResumedSoFar()
    {
        std::lock_guard lock(Mutex);
        return Resumed;
    }
};

int RecordOffer(SSL* Ssl, int*, void* Arg)
{
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    const bool psk = SSL_client_hello_get0_ext(Ssl, TLSEXT_TYPE_psk, &data, &length) == 1;
    const bool ticket = SSL_client_hello_get0_ext(Ssl, TLSEXT_TYPE_session_ticket, &data, &length) == 1 && length > 0;
    auto* log = static_cast<ResumptionLog*>(Arg);
    std::lock_guard lock(log->Mutex);
    log->Offered.push_back(psk || ticket);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// A server for Connections clients in turn that greets each with "220 ok"
// and records what it saw; Between runs on its thread after connection N's
// greeting (0-based), to change the server for the next.
struct ResumingServer {
    ResumingServer(const IssuedCertificate& Certificate, int Connections, bool Tls12Only = false,
                   std::function<void(SSL*, int)> Between = {}, TlsTestServer::Preamble Plain = {})
        : Server(
              Certificate.CertFile, Certificate.KeyFile,
              [this, Between = std::move(Between)](SSL* Ssl) {
                  int index = 0;
                  {
                      std::lock_guard lock(Log.Mutex);
                      Log.Resumed.push_back(SSL_session_reused(Ssl) == 1);
                      index = static_cast<int>(Log.Resumed.size()) - 1;
                  }
                  TlsTestServer::WriteAll(Ssl, "220 ok\r\n");
                  if (Between)
                      Between(Ssl, index);
              },
              std::move(Plain), 0, Tls12Only, Connections)
    {
        SSL_CTX_set_client_hello_cb(Server.Context(), RecordOffer, &Log);
    }

    ResumptionLog Log;
    TlsTestServer Server;
};

struct Outcome {
    bool Greeted = false;
    int Failure = 0;
    std::string Text;
};

// One client to Port: its greeting, or how it failed.
Outcome ConnectOnce(int Port, const std::string& CaFile, const std::string& HostName = ServerName)
{
    Client client(Port, CaFile, HostName);
    client.Socket.SetActive(true);
    RunLoopUntil([&] { return client.Received == "220 ok\r\n" || client.ErrorCode != 0 || client.Has("disconnect"); });
    Outcome outcome{client.Received == "220 ok\r\n", client.ErrorCode, client.Socket.TlsError()};
    client.Socket.SetActive(false);
    return outcome;
}

std::string CopyOf(const std::string& Path, const std::string& To)
{
    std::ifstream in(Path, std::ios::binary);
    std::ofstream out(To, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return To;
}

TEST_F(TlsFixture, SessionsAreResumedOnTheNextConnectionToTheSameServer)
{
    struct Case {
        const char* Name;
        bool Tls12Only;
        bool SessionIds; // TLS 1.2 without tickets: the server's own cache
        const char* Protocol;
    };
    for (const Case& c : {Case{"TLS 1.3 tickets", false, false, "TLSv1.3"},
                          Case{"TLS 1.2 tickets", true, false, "TLSv1.2"},
                          Case{"TLS 1.2 session IDs", true, true, "TLSv1.2"}}) {
        SCOPED_TRACE(c.Name);
        ResumingServer server(Good, 4, c.Tls12Only);
        if (c.SessionIds)
            SSL_CTX_set_options(server.Server.Context(), SSL_OP_NO_TICKET);
        for (int i = 0; i < 4; ++i) {
            const Outcome outcome = ConnectOnce(server.Server.Port(), Pki.CaFile());
            ASSERT_TRUE(outcome.Greeted) << i << ": " << outcome.Text;
        }
        ASSERT_TRUE(server.Server.Join());
        // The first is a full handshake; every later one resumes (a TLS 1.3
        // ticket is used once, so each handshake must leave a new one).
        EXPECT_EQ(server.Log.ResumedSoFar(), (std::vector<bool>{false, true, true, true}));
        EXPECT_EQ(server.Server.Protocol(), c.Protocol);
    }
    EXPECT_TRUE(Errors.Shown.empty());
}

// Another name, another trust file (even with the same certificates in it)
// or a changed one: nothing is offered, the handshake is a full one; what is
// kept for the first stays kept.
TEST_F(TlsFixture, SessionsAreNeverOfferedUnderAnotherNameOrOtherTrust)
{
    const std::string sameCertificates = CopyOf(Pki.CaFile(), Pki.Directory() + "/copy.pem");
    ResumingServer server(Good, 5);
    const int port = server.Server.Port();
    ASSERT_TRUE(ConnectOnce(port, Pki.CaFile()).Greeted);
    ASSERT_TRUE(ConnectOnce(port, Pki.CaFile(), "localhost").Greeted);
    ASSERT_TRUE(ConnectOnce(port, sameCertificates).Greeted);
    ASSERT_TRUE(ConnectOnce(port, Pki.CaFile()).Greeted);
    // The same file with another modification time counts as changed.
    const timespec yearAgo[2] = {{std::time(nullptr) - 365 * 86400, 0}, {std::time(nullptr) - 365 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Pki.CaFile().c_str(), yearAgo, 0), 0);
    ASSERT_TRUE(ConnectOnce(port, Pki.CaFile()).Greeted);
    ASSERT_TRUE(server.Server.Join());
    EXPECT_EQ(server.Log.OfferedSoFar(), (std::vector<bool>{false, false, false, true, false}));
    EXPECT_EQ(server.Log.ResumedSoFar(), (std::vector<bool>{false, false, false, true, false}));
}

// A server that no longer knows the session (new ticket keys, an emptied
// cache) gets a full handshake with its certificate checked, and the
// session it issues then is the one kept.
TEST_F(TlsFixture, ServerRefusingTheSessionGetsAFullVerifiedHandshake)
{
    for (const bool tls12 : {false, true}) {
        SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
        ResumingServer server(Good, 3, tls12, [](SSL* Ssl, int Index) {
            if (Index != 0)
                return;
            SSL_CTX* ctx = SSL_get_SSL_CTX(Ssl);
            unsigned char keys[80];
            RAND_bytes(keys, sizeof keys);
            SSL_CTX_set_tlsext_ticket_keys(ctx, keys, sizeof keys);
            SSL_CTX_flush_sessions(ctx, static_cast<long>(std::time(nullptr)) + 1000000000L);
        });
        for (int i = 0; i < 3; ++i) {
            const Outcome outcome = ConnectOnce(server.Server.Port(), Pki.CaFile());
            ASSERT_TRUE(outcome.Greeted) << i << ": " << outcome.Text;
        }
        ASSERT_TRUE(server.Server.Join());
        EXPECT_EQ(server.Log.OfferedSoFar(), (std::vector<bool>{false, true, true}));
        EXPECT_EQ(server.Log.ResumedSoFar(), (std::vector<bool>{false, false, true}));
    }
    EXPECT_TRUE(Errors.Shown.empty());
}

// A session kept for one name does not carry another past the certificate
// check: the server now shows a certificate nobody trusts, for the other
// name, and the handshake fails as it would without any session.
TEST_F(TlsFixture, UntrustedCertificateFailsWhateverIsKeptForAnotherName)
{
    ThrowawayPki stranger;
    const IssuedCertificate untrusted = stranger.Issue("untrusted", {{ServerName}, {}});
    ResumingServer server(Good, 2, false, [&untrusted](SSL* Ssl, int) {
        SSL_CTX* ctx = SSL_get_SSL_CTX(Ssl);
        SSL_CTX_use_certificate_chain_file(ctx, untrusted.CertFile.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, untrusted.KeyFile.c_str(), SSL_FILETYPE_PEM);
    });
    ASSERT_TRUE(ConnectOnce(server.Server.Port(), Pki.CaFile(), "localhost").Greeted);
    const Outcome second = ConnectOnce(server.Server.Port(), Pki.CaFile(), ServerName);
    EXPECT_FALSE(second.Greeted);
    EXPECT_EQ(second.Failure, tfUntrusted);
    EXPECT_EQ(second.Text, "certificate for mail.example.org not trusted");
    ASSERT_TRUE(server.Server.Join());
    EXPECT_EQ(server.Log.OfferedSoFar(), (std::vector<bool>{false, false}));
    EXPECT_EQ(server.Log.ResumedSoFar(), std::vector<bool>{false});
}

// A session past the lifetime the server gave it is not offered.
TEST_F(TlsFixture, ExpiredSessionsAreNotOffered)
{
    ResumingServer server(Good, 2);
    SSL_CTX_set_timeout(server.Server.Context(), 1);
    ASSERT_TRUE(ConnectOnce(server.Server.Port(), Pki.CaFile()).Greeted);
    std::this_thread::sleep_for(2100ms);
    ASSERT_TRUE(ConnectOnce(server.Server.Port(), Pki.CaFile()).Greeted);
    ASSERT_TRUE(server.Server.Join());
    EXPECT_EQ(server.Log.OfferedSoFar(), (std::vector<bool>{false, false}));
}

// A handshake that fails drops what was kept for its server: the next
// connection starts afresh.
TEST_F(TlsFixture, FailedHandshakeDropsTheKeptSessions)
{
    std::atomic<int> accepted{0};
    ResumingServer server(Good, 3, false, {}, [&accepted](int) { return ++accepted != 2; });
    ASSERT_TRUE(ConnectOnce(server.Server.Port(), Pki.CaFile()).Greeted);
    const Outcome dropped = ConnectOnce(server.Server.Port(), Pki.CaFile());
    EXPECT_EQ(dropped.Failure, tfClosed) << dropped.Text;
    ASSERT_TRUE(ConnectOnce(server.Server.Port(), Pki.CaFile()).Greeted);
    ASSERT_TRUE(server.Server.Join());
    EXPECT_EQ(server.Log.OfferedSoFar(), (std::vector<bool>{false, false}));
    EXPECT_EQ(server.Log.ResumedSoFar(), (std::vector<bool>{false, false}));
}

} // namespace

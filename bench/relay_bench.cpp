// Whole messages through the relay and straight to the same sink server on
// loopback; prints throughput, the relay's cost against the direct path,
// and the relay's peak memory. Each load runs twice: in plain text, and
// with the server speaking TLS from the first byte (the relay's security
// "tls", against clients that speak TLS to the server themselves; the
// loopback leg to the relay stays plain, as with a real mail client).
//
//   relay_bench           one 50 MB message, then 2,000 messages of 10 KB
//                         over 10 connections
//   relay_bench --quick   the same with 5 MB and 200 messages
//
// Last, the relay's resident memory per idle connection (400, or 100
// with --quick, that have their greeting and say nothing).
//
// The sink is this program's own, a thread per connection that answers like
// a plain SMTP server and discards the message text: a real server writing
// files would measure its disk, not the relay. The relay runs in a child
// process (this program again, "--serve-relay PORT GATEWAYPORT") with
// address masking on, so that its memory can be read from
// /proc/<pid>/status (VmHWM) without the bench's own buffers in it. The
// clients are blocking sockets in threads speaking minimal SMTP. The TLS
// certificate comes from a throw-away authority made at start, which both
// the relay and the direct clients are told to trust and check.

#include "platform/errors.h"
#include "relay/relay.h"
#include "tests/support/tls_pki.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int SocketTimeoutSeconds = 30;

// ---------------------------------------------------------------------------
// Sockets

sockaddr_in Loopback(int Port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void SetTimeouts(int Fd)
{
    timeval timeout{SocketTimeoutSeconds, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int on = 1;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ConnectTo(int Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SetTimeouts(fd);
    sockaddr_in address = Loopback(Port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int Fd, const char* Data, std::size_t Length)
{
    while (Length > 0) {
        const ssize_t sent = ::send(Fd, Data, Length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        Data += sent;
        Length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SendAll(int Fd, const std::string& Text)
{
    return SendAll(Fd, Text.data(), Text.size());
}

// One end of a connection, in plain text or through a TLS session.
struct Conn {
    int Fd = -1;
    SSL* Ssl = nullptr;

    ~Conn()
    {
        if (Ssl) {
            SSL_shutdown(Ssl);
            SSL_free(Ssl);
        }
        if (Fd >= 0)
            ::close(Fd);
    }
    // Bytes read, or <= 0 at the end or on failure.
    long Recv(char* Buffer, std::size_t Length)
    {
        if (!Ssl)
            return static_cast<long>(::recv(Fd, Buffer, Length, 0));
        std::size_t got = 0;
        return SSL_read_ex(Ssl, Buffer, Length, &got) == 1 ? static_cast<long>(got) : -1;
    }
    bool Send(const std::string& Text)
    {
        if (!Ssl)
            return SendAll(Fd, Text);
        std::size_t done = 0;
        while (done < Text.size()) {
            std::size_t sent = 0;
            if (SSL_write_ex(Ssl, Text.data() + done, Text.size() - done, &sent) != 1)
                return false;
            done += sent;
        }
        return true;
    }
};

// The TLS side of the bench: the server's context, with a certificate for
// 127.0.0.1 from a throw-away authority, and the direct clients' context,
// which trusts that authority and checks the certificate as the relay does.
struct TlsSetup {
    TlsSetup()
    {
        Cert = Pki.Issue("sink", {{}, {"127.0.0.1"}});
        Server = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(Server, Cert.CertFile.c_str());
        SSL_CTX_use_PrivateKey_file(Server, Cert.KeyFile.c_str(), SSL_FILETYPE_PEM);
        Client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(Client, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(Client, Pki.CaFile().c_str(), nullptr);
        SSL_CTX_set_verify(Client, SSL_VERIFY_PEER, nullptr);
    }
    ~TlsSetup()
    {
        SSL_CTX_free(Server);
        SSL_CTX_free(Client);
    }
    testsupport::ThrowawayPki Pki;
    testsupport::IssuedCertificate Cert;
    SSL_CTX* Server = nullptr;
    SSL_CTX* Client = nullptr;
};

// ---------------------------------------------------------------------------
// The sink server

class SinkServer {
public:
    // Tls: the server's context for TLS from the first byte; null: plain.
    explicit SinkServer(SSL_CTX* Tls = nullptr) : FTls(Tls)
    {
        FListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(FListenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address = Loopback(0);
        ::bind(FListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(FListenFd, 64);
        socklen_t length = sizeof address;
        ::getsockname(FListenFd, reinterpret_cast<sockaddr*>(&address), &length);
        FPort = ntohs(address.sin_port);
        FAcceptor = std::thread([this] { AcceptLoop(); });
    }

    ~SinkServer()
    {
        FStopping = true;
        FAcceptor.join();
        ::close(FListenFd);
        std::lock_guard lock(FMutex);
        for (std::thread& t : FSessions)
            t.join();
    }

    int Port() const { return FPort; }
    long Messages() const { return FMessages; }
    void Reset() { FMessages = 0; }

private:
    void AcceptLoop()
    {
        while (!FStopping) {
            pollfd p{FListenFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            SetTimeouts(fd);
            std::lock_guard lock(FMutex);
            FSessions.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Answers each command line; in the message text only the end marker
    // CR LF "." CR LF is looked for. All replies to one read go out in one
    // write, as a server answering a pipelined batch would send them.
    void Serve(int Fd)
    {
        Conn conn;
        conn.Fd = Fd;
        if (FTls) {
            conn.Ssl = SSL_new(FTls);
            SSL_set_fd(conn.Ssl, Fd);
            if (SSL_accept(conn.Ssl) != 1)
                return;
        }
        conn.Send("220 sink ESMTP\r\n");
        std::vector<char> buffer(256 * 1024);
        std::string line;
        bool inData = false;
        int endMatched = 0; // bytes of "\r\n.\r\n" matched; 2 at a line start
        bool open = true;
        while (open) {
            const long got = conn.Recv(buffer.data(), buffer.size());
            if (got <= 0)
                break;
            std::string replies;
            for (long i = 0; i < got && open; ++i) {
                const char c = buffer[static_cast<std::size_t>(i)];
                if (inData) {
                    static constexpr char End[] = "\r\n.\r\n";
                    endMatched = c == End[endMatched] ? endMatched + 1 : (c == '\r' ? 1 : 0);
                    if (endMatched == 5) {
                        inData = false;
                        ++FMessages;
                        replies += "250 2.0.0 Ok: queued\r\n";
                    }
                    continue;
                }
                line += c;
                if (c != '\n')
                    continue;
                replies += ReplyTo(line, inData, open);
                if (inData)
                    endMatched = 2;
                line.clear();
            }
            if (!replies.empty() && !conn.Send(replies))
                break;
        }
    }

    static std::string ReplyTo(const std::string& Line, bool& InData, bool& Open)
    {
        auto is = [&](const char* Command) { return ::strncasecmp(Line.c_str(), Command, std::strlen(Command)) == 0; };
        if (is("EHLO"))
            return "250-sink\r\n250 8BITMIME\r\n";
        if (is("DATA")) {
            InData = true;
            return "354 End data with <CR><LF>.<CR><LF>\r\n";
        }
        if (is("QUIT")) {
            Open = false;
            return "221 Bye\r\n";
        }
        return "250 Ok\r\n";
    }

    SSL_CTX* FTls = nullptr;
    int FListenFd = -1;
    int FPort = 0;
    std::atomic<bool> FStopping{false};
    std::atomic<long> FMessages{0};
    std::thread FAcceptor;
    std::mutex FMutex;
    std::vector<std::thread> FSessions;
};

// ---------------------------------------------------------------------------
// Clients

// The message text as sent after DATA: header with addresses for the filter
// to delete, body lines of 78 bytes, dot-stuffed, ending in the end marker.
std::string MakeMessage(std::size_t Bytes)
{
    std::string text =
        "From: Bench Sender <sender@bench.example>\r\n"
        "To: Ann <ann@bench.example>, bob@bench.example, \"Carl, C.\" <carl@bench.example>\r\n"
        "Cc: dora@bench.example,\r\n"
        "\teve@bench.example\r\n"
        "Subject: relay benchmark\r\n"
        "\r\n";
    static constexpr char Line[] = "The quick brown fox jumps over the lazy dog, again and again and again.....\r\n";
    while (text.size() < Bytes)
        text += Line;
    text.resize(Bytes - 2);
    text += "\r\n";
    // No line starts with a dot, so no stuffing is needed.
    return text + ".\r\n";
}

// Reads whole replies (the last line has a space after its code).
class ReplyReader {
public:
    explicit ReplyReader(Conn& C) : FConn(C) {}

    // The reply's code, or 0 when the connection failed.
    int Next()
    {
        for (;;) {
            const std::size_t end = FPending.find("\r\n");
            if (end == std::string::npos) {
                char chunk[4096];
                const long got = FConn.Recv(chunk, sizeof chunk);
                if (got <= 0)
                    return 0;
                FPending.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            const std::string line = FPending.substr(0, end);
            FPending.erase(0, end + 2);
            if (line.size() >= 4 && line[3] == '-')
                continue;
            return std::atoi(line.substr(0, 3).c_str());
        }
    }

private:
    Conn& FConn;
    std::string FPending;
};

bool Expect(ReplyReader& Reader, int Code)
{
    return Reader.Next() == Code;
}

// One connection sending Count copies of Message; false on any failure.
// Tls: the client's context for TLS from the first byte (the server's
// certificate is checked against 127.0.0.1); null: plain.
bool SendMessages(int Port, int Count, const std::string& Message, SSL_CTX* Tls)
{
    Conn conn;
    conn.Fd = ConnectTo(Port);
    if (conn.Fd < 0)
        return false;
    if (Tls) {
        conn.Ssl = SSL_new(Tls);
        SSL_set_fd(conn.Ssl, conn.Fd);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn.Ssl), "127.0.0.1");
        if (SSL_connect(conn.Ssl) != 1)
            return false;
    }
    ReplyReader reader(conn);
    bool ok = Expect(reader, 220) && conn.Send("EHLO bench.example\r\n") && Expect(reader, 250);
    for (int i = 0; ok && i < Count; ++i) {
        ok = conn.Send("MAIL FROM:<sender@bench.example>\r\n") && Expect(reader, 250) &&
             conn.Send("RCPT TO:<ann@bench.example>\r\n") && Expect(reader, 250) &&
             conn.Send("RCPT TO:<bob@bench.example>\r\n") && Expect(reader, 250) && conn.Send("DATA\r\n") &&
             Expect(reader, 354) && conn.Send(Message) && Expect(reader, 250);
    }
    return ok && conn.Send("QUIT\r\n") && Expect(reader, 221);
}

struct Workload {
    std::string Name;
    int Connections;
    int MessagesPerConnection;
    std::size_t MessageBytes;
};

struct RunResult {
    bool Ok = false;
    double Seconds = 0;
    long Delivered = 0;
};

RunResult RunWorkload(const Workload& W, int Port, SinkServer& Sink, SSL_CTX* ClientTls)
{
    const std::string message = MakeMessage(W.MessageBytes);
    Sink.Reset();
    std::atomic<bool> allOk{true};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < W.Connections; ++c)
        clients.emplace_back([&] {
            if (!SendMessages(Port, W.MessagesPerConnection, message, ClientTls))
                allOk = false;
        });
    for (std::thread& t : clients)
        t.join();
    RunResult result;
    result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.Delivered = Sink.Messages();
    result.Ok = allOk && result.Delivered == static_cast<long>(W.Connections) * W.MessagesPerConnection;
    return result;
}

// ---------------------------------------------------------------------------
// The relay in a child process

// Reads one "Name:  value kB" line of /proc/<pid>/status, in kB.
long ProcStatusKb(pid_t Pid, const std::string& Name)
{
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, Name.size() + 1, Name + ":") == 0)
            return std::atol(line.c_str() + Name.size() + 1);
    }
    return -1;
}

class RelayProcess {
public:
    // CaFile: non-empty for TLS from the first byte to the server, with
    // that file trusted.
    RelayProcess(const char* Self, int GatewayPort, const std::string& CaFile)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        FPid = ::fork();
        if (FPid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            const std::string gateway = std::to_string(GatewayPort);
            if (CaFile.empty())
                ::execl("/proc/self/exe", Self, "--serve-relay", "0", gateway.c_str(), static_cast<char*>(nullptr));
            else
                ::execl("/proc/self/exe", Self, "--serve-relay", "0", gateway.c_str(), CaFile.c_str(),
                        static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        FToChild = toChild[1];
        FFromChild = ::fdopen(fromChild[0], "r");
        const std::string first = ReadLine();
        if (first.rfind("LISTENING ", 0) == 0)
            FPort = std::atoi(first.c_str() + 10);
    }

    ~RelayProcess()
    {
        if (FToChild >= 0)
            ::close(FToChild);
        if (FPid > 0) {
            ::kill(FPid, SIGTERM);
            ::waitpid(FPid, nullptr, 0);
        }
        if (FFromChild)
            std::fclose(FFromChild);
    }

    int Port() const { return FPort; }
    long PeakKb() const { return ProcStatusKb(FPid, "VmHWM"); }
    pid_t Pid() const { return FPid; }

    // Ends the relay (its stdin closes) and returns its closing report.
    std::string Finish()
    {
        ::close(FToChild);
        FToChild = -1;
        const std::string report = ReadLine();
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
        return report;
    }

private:
    std::string ReadLine()
    {
        char line[256] = {};
        if (!FFromChild || !std::fgets(line, sizeof line, FFromChild))
            return {};
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    pid_t FPid = -1;
    int FToChild = -1;
    FILE* FFromChild = nullptr;
    int FPort = 0;
};

// The child: the relay on the Qt loop, masking on, until stdin closes. It
// then prints how often it logged a short write and the end of a header.
// A fourth argument, a trust file, makes the gateway speak TLS.
int ServeRelay(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    SetErrorDisplay([](const std::string& Text) { std::fprintf(stderr, "relay error: %s\n", Text.c_str()); });
    TLiveSettings live;
    live.FSMTPHost = "127.0.0.1";
    live.FHideEnabled = true;
    live.FHideSender = false;
    if (argc == 5) {
        live.FSMTPSecurity = TSmtpSecurity::Tls;
        live.FSMTPCAFile = argv[4];
    }
    long shortWrites = 0;
    long headerEnds = 0;
    TRelay relay(live, [&](const std::string& Text) {
        if (Text.rfind("Short write", 0) == 0)
            ++shortWrites;
        else if (Text == "Header end found")
            ++headerEnds;
    });
    relay.Hook.Port = std::atoi(argv[2]);
    relay.GatewayPort = std::atoi(argv[3]);
    relay.ActivateListener();
    if (!relay.Hook.Active())
        return 1;
    std::printf("LISTENING %d\n", relay.Hook.BoundPort());
    std::fflush(stdout);

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char byte;
        if (::read(0, &byte, 1) <= 0) {
            input.setEnabled(false);
            app.quit();
        }
    });
    app.exec();
    std::printf("short_writes=%ld header_ends=%ld\n", shortWrites, headerEnds);
    std::fflush(stdout);
    return 0;
}

// ---------------------------------------------------------------------------
// Report

double MegaBytes(double Bytes)
{
    return Bytes / (1024.0 * 1024.0);
}

void PrintRow(const Workload& W, const char* Path, const RunResult& R)
{
    const double messages = static_cast<double>(W.Connections) * W.MessagesPerConnection;
    const double bytes = messages * static_cast<double>(W.MessageBytes);
    std::printf("  %-7s %8.3f s %10.1f MB/s %10.1f msg/s%s\n", Path, R.Seconds, MegaBytes(bytes) / R.Seconds,
                messages / R.Seconds, R.Ok ? "" : "   FAILED (messages lost or refused)");
}

// Tls: null for plain text; else the direct clients speak TLS to the sink,
// and the relay's gateway does (trusting CaFile).
bool Measure(const char* Self, const Workload& W, SinkServer& Sink, SSL_CTX* ClientTls, const std::string& CaFile)
{
    std::printf("%s%s\n", W.Name.c_str(), ClientTls ? ", TLS to the server" : ", plain text");
    const RunResult direct = RunWorkload(W, Sink.Port(), Sink, ClientTls);
    PrintRow(W, "direct", direct);

    RelayProcess relay(Self, Sink.Port(), CaFile);
    if (relay.Port() == 0) {
        std::printf("  relay did not start\n");
        return false;
    }
    const long idleKb = relay.PeakKb();
    const RunResult relayed = RunWorkload(W, relay.Port(), Sink, nullptr);
    const long peakKb = relay.PeakKb();
    const std::string report = relay.Finish();
    PrintRow(W, "relay", relayed);
    std::printf("  relay/direct: %.3f of the direct throughput (%.1fx the time)\n", direct.Seconds / relayed.Seconds,
                relayed.Seconds / direct.Seconds);
    std::printf("  relay peak memory (VmHWM): %.1f MB, %.1f MB of it there before the first client; %s\n",
                static_cast<double>(peakKb) / 1024.0, static_cast<double>(idleKb) / 1024.0, report.c_str());
    return direct.Ok && relayed.Ok;
}

// Memory per idle connection: clients that have their greeting and then
// say nothing, in the relay's resident memory (VmRSS) before and after.
// Their pooled buffers have gone back once the greeting passed.
bool MeasureIdle(const char* Self, SinkServer& Sink, int Clients)
{
    std::printf("%d idle connections, plain text\n", Clients);
    RelayProcess relay(Self, Sink.Port(), {});
    if (relay.Port() == 0) {
        std::printf("  relay did not start\n");
        return false;
    }
    // One connection first, so that what every connection shares (the
    // pool's kept blocks, the loop's first allocations) is there before.
    std::vector<int> fds;
    auto connectOne = [&] {
        const int fd = ConnectTo(relay.Port());
        char greeting[512];
        const bool ok = fd >= 0 && ::recv(fd, greeting, sizeof greeting, 0) > 0;
        fds.push_back(fd);
        return ok;
    };
    bool ok = connectOne();
    const long before = ProcStatusKb(relay.Pid(), "VmRSS");
    for (int i = 0; i < Clients && ok; ++i)
        ok = connectOne();
    const long after = ProcStatusKb(relay.Pid(), "VmRSS");
    for (const int fd : fds)
        if (fd >= 0)
            ::close(fd);
    relay.Finish();
    if (!ok) {
        std::printf("  FAILED: a client got no greeting\n");
        return false;
    }
    std::printf("  relay resident memory per idle connection: %.2f KiB (%ld kB for %d)\n",
                static_cast<double>(after - before) / Clients, after - before, Clients);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--serve-relay") == 0)
        return ServeRelay(argc, argv);
    const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && !quick) {
        std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    const std::size_t large = (quick ? 5u : 50u) * 1024 * 1024;
    const int perConnection = quick ? 20 : 200;
    const std::vector<Workload> workloads = {
        {"1 message of " + std::to_string(large / (1024 * 1024)) + " MB, 1 connection", 1, 1, large},
        {std::to_string(10 * perConnection) + " messages of 10 KB, 10 connections", 10, perConnection, 10 * 1024},
    };

    std::printf("Relay benchmark: loopback, the bench's own sink server (a thread per connection),\n"
                "relay in a child process with address masking on. MB = 2^20 bytes of message text.\n\n");
    SinkServer sink;
    TlsSetup tls;
    SinkServer tlsSink(tls.Server);
    bool ok = true;
    for (const Workload& w : workloads) {
        ok = Measure(argv[0], w, sink, nullptr, {}) && ok;
        ok = Measure(argv[0], w, tlsSink, tls.Client, tls.Pki.CaFile()) && ok;
    }
    ok = MeasureIdle(argv[0], sink, quick ? 100 : 400) && ok;
    return ok ? 0 : 1;
}

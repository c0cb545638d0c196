// The built program as a process of its own, between clients and a server
// of the test's: stopped by SIGTERM while clients send big messages to a
// slow server, and run under a low descriptor limit with more idle clients
// than it can serve. Clients and server run on threads of the test with
// plain blocking sockets (each wait bounded), so that every client can tell
// a reply from a bare end-of-file or a reset.

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Sockets

int Loopback(int Port, sockaddr_in& Address)
{
    Address = {};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<std::uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Sends and connects give up after this; reads are bounded by poll.
void BoundSends(int Fd, std::chrono::seconds Bound)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(Bound.count());
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking connection to 127.0.0.1:Port, or -1.
int ConnectTo(int Port)
{
    sockaddr_in address;
    const int fd = Loopback(Port, address);
    if (fd < 0)
        return -1;
    BoundSends(fd, 30s);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int FreePort()
{
    sockaddr_in address;
    const int fd = Loopback(0, address);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool IsReset(int Error)
{
    return Error == ECONNRESET || Error == EPIPE;
}

// How a wait for the peer ended.
enum class Outcome { Line, Eof, Reset, TimedOut };

const char* OutcomeName(Outcome O)
{
    switch (O) {
    case Outcome::Line:
        return "a reply";
    case Outcome::Eof:
        return "end-of-file";
    case Outcome::Reset:
        return "a reset";
    case Outcome::TimedOut:
        return "nothing in time";
    }
    return "?";
}

// Lines read from a blocking socket, each wait bounded.
class LineReader {
public:
    explicit LineReader(int Fd) : FFd(Fd) {}

    // The next CR LF line (without it).
    Outcome ReadLine(std::string& Line, std::chrono::milliseconds Bound)
    {
        const auto deadline = Clock::now() + Bound;
        for (;;) {
            const std::size_t end = FBuffer.find("\r\n");
            if (end != std::string::npos) {
                Line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 2);
                return Outcome::Line;
            }
            const Outcome more = ReadMore(deadline);
            if (more != Outcome::Line)
                return more;
        }
    }

    // A whole reply; Line is its last line ("250 ok" of "250-a", "250 ok").
    Outcome ReadReply(std::string& Line, std::chrono::milliseconds Bound = 30s)
    {
        for (;;) {
            const Outcome o = ReadLine(Line, Bound);
            if (o != Outcome::Line || Line.size() < 4 || Line[3] != '-')
                return o;
        }
    }

    // Whatever comes until the peer's end: its end-of-file or a reset.
    Outcome ReadToEnd(std::chrono::milliseconds Bound)
    {
        const auto deadline = Clock::now() + Bound;
        for (;;) {
            const Outcome o = ReadMore(deadline);
            if (o != Outcome::Line)
                return o;
        }
    }

    // Bytes read but not yet taken as lines.
    std::string& Buffer() { return FBuffer; }

    // Appends what the socket has; Line when something came.
    Outcome ReadMore(Clock::time_point Deadline)
    {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
            if (left.count() <= 0)
                return Outcome::TimedOut;
            pollfd p{FFd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
            if (ready <= 0)
                continue;
            char chunk[65536];
            const ssize_t got = ::recv(FFd, chunk, sizeof chunk, 0);
            if (got > 0) {
                FBuffer.append(chunk, static_cast<std::size_t>(got));
                return Outcome::Line;
            }
            if (got == 0)
                return Outcome::Eof;
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return IsReset(errno) ? Outcome::Reset : Outcome::TimedOut;
        }
    }

private:
    int FFd;
    std::string FBuffer;
};

bool SendAll(int Fd, const char* Data, std::size_t Size, int& Error)
{
    while (Size > 0) {
        const ssize_t sent = ::send(Fd, Data, Size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            Error = errno;
            return false;
        }
        Data += sent;
        Size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SendAll(int Fd, const std::string& Text, int& Error)
{
    return SendAll(Fd, Text.data(), Text.size(), Error);
}

bool StartsWith(const std::string& Text, const std::string& Prefix)
{
    return Text.compare(0, Prefix.size(), Prefix) == 0;
}

// ---------------------------------------------------------------------------
// The server

constexpr char ServerGreeting[] = "220 slow.test ESMTP ready";

// A message the server took, answered with its 250.
struct StoredMessage {
    std::string MailFrom;
    std::size_t BodyBytes = 0; // after the header's empty line, up to the final dot's line
};

// An SMTP server on 127.0.0.1 that reads each message at a bounded rate,
// takes a while to answer its final dot and notes each message it stores
// before it answers it: a message it noted was stored for good, whatever
// became of the answer.
class SlowServer {
public:
    // BytesPerSecond 0: as fast as the data comes.
    SlowServer(double BytesPerSecond, std::chrono::milliseconds ReplyDelay)
        : FRate(BytesPerSecond), FReplyDelay(ReplyDelay)
    {
        sockaddr_in address;
        FListen = Loopback(0, address);
        // A small window keeps little of a message in flight between the
        // relay and this server: what it has not read, the relay still holds.
        const int window = 128 * 1024;
        ::setsockopt(FListen, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        socklen_t length = sizeof address;
        if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(FListen, 128) != 0 ||
            ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        FPort = ntohs(address.sin_port);
        FAcceptor = std::thread([this] { AcceptLoop(); });
    }

    ~SlowServer()
    {
        FStopping = true;
        if (FAcceptor.joinable())
            FAcceptor.join();
        for (std::thread& session : FSessions)
            session.join();
        ::close(FListen);
    }

    SlowServer(const SlowServer&) = delete;
    SlowServer& operator=(const SlowServer&) = delete;

    int Port() const { return FPort; }

    // How many final dots have come in, answered or not.
    int EndsReceived() const { return FEnds; }

    std::vector<StoredMessage> Stored() const
    {
        std::lock_guard<std::mutex> lock(FMutex);
        return FStored;
    }

private:
    void AcceptLoop()
    {
        while (!FStopping) {
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                FSessions.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Ends on the peer's end, on QUIT, when the server stops, or after a
    // minute and a half of silence.
    void Serve(int Fd)
    {
        BoundSends(Fd, 30s);
        LineReader in(Fd);
        int error = 0;
        std::string from;
        bool going = SendAll(Fd, std::string(ServerGreeting) + "\r\n", error);
        auto heard = Clock::now();
        while (going && !FStopping) {
            std::string line;
            const Outcome o = in.ReadLine(line, 500ms);
            if (o == Outcome::TimedOut && Clock::now() - heard < 90s)
                continue;
            heard = Clock::now();
            if (o != Outcome::Line)
                break;
            std::string verb = line.substr(0, 4);
            for (char& c : verb)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::string reply = "250 2.0.0 ok";
            if (verb == "EHLO" || verb == "HELO")
                reply = "250-slow.test\r\n250 8BITMIME";
            else if (verb == "MAIL")
                from = line.substr(std::min<std::size_t>(line.size(), 10));
            else if (verb == "QUIT") {
                SendAll(Fd, "221 2.0.0 bye\r\n", error);
                break;
            } else if (verb == "DATA") {
                going = SendAll(Fd, "354 go ahead\r\n", error) && TakeMessage(Fd, in, from);
                continue;
            } else if (verb != "RCPT" && verb != "RSET" && verb != "NOOP")
                reply = "500 5.5.1 unknown command";
            going = SendAll(Fd, reply + "\r\n", error);
        }
        ::close(Fd);
    }

    // Reads the data up to its final dot at the server's rate, then stores
    // the message and answers it. False when the connection ended first.
    bool TakeMessage(int Fd, LineReader& In, const std::string& From)
    {
        // The CR LF of the DATA line comes before the first data line.
        std::uint64_t last = 0x0d0a;
        std::size_t count = 0;
        std::size_t bodyStart = 0;
        bool inBody = false;
        const auto start = Clock::now();
        std::string& data = In.Buffer();
        for (;;) {
            for (std::size_t i = 0; i < data.size(); ++i) {
                last = (last << 8) | static_cast<unsigned char>(data[i]);
                ++count;
                if (!inBody && (last & 0xffffffffu) == 0x0d0a0d0au) {
                    inBody = true;
                    bodyStart = count;
                }
                if ((last & 0xffffffffffull) == 0x0d0a2e0d0aull) {
                    data.erase(0, i + 1);
                    ++FEnds;
                    return Store(Fd, From, inBody ? count - 3 - bodyStart : 0);
                }
            }
            data.clear();
            if (FRate > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(
                                                          static_cast<double>(count) / FRate * 1e6)));
            if (FStopping || In.ReadMore(Clock::now() + 90s) != Outcome::Line)
                return false;
        }
    }

    bool Store(int Fd, const std::string& From, std::size_t BodyBytes)
    {
        std::this_thread::sleep_for(FReplyDelay);
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStored.push_back({From, BodyBytes});
        }
        int error = 0;
        return SendAll(Fd, "250 2.0.0 stored\r\n", error);
    }

    const double FRate;
    const std::chrono::milliseconds FReplyDelay;
    int FListen = -1;
    int FPort = 0;
    std::atomic<bool> FStopping{false};
    std::atomic<int> FEnds{0};
    std::thread FAcceptor;
    std::vector<std::thread> FSessions; // the acceptor's own until it has ended
    mutable std::mutex FMutex;
    std::vector<StoredMessage> FStored;
};

// ---------------------------------------------------------------------------
// The clients

// A message of about Bytes: a short header and lines of text, no line
// starting with a dot.
std::string Message(std::size_t Bytes, std::size_t& BodyBytes)
{
    const std::string header = "Subject: a big one\r\nMessage-ID: <big@x.org>\r\n\r\n";
    const std::string line = std::string(76, 'x') + "\r\n";
    std::string text = header;
    text.reserve(Bytes + line.size());
    while (text.size() < Bytes)
        text += line;
    BodyBytes = text.size() - header.size();
    return text;
}

// What one client saw.
struct ClientRecord {
    std::string Name;
    std::string Greeting;
    std::string DotReply;  // the answer to its final dot, if it got that far
    std::string LastLine;  // the last reply line it read
    std::string Failure;   // how a wait for a reply ended without one
    bool Sent = false;     // the final dot went out
};

struct ClientPlan {
    int Port = 0;
    std::string Name;
    const std::string* Data = nullptr;
    double BytesPerSecond = 0; // 0: as fast as the socket takes it
    std::atomic<std::size_t>* Progress = nullptr;
};

// Sends one message and QUIT as a client that reads only when it waits for
// a reply: during the data it only writes. Stops at the first reply that is
// not the one it wants.
ClientRecord RunClient(const ClientPlan& Plan)
{
    ClientRecord r;
    r.Name = Plan.Name;
    const int fd = ConnectTo(Plan.Port);
    if (fd < 0) {
        r.Failure = "could not connect";
        return r;
    }
    LineReader in(fd);
    int error = 0;
    auto reply = [&](const std::string& WaitingFor, const char* Wanted) {
        std::string line;
        const Outcome o = in.ReadReply(line, 60s);
        if (o != Outcome::Line) {
            r.Failure = std::string(OutcomeName(o)) + " while waiting for the reply to " + WaitingFor;
            return false;
        }
        r.LastLine = line;
        return StartsWith(line, Wanted);
    };
    auto command = [&](const std::string& Line, const char* Wanted) {
        if (!SendAll(fd, Line + "\r\n", error)) {
            r.Failure = (IsReset(error) ? "a reset" : "a failure") + std::string(" sending ") + Line;
            return false;
        }
        return reply(Line, Wanted);
    };
    const bool ready = reply("the greeting", "220") && (r.Greeting = r.LastLine, true) &&
                       command("EHLO " + Plan.Name, "250") && command("MAIL FROM:<" + Plan.Name + "@x.org>", "250") &&
                       command("RCPT TO:<someone@y.org>", "250") && command("DATA", "354");
    if (ready) {
        const std::string& data = *Plan.Data;
        const auto start = Clock::now();
        std::size_t at = 0;
        bool sending = true;
        while (sending && at < data.size()) {
            const std::size_t chunk = std::min<std::size_t>(64 * 1024, data.size() - at);
            sending = SendAll(fd, data.data() + at, chunk, error);
            at += chunk;
            if (Plan.Progress)
                *Plan.Progress = at;
            if (Plan.BytesPerSecond > 0)
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(
                                                          static_cast<double>(at) / Plan.BytesPerSecond * 1e6)));
        }
        if (!sending || !SendAll(fd, ".\r\n", error)) {
            r.Failure = IsReset(error) ? "a reset while sending the data" : "a failure sending the data";
        } else {
            r.Sent = true;
            const bool taken = reply("the final dot", "250");
            if (r.Failure.empty())
                r.DotReply = r.LastLine;
            if (taken)
                command("QUIT", "221");
        }
    }
    if (r.Failure.empty()) {
        // After its last reply the relay closes: an end-of-file, no reset.
        const Outcome end = in.ReadToEnd(20s);
        if (end != Outcome::Eof)
            r.Failure = std::string(OutcomeName(end)) + " after the last reply";
    }
    ::close(fd);
    return r;
}

// ---------------------------------------------------------------------------
// The program

class ProgramUnderTest {
public:
    // DescriptorLimit 0: the limit this test runs with.
    ProgramUnderTest(const std::string& ServerHost, int ServerPort, rlim_t DescriptorLimit = 0)
    {
        for (const char* dir : {"tmp", "config", "settings"})
            std::filesystem::create_directory(Path(dir));
        ListenPort = FreePort();
        std::ofstream(Path("settings") + "/Velmarin.ini", std::ios::binary)
            << "SMTPHost=" << ServerHost << "\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=" << ServerPort
            << "\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=" << ListenPort << "\r\n";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(Path("tmp")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(Path("config")));
        FProcess.setProcessEnvironment(env);
        FProcess.setWorkingDirectory(FDir.path());
        // A file, not a pipe: nobody reads the program's output while it runs.
        FProcess.setStandardOutputFile(QString::fromStdString(Path("output")));
        FProcess.setStandardErrorFile(QString::fromStdString(Path("output")), QIODevice::Append);
        if (DescriptorLimit > 0) {
            // Soft and hard alike: the program raises its soft limit up to
            // the hard one.
            FProcess.setChildProcessModifier([DescriptorLimit] {
                const rlimit limit{DescriptorLimit, DescriptorLimit};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
        }
        FProcess.start(QStringLiteral(VELMARIN_PROGRAM),
                       {QStringLiteral("--settings-dir"), QString::fromStdString(Path("settings"))});
        FProcess.waitForStarted(10000);
    }

    ~ProgramUnderTest()
    {
        if (FProcess.state() != QProcess::NotRunning) {
            FProcess.kill();
            FProcess.waitForFinished(5000);
        }
    }

    // Until a client can connect (bounded); false when it ended first.
    bool WaitUntilListening()
    {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline && Alive()) {
            const int fd = ConnectTo(ListenPort);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool Alive() { return !FProcess.waitForFinished(0) && FProcess.state() != QProcess::NotRunning; }

    void Terminate() { ::kill(static_cast<pid_t>(FProcess.processId()), SIGTERM); }

    // The exit status once it has ended (bounded); -1 when it did not end
    // or did not exit.
    int WaitForExit(std::chrono::milliseconds Bound)
    {
        if (!FProcess.waitForFinished(static_cast<int>(Bound.count())))
            return -1;
        return FProcess.exitStatus() == QProcess::NormalExit ? FProcess.exitCode() : -1;
    }

    std::string Output() const
    {
        std::ifstream in(Path("output"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    int ListenPort = 0;

private:
    std::string Path(const std::string& Name) const { return FDir.path().toStdString() + "/" + Name; }

    QTemporaryDir FDir;
    QProcess FProcess;
};

std::string Described(const ClientRecord& R)
{
    return R.Name + ": greeting \"" + R.Greeting + "\", answer to the dot \"" + R.DotReply + "\", last line \"" +
           R.LastLine + "\"" + (R.Failure.empty() ? "" : ", " + R.Failure);
}

// ---------------------------------------------------------------------------
// Stopping

constexpr std::size_t MiB = 1024 * 1024;

TEST(ProgramStop, EveryClientLearnsWhetherItsMessageWasTakenWhenSigtermComesMidTransfer)
{
    // Ten clients half a second apart send 20 MB each to a server that
    // reads 2 MB/s per connection and answers each final dot a second
    // after it came; a client that sends 2 MB/s starts after them. SIGTERM
    // goes when the server has the first final dot: that message waits for
    // its answer, the others are in the middle of their data.
    SlowServer server(2.0 * MiB, 1s);
    ASSERT_GT(server.Port(), 0);
    ProgramUnderTest program("127.0.0.1", server.Port());
    ASSERT_TRUE(program.WaitUntilListening()) << program.Output();

    std::size_t body = 0;
    const std::string big = Message(20 * MiB, body);

    constexpr int Fast = 10;
    std::vector<ClientRecord> records(Fast + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < Fast; ++i) {
        clients.emplace_back([&, i] {
            records[static_cast<std::size_t>(i)] =
                RunClient({program.ListenPort, "client" + std::to_string(i), &big, 0, nullptr});
        });
        std::this_thread::sleep_for(500ms);
    }
    std::atomic<std::size_t> pacedSent{0};
    clients.emplace_back([&] {
        records[Fast] = RunClient({program.ListenPort, "paced", &big, 2.0 * MiB, &pacedSent});
    });
    const auto firstEnd = Clock::now() + 60s;
    while (Clock::now() < firstEnd && server.EndsReceived() == 0)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.EndsReceived(), 1);
    // The paced client is in the middle of its data.
    EXPECT_LT(pacedSent.load(), big.size() * 3 / 4);
    ASSERT_TRUE(program.Alive()) << program.Output();
    program.Terminate();
    // Every client's waits are bounded; so is the program's stop.
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(program.WaitForExit(30s), 0) << program.Output();

    const std::vector<StoredMessage> stored = server.Stored();
    int confirmed = 0;
    int refused = 0;
    for (const ClientRecord& r : records) {
        SCOPED_TRACE(Described(r));
        // No reset and no bare end-of-file while a reply was due.
        EXPECT_EQ(r.Failure, "");
        EXPECT_EQ(r.Greeting, ServerGreeting);
        const bool taken = std::any_of(stored.begin(), stored.end(), [&](const StoredMessage& M) {
            return M.MailFrom == "<" + r.Name + "@x.org>";
        });
        // Stored exactly when confirmed: a client told 421 may send again
        // and must not make a second copy.
        EXPECT_EQ(taken, StartsWith(r.DotReply, "250")) << "stored: " << taken;
        if (!taken)
            EXPECT_TRUE(StartsWith(r.LastLine, "421 4.3.2 ")) << r.LastLine;
        else
            EXPECT_TRUE(StartsWith(r.LastLine, "221 ") || StartsWith(r.LastLine, "421 4.3.2 ")) << r.LastLine;
        confirmed += taken ? 1 : 0;
        refused += taken ? 0 : 1;
    }
    for (const StoredMessage& m : stored)
        EXPECT_EQ(m.BodyBytes, body) << m.MailFrom;
    // The stop came in the middle of the paced client's data, which it
    // read only after its final dot.
    EXPECT_TRUE(records[Fast].Sent);
    EXPECT_TRUE(StartsWith(records[Fast].DotReply, "421 4.3.2 ")) << records[Fast].DotReply;
    // The message whose end the server had when the stop came was given
    // its answer.
    EXPECT_GE(confirmed, 1);
    std::cout << "confirmed " << confirmed << ", told 421 " << refused << '\n';
}

// ---------------------------------------------------------------------------
// Descriptors

// A client that stays connected, and the first reply it got.
struct IdleClient {
    int Fd = -1;
    std::string First;
    Outcome How = Outcome::TimedOut;
};

IdleClient OpenIdle(int Port)
{
    IdleClient c;
    c.Fd = ConnectTo(Port);
    if (c.Fd < 0)
        return c;
    LineReader in(c.Fd);
    c.How = in.ReadReply(c.First, 20s);
    return c;
}

constexpr char TooMany[] = "421 4.3.2 too many connections, try again later";

TEST(ProgramDescriptors, TooManyIdleClientsAreTurnedAwayAndTheNextIsServedAfterQtsThreadsExpire)
{
    // 128 descriptors leave room for a few clients only. The server is
    // named, so each served client needs a name look-up on a thread of
    // Qt's, which ends after 30 s idle: the next look-up starts a new one,
    // which needs descriptors of its own.
    SlowServer server(0, 0ms);
    ASSERT_GT(server.Port(), 0);
    ProgramUnderTest program("localhost", server.Port(), 128);
    ASSERT_TRUE(program.WaitUntilListening()) << program.Output();

    constexpr int Clients = 120;
    std::vector<IdleClient> clients;
    for (int i = 0; i < Clients; ++i)
        clients.push_back(OpenIdle(program.ListenPort));
    int served = 0;
    int turnedAway = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const IdleClient& c = clients[i];
        SCOPED_TRACE("client " + std::to_string(i) + ": " + c.First);
        ASSERT_EQ(c.How, Outcome::Line) << OutcomeName(c.How) << "\n" << program.Output();
        served += c.First == ServerGreeting ? 1 : 0;
        turnedAway += c.First == TooMany ? 1 : 0;
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(turnedAway, 0);
    EXPECT_EQ(served + turnedAway, Clients);
    std::cout << "served " << served << ", turned away " << turnedAway << '\n';

    // Held past Qt's thread expiry; a few more meanwhile are turned away
    // too, the served ones being still there.
    const auto held = Clock::now() + 35s;
    while (Clock::now() < held && program.Alive())
        std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(program.Alive()) << program.Output();
    for (int i = 0; i < 5; ++i) {
        clients.push_back(OpenIdle(program.ListenPort));
        EXPECT_EQ(clients.back().First, TooMany);
    }
    // Those turned away were closed cleanly, without a reset.
    for (const IdleClient& c : clients) {
        if (c.First != TooMany)
            continue;
        LineReader in(c.Fd);
        EXPECT_EQ(in.ReadToEnd(10s), Outcome::Eof);
    }
    for (IdleClient& c : clients)
        ::close(c.Fd);

    // A new client is served (a new look-up thread among what that takes)
    // once the others have gone.
    std::size_t body = 0;
    const std::string message = Message(64 * 1024, body);
    ClientRecord fresh;
    const auto servedAgain = Clock::now() + 20s;
    do {
        fresh = RunClient({program.ListenPort, "fresh", &message, 0, nullptr});
    } while (fresh.Greeting != ServerGreeting && Clock::now() < servedAgain && program.Alive());
    SCOPED_TRACE(Described(fresh));
    EXPECT_EQ(fresh.Greeting, ServerGreeting);
    EXPECT_TRUE(StartsWith(fresh.DotReply, "250 ")) << fresh.DotReply;
    EXPECT_EQ(fresh.Failure, "");
    const std::vector<StoredMessage> stored = server.Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].MailFrom, "<fresh@x.org>");
    EXPECT_EQ(stored[0].BodyBytes, body);

    ASSERT_TRUE(program.Alive()) << program.Output();
    program.Terminate();
    EXPECT_EQ(program.WaitForExit(30s), 0) << program.Output();
}

} // namespace

// How connections end: every failure of the server's reaches the client as
// the server's last bytes, a 421 of the relay's own and end-of-file; a
// half-close loses nothing; a client that goes away is nobody's error; the
// relay neither spins without descriptors nor cuts transfers short when it
// stops.

#include "tests/relay/relay_fixture.h"

#include <csignal>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace relaytest;

namespace {

// A server the test scripts step by step on a raw loopback socket.
struct RawServer {
    RawServer() : Listen(ListenLoopback()) {}
    ~RawServer()
    {
        for (int& fd : Fillers)
            CloseFd(fd);
        CloseFd(Fd);
        CloseFd(Listen.Fd);
    }
    // Fills the listener's queue, never accepting, so that a further
    // connect does not complete: the kernel drops its SYNs.
    void StopAnsweringConnects()
    {
        ::listen(Listen.Fd, 0);
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(Listen.Port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            Fillers.push_back(fd);
        }
        RunLoopFor(50ms);
    }
    bool Accept()
    {
        return RunLoopUntil([&] { return (Fd = AcceptOne(Listen.Fd)) >= 0; });
    }
    bool Send(const std::string& Text)
    {
        Sent += Text;
        return WriteAll(Fd, Text);
    }
    bool WaitFor(const std::string& Text)
    {
        return RunLoopUntil([&] {
            ReadAvailable(Fd, Received);
            return Received.find(Text) != std::string::npos;
        });
    }
    void Close() { CloseFd(Fd); }
    void Reset()
    {
        linger reset{1, 0};
        ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        CloseFd(Fd);
    }

    Listening Listen;
    int Fd = -1;
    std::string Sent;
    std::string Received;
    std::vector<int> Fillers;
};

struct GatewayFailure {
    const char* Name;
    // Points the relay at the failing server and plays the server's part.
    std::function<void(RelayFixture&, RawServer&, Client&)> Script;
    // The relay's own line that must follow the server's bytes.
    std::string OwnReply;
    // The reason the connection's end carries to its trace line.
    std::string Reason;
};

// Plays a dialogue up to the middle of a message's text.
void UpToTheMessageText(RawServer& S, Client& C)
{
    ASSERT_TRUE(S.Accept());
    ASSERT_TRUE(S.Send("220 raw.test ready\r\n"));
    ASSERT_TRUE(C.WaitForReply("220 "));
    ASSERT_TRUE(C.Send("EHLO x\r\n"));
    ASSERT_TRUE(S.WaitFor("EHLO x\r\n"));
    ASSERT_TRUE(S.Send("250 ok\r\n"));
    ASSERT_TRUE(C.WaitForReply("250 "));
    ASSERT_TRUE(C.Send("DATA\r\n"));
    ASSERT_TRUE(S.WaitFor("DATA\r\n"));
    ASSERT_TRUE(S.Send("354 go ahead\r\n"));
    ASSERT_TRUE(C.WaitForReply("354 "));
    ASSERT_TRUE(C.Send("Subject: s\r\n\r\nsome of the body\r\n"));
    ASSERT_TRUE(S.WaitFor("some of the body"));
}

} // namespace

TEST_F(RelayFixture, EveryGatewayFailureReachesTheClientAsA421AndEndOfFile)
{
    const GatewayFailure failures[] = {
        {"refused",
         [](RelayFixture& F, RawServer&, Client&) { F.Relay.GatewayPort = FreePort(); },
         "421 4.4.0 Cannot connect to 127.0.0.1: Connection refused", "connect failed"},
        {"unresolvable",
         [](RelayFixture& F, RawServer&, Client&) { F.Live.FSMTPHost = "no such host"; },
         "421 4.4.0 Cannot find no such host: ", "look-up failed"},
        {"closed before the greeting",
         [](RelayFixture&, RawServer& S, Client&) {
             ASSERT_TRUE(S.Accept());
             S.Close();
         },
         "421 4.4.0 127.0.0.1 closed the connection", "server gone"},
        {"closed in the middle of DATA",
         [](RelayFixture&, RawServer& S, Client& C) {
             UpToTheMessageText(S, C);
             S.Close();
         },
         "421 4.4.0 127.0.0.1 closed the connection", "server gone"},
        {"reset",
         [](RelayFixture&, RawServer& S, Client& C) {
             ASSERT_TRUE(S.Accept());
             ASSERT_TRUE(S.Send("220 raw.test ready\r\n"));
             ASSERT_TRUE(C.WaitForReply("220 "));
             S.Reset();
         },
         "421 4.4.0 127.0.0.1: the connection was reset", "server gone"},
        {"421 then close",
         [](RelayFixture&, RawServer& S, Client&) {
             ASSERT_TRUE(S.Accept());
             ASSERT_TRUE(S.Send("421 4.3.2 too busy\r\n"));
             S.Close();
         },
         "421 4.4.0 127.0.0.1 closed the connection", "server gone"},
        {"a connect that does not complete",
         [](RelayFixture& F, RawServer& S, Client&) {
             F.Relay.Timeouts.ConnectMs = 300;
             S.StopAnsweringConnects();
         },
         "421 4.4.2 127.0.0.1 could not be reached within 300 ms", "timed out"},
        {"no greeting within the time-out",
         [](RelayFixture& F, RawServer& S, Client&) {
             F.Relay.Timeouts.GreetingMs = 300;
             ASSERT_TRUE(S.Accept());
         },
         "421 4.4.2 127.0.0.1 did not answer within 300 ms", "timed out"},
        {"STARTTLS to a server that waits for TLS from the first byte",
         [](RelayFixture& F, RawServer& S, Client&) {
             F.Live.FSMTPSecurity = TSmtpSecurity::StartTls;
             F.Relay.Timeouts.PreambleMs = 300;
             ASSERT_TRUE(S.Accept());
         },
         "421 4.4.2 127.0.0.1 did not complete the STARTTLS exchange within 300 ms; port 465 usually wants TLS "
         "from the first byte \u2014 choose TLS",
         "timed out"},
    };
    for (const GatewayFailure& failure : failures) {
        SCOPED_TRACE(failure.Name);
        Errors.Shown.clear();
        std::vector<std::string> trace;
        Relay.Trace = [&](const std::string& Line) { trace.push_back(Line); };
        Live.FSMTPHost = "127.0.0.1";
        RawServer server;
        Relay.GatewayPort = server.Listen.Port;
        const int endedBefore = LogCount("HookClientDisconnect");
        {
            Client c(Port());
            failure.Script(*this, server, c);
            ASSERT_TRUE(c.WaitForEnd(5s)) << c.Replies;
            // Every byte the server sent, then the relay's line, then the end.
            ASSERT_EQ(c.Replies.substr(0, server.Sent.size()), server.Sent);
            const std::string own = c.Replies.substr(server.Sent.size());
            EXPECT_EQ(own.rfind(failure.OwnReply, 0), 0u) << own;
            EXPECT_EQ(own.find("\r\n"), own.size() - 2) << "one line: " << own;
        }
        ASSERT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == endedBefore + 1; }, 5s));
        RunLoopFor(20ms);
        EXPECT_EQ(Relay.Hook.ActiveConnections(), 0);
        EXPECT_EQ(GatewayCount(), 0);
        // One error, naming the server and the fate of the mail, the same
        // in the log and on screen.
        ASSERT_EQ(Errors.Shown.size(), 1u);
        EXPECT_NE(Errors.Shown[0].find("not sent"), std::string::npos) << Errors.Shown[0];
        EXPECT_EQ(LogCount(Errors.Shown[0]), 1) << Errors.Shown[0];
        // The state went to Ending once, and the end names its reason.
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [](const std::string& Line) { return Line.find("-> Ending") != std::string::npos; }),
                  1);
        ASSERT_FALSE(trace.empty());
        EXPECT_NE(trace.back().find("ended: " + failure.Reason), std::string::npos) << trace.back();
        Relay.Trace = nullptr;
    }
    Live.FSMTPHost = "127.0.0.1";
    Live.FSMTPSecurity = TSmtpSecurity::None;
    Relay.GatewayPort = Server.Port();
    Client good(Port());
    EXPECT_TRUE(good.WaitForReply("220 "));
}

TEST_F(RelayFixture, RetriesAgainstAServerThatIsDownShowOneText)
{
    // The error display shows a text once while its box is open; the
    // relay's part is to say the same thing each time.
    Relay.GatewayPort = FreePort();
    for (int i = 0; i < 3; ++i) {
        Client c(Port());
        ASSERT_TRUE(c.WaitForEnd(5s));
    }
    ASSERT_EQ(Errors.Shown.size(), 3u);
    EXPECT_EQ(Errors.Shown[0], Errors.Shown[1]);
    EXPECT_EQ(Errors.Shown[1], Errors.Shown[2]);
    EXPECT_NE(Errors.Shown[0].find("127.0.0.1 port " + std::to_string(Relay.GatewayPort)), std::string::npos)
        << Errors.Shown[0];
    EXPECT_NE(Errors.Shown[0].find("Connection refused"), std::string::npos) << Errors.Shown[0];
}

TEST_F(RelayFixture, AHalfCloseAfterQuitStillGetsEveryReply)
{
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        Client c(Port());
        ASSERT_TRUE(c.WaitForReply("220 "));
        // The way Exim ends: everything, QUIT, and a shut-down of its
        // sending side before any reply has come.
        ASSERT_TRUE(c.Send("EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n" + Message(3000) +
                           ".\r\nQUIT\r\n"));
        ASSERT_EQ(::shutdown(c.Fd, SHUT_WR), 0);
        ASSERT_TRUE(c.WaitForEnd());
        EXPECT_NE(c.Replies.find("250 2.0.0 queued\r\n"), std::string::npos) << c.Replies;
        EXPECT_EQ(c.Replies.substr(c.Replies.size() - 15), "221 2.0.0 bye\r\n") << c.Replies;
        EXPECT_EQ(c.Replies, Server.At(run).Replies);
        EXPECT_EQ(Server.At(run).Messages, 1);
    }
    EXPECT_TRUE(Errors.Shown.empty());
}

TEST_F(RelayFixture, AHalfClosedSlowClientWithSmallBuffersGetsTheWholeLastReply)
{
    std::string longReply;
    for (int i = 0; i < 600; ++i)
        longReply += "221-line " + std::to_string(i) + " of a long goodbye, to fill every buffer on the way\r\n";
    longReply += "221 2.0.0 bye\r\n";
    Server.QuitReply = longReply;

    Client c(Port(), 4096);
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Send("EHLO x\r\nQUIT\r\n"));
    ASSERT_EQ(::shutdown(c.Fd, SHUT_WR), 0);
    // A slow reader: a little at a time, with the loop running between.
    bool ended = false;
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            char chunk[512];
            const ssize_t got = ::recv(c.Fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0)
                c.Replies.append(chunk, static_cast<std::size_t>(got));
            ended = got == 0;
            return ended;
        },
        30s));
    EXPECT_EQ(c.Replies, Server.At(0).Replies);
    EXPECT_EQ(c.Replies.size(), Server.At(0).Replies.size());
    EXPECT_TRUE(Errors.Shown.empty());
}

TEST_F(RelayFixture, AClientThatResetsWhileTheServerRepliesShowsNoError)
{
    std::string longReply;
    for (int i = 0; i < 20000; ++i)
        longReply += "221-line " + std::to_string(i) + " that the client will never read\r\n";
    longReply += "221 2.0.0 bye\r\n";
    Server.QuitReply = longReply;

    Client c(Port(), 4096);
    ASSERT_TRUE(c.WaitForReply("220 "));
    // Small buffers on the relay's side too, so that it has to wait for
    // room rather than hand the whole reply to the kernel.
    auto* accepted = dynamic_cast<TFdSocket*>(Relay.Hook.Connections(0));
    ASSERT_NE(accepted, nullptr);
    const int small = 4096;
    ::setsockopt(accepted->Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(c.Send("QUIT\r\n"));
    // Its half-close leaves the relay nothing to read from it, so the
    // reset is found by a send rather than by a read.
    ASSERT_EQ(::shutdown(c.Fd, SHUT_WR), 0);
    // The relay fills the client's buffers and waits for room; the client
    // resets, so the next send to it fails.
    ASSERT_TRUE(RunLoopUntil([&] {
        auto* record = Relay.Hook.ActiveConnections()
                           ? Relay.DataOf(Relay.Hook.Connections(0))
                           : nullptr;
        return record && record->Dialogue.ClientBoundCount() > 0;
    }));
    linger reset{1, 0};
    ::setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    CloseFd(c.Fd);
    ASSERT_TRUE(RunLoopUntil([&] { return LogCount("HookClientDisconnect") == 1; }, 5s));
    RunLoopFor(50ms);
    EXPECT_TRUE(Errors.Shown.empty()) << Errors.Shown[0];
    EXPECT_EQ(Relay.Hook.ActiveConnections(), 0);
    EXPECT_EQ(GatewayCount(), 0);
}

namespace {

// A greeter in a child process, so that its descriptors do not count
// against the test process's limit: it greets each connection and closes
// it when the peer closes. It ends when the test closes its pipe.
struct ChildGreeter {
    ChildGreeter()
    {
        Listening listen = ListenLoopback();
        Port = listen.Port;
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        Pid = ::fork();
        if (Pid == 0) {
            ::close(pipeFds[1]);
            Serve(listen.Fd, pipeFds[0]);
            ::_exit(0);
        }
        ::close(pipeFds[0]);
        StopFd = pipeFds[1];
        CloseFd(listen.Fd);
    }
    ~ChildGreeter()
    {
        CloseFd(StopFd);
        if (Pid > 0) {
            int status = 0;
            for (int i = 0; i < 200 && ::waitpid(Pid, &status, WNOHANG) == 0; ++i)
                ::usleep(10000);
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, &status, 0);
        }
    }

    // Runs in the forked child: plain system calls and no allocation, since
    // another thread of the parent may have held the allocator's lock.
    static void Serve(int ListenFd, int StopFd)
    {
        constexpr std::size_t MaxWatched = 64;
        pollfd watched[MaxWatched] = {{StopFd, POLLIN, 0}, {ListenFd, POLLIN, 0}};
        std::size_t count = 2;
        const std::time_t deadline = std::time(nullptr) + 60;
        while (std::time(nullptr) < deadline) {
            if (::poll(watched, count, 100) <= 0)
                continue;
            if (watched[0].revents)
                return;
            if ((watched[1].revents & POLLIN) && count < MaxWatched) {
                const int fd = ::accept(ListenFd, nullptr, nullptr);
                if (fd >= 0) {
                    static const char greeting[] = "220 child.test ready\r\n";
                    [[maybe_unused]] ssize_t n = ::write(fd, greeting, sizeof greeting - 1);
                    watched[count++] = {fd, POLLIN, 0};
                }
            }
            for (std::size_t i = 2; i < count; ++i) {
                if (!watched[i].revents)
                    continue;
                char scrap[4096];
                if (::read(watched[i].fd, scrap, sizeof scrap) <= 0) {
                    ::close(watched[i].fd);
                    watched[i--] = watched[--count];
                }
            }
        }
    }

    int Port = 0;
    pid_t Pid = -1;
    int StopFd = -1;
};

int OpenDescriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count - 1; // the directory's own
}

double CpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Lowers the descriptor limit for one test and puts it back after.
struct DescriptorLimit {
    explicit DescriptorLimit(rlim_t Soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &Saved);
        rlimit lowered = Saved;
        lowered.rlim_cur = Soft;
        Applied = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &Saved); }
    rlimit Saved{};
    bool Applied = false;
};

} // namespace

TEST_F(RelayFixture, RunningOutOfDescriptorsPausesAcceptingWithoutSpinning)
{
    ChildGreeter greeter;
    ASSERT_GT(greeter.Pid, 0);
    Relay.GatewayPort = greeter.Port;
    Relay.Timeouts.LingerMs = 300;
    // No reserve: this is about the descriptors running out after all.
    Relay.DescriptorReserve = 0;
    // The clients connect first (the kernel completes them in the
    // listener's backlog); then the relay has room for about two
    // connections of two descriptors each.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<Client>(Port()));
    {
        DescriptorLimit limit(static_cast<rlim_t>(OpenDescriptors() + 4));
        ASSERT_TRUE(limit.Applied);
        ASSERT_TRUE(clients[0]->WaitForReply("220 child.test"));
        ASSERT_TRUE(RunLoopUntil([&] { return Relay.Hook.AcceptPaused(); }, 5s));

        // Full: the relay waits instead of calling accept without end.
        const double before = CpuSeconds();
        RunLoopFor(1000ms);
        const double used = CpuSeconds() - before;
        EXPECT_LT(used, 0.3) << "CPU seconds used in one second while out of descriptors";
        // A client that got no gateway was told the real reason.
        for (const std::string& shown : Errors.Shown) {
            EXPECT_NE(shown.find("Too many open files"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("refused"), std::string::npos) << shown;
        }

        // Connections close: the relay takes new ones again.
        for (auto& client : clients)
            CloseFd(client->Fd);
        ASSERT_TRUE(RunLoopUntil([&] { return Relay.Hook.ActiveConnections() == 0 && !Relay.Hook.AcceptPaused(); },
                                 10s));
        Client fresh(Port());
        EXPECT_TRUE(fresh.WaitForReply("220 child.test"));
    }
}

TEST_F(RelayFixture, StoppingLetsAMessageGetItsAnswerAndClosesTheRest)
{
    Server.MessageAnswerDelayMs = 300;
    Relay.Timeouts.StopGraceMs = 3000;
    Client sending(Port());
    Client idle(Port());
    ASSERT_TRUE(idle.WaitForReply("220 "));
    ASSERT_TRUE(sending.WaitForReply("220 "));
    ASSERT_TRUE(sending.Say("MAIL FROM:<a@b>\r\n", "250 "));
    ASSERT_TRUE(sending.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(sending.Send(Message(2000) + ".\r\n"));
    ASSERT_TRUE(RunLoopUntil([&] { return Server.At(0).Messages == 1 || Server.At(1).Messages == 1; }));

    bool done = false;
    Relay.Stop([&] { done = true; });
    EXPECT_FALSE(Relay.Hook.Active());
    // The idle client is told at once; the sending one gets its answer
    // first, then the same.
    ASSERT_TRUE(idle.WaitForEnd(2s));
    EXPECT_NE(idle.Replies.find("421 4.3.2 "), std::string::npos) << idle.Replies;
    ASSERT_TRUE(sending.WaitForEnd(2500ms));
    const std::size_t answer = sending.Replies.find("250 2.0.0 queued\r\n");
    ASSERT_NE(answer, std::string::npos) << sending.Replies;
    EXPECT_NE(sending.Replies.find("421 4.3.2 ", answer), std::string::npos) << sending.Replies;
    CloseFd(idle.Fd);
    CloseFd(sending.Fd);
    EXPECT_TRUE(RunLoopUntil([&] { return done; }, 5s));
    EXPECT_TRUE(Errors.Shown.empty());
}

// A client still sending its message when the program stops is not closed
// under it: its data is read and dropped, and once it has sent its last
// byte and reads, the 421 is there, followed by the end, never a reset.
TEST_F(RelayFixture, StoppingWhileAClientSendsGivesItThe421AfterItsLastByte)
{
    Relay.Timeouts.StopGraceMs = 200;
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("MAIL FROM:<a@b>\r\n", "250 "));
    ASSERT_TRUE(c.Say("RCPT TO:<c@d>\r\n", "250 "));
    ASSERT_TRUE(c.Say("DATA\r\n", "354 "));
    const std::string body = Message(8 * 1024 * 1024) + ".\r\n";
    std::size_t written = 0;
    // Some of the message is on its way, then the program stops.
    ASSERT_TRUE(RunLoopUntil([&] {
        c.SendSomeOf(body, written);
        return written > 1024 * 1024;
    }));
    bool done = false;
    Relay.Stop([&] { done = true; });
    // The client goes on sending without reading, to its last byte.
    ASSERT_TRUE(RunLoopUntil([&] { return !c.SendSomeOf(body, written) && written == body.size(); }, 20s));
    ASSERT_TRUE(c.WaitForEnd(15s)) << "no reset: " << c.Replies.substr(c.Replies.size() > 200 ? c.Replies.size() - 200 : 0);
    EXPECT_NE(c.Replies.find("421 4.3.2 "), std::string::npos) << c.Replies;
    EXPECT_EQ(c.Replies.substr(c.Replies.size() - 2), "\r\n");
    CloseFd(c.Fd);
    EXPECT_TRUE(RunLoopUntil([&] { return done; }, 15s));
}

// A message whose end has not come when the program stops is not sent on
// during the grace: were its end to reach the server only as the grace ran
// out, the server would keep a message its client was told had failed, and
// the client would send it again.
TEST_F(RelayFixture, StoppingInTheMiddleOfAMessageSendsNoMoreOfIt)
{
    Relay.Timeouts.StopGraceMs = 5000;
    Client c(Port());
    ASSERT_TRUE(c.WaitForReply("220 "));
    ASSERT_TRUE(c.Say("MAIL FROM:<a@b>\r\n", "250 "));
    ASSERT_TRUE(c.Say("RCPT TO:<c@d>\r\n", "250 "));
    ASSERT_TRUE(c.Say("DATA\r\n", "354 "));
    const std::string text = Message(4096);
    ASSERT_TRUE(c.Send(text));
    // The text so far has reached the server, which owes no answer yet.
    ASSERT_TRUE(RunLoopUntil([&] { return Server.At(0).Received.find("several kilobytes") != std::string::npos; }));
    bool done = false;
    Relay.Stop([&] { done = true; });
    ASSERT_TRUE(c.Send(".\r\n"));
    // Told at once, long before the grace is over.
    ASSERT_TRUE(c.WaitForEnd(2s));
    EXPECT_NE(c.Replies.find("421 4.3.2 "), std::string::npos) << c.Replies;
    EXPECT_EQ(c.Replies.find("250 2.0.0 queued"), std::string::npos) << c.Replies;
    CloseFd(c.Fd);
    EXPECT_TRUE(RunLoopUntil([&] { return done; }, 5s));
    RunLoopFor(100ms);
    EXPECT_EQ(Server.At(0).Messages, 0);
    EXPECT_EQ(Server.At(0).Received.find("\r\n.\r\n"), std::string::npos);
}

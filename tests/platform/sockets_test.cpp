// The socket layer's promises, each over real loopback sockets.

#include "platform/errors.h"
#include "platform/sockets.h"
#include "tests/support/error_recorder.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/tcp.h> // the kernel's tcp_info, with its segment counts
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Each test gets a listener already open on port 0, so the system picks a free port and BoundPort
// reports it. Every event the listener raises is recorded by name in Events, in the order it came.
struct ListenerFixture : ::testing::Test {
    void SetUp() override
    {
        Hook.Port = 0;
        Hook.OnListen = [this](QObject*, TCustomWinSocket*) { Events.push_back("listen"); };
        Hook.OnGetSocket = [this](QObject*, int, TServerClientWinSocket*&) { Events.push_back("getsocket"); };
        // Last keeps the socket of the most recent connection, which the tests use to receive and
        // send on the accepted side directly.
        Hook.OnClientConnect = [this](QObject*, TCustomWinSocket* S) {
            Events.push_back("connect");
            Last = S;
        };
        Hook.OnAccept = [this](QObject*, TCustomWinSocket*) { Events.push_back("accept"); };
        Hook.OnClientDisconnect = [this](QObject*, TCustomWinSocket*) { Events.push_back("disconnect"); };
        // Every read event is counted. A receive is made only while ReadNow holds, taking at most
        // ReadSize bytes, which must not exceed buf's 4096. Clearing ReadNow lets a test see what
        // happens when a read event passes without a receive.
        Hook.OnClientRead = [this](QObject*, TCustomWinSocket* S) {
            ++Reads;
            if (ReadNow) {
                char buf[4096];
                const int got = S->ReceiveBuf(buf, ReadSize);
                if (got > 0)
                    Received.append(buf, static_cast<std::size_t>(got));
            }
        };
        // The listener opens in SetUp, so a test that changes HalfClose must close it and open it
        // again for the setting to apply to new connections.
        Hook.SetActive(true);
    }
    void TearDown() override { CloseFd(Peer); }

    int CountOf(const std::string& Event) const
    {
        return static_cast<int>(std::count(Events.begin(), Events.end(), Event));
    }

    // Errors.Shown collects the error messages the socket layer shows, and several tests expect it
    // to stay empty.
    ErrorRecorder Errors;
    TServerSocket Hook;
    std::vector<std::string> Events;
    TCustomWinSocket* Last = nullptr;
    int Reads = 0;
    bool ReadNow = true;
    int ReadSize = 4096;
    std::string Received;
    // Peer is the test's own client descriptor, -1 while there is none, and TearDown closes it.
    int Peer = -1;
};

} // namespace

TEST_F(ListenerFixture, RaisesItsEventsInOrderForEachConnection)
{
    Peer = ConnectLoopback(Hook.BoundPort());
    ASSERT_GE(Peer, 0);
    ASSERT_TRUE(RunLoopUntil([&] { return CountOf("accept") == 1; }));
    // "listen" was recorded in SetUp, before the connection. Each connection then adds getsocket,
    // connect and accept, in that order.
    EXPECT_EQ(Events, (std::vector<std::string>{"listen", "getsocket", "connect", "accept"}));
    EXPECT_EQ(Hook.ActiveConnections(), 1);

    CloseFd(Peer);
    ASSERT_TRUE(RunLoopUntil([&] { return CountOf("disconnect") == 1; }));
    // The loop runs a while longer after the disconnect event before the active count is checked.
    RunLoopFor(50ms);
    EXPECT_EQ(Hook.ActiveConnections(), 0);
    EXPECT_TRUE(Errors.Shown.empty());
}

TEST_F(ListenerFixture, ListensOnLoopbackOnly)
{
    const auto addresses = Hook.ListeningAddresses();
    ASSERT_FALSE(addresses.empty());
    // The listener must be bound only to the IPv4 or IPv6 loopback address, never to a wildcard.
    for (const std::string& address : addresses)
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

TEST(LoopbackPeer, OnlyLoopbackAddressesPass)
{
    struct Case {
        const char* Address;
        bool Loopback;
    };
    // The cases cover the whole 127/8 range, an IPv4-mapped IPv6 address judged by its IPv4 part,
    // and the unspecified and link-local addresses, which are not loopback.
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.8.9.10", true},   {"10.0.0.1", false},
        {"192.168.1.2", false}, {"0.0.0.0", false},  {"::1", true},
        {"::ffff:127.0.0.1", true}, {"::ffff:10.1.2.3", false}, {"::", false},
        {"fe80::1", false},
    };
    for (const Case& c : cases) {
        sockaddr_storage address{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        if (::inet_pton(AF_INET, c.Address, &v4.sin_addr) == 1)
            v4.sin_family = AF_INET;
        else if (::inet_pton(AF_INET6, c.Address, &v6.sin6_addr) == 1)
            v6.sin6_family = AF_INET6;
        else
            FAIL() << c.Address;
        EXPECT_EQ(IsLoopbackPeer(address), c.Loopback) << c.Address;
    }
}

TEST_F(ListenerFixture, OpeningATakenPortThrows)
{
    // The second listener asks for the port the fixture's listener already holds. Opening must
    // throw and leave it inactive.
    TServerSocket second;
    second.Port = Hook.BoundPort();
    EXPECT_THROW(second.SetActive(true), ESocketError);
    EXPECT_FALSE(second.Active());
}

// With no receive during the first event, no second event comes even though 10 bytes wait. A
// 4-byte receive made outside any event brings one more event for the 6 bytes left. After those
// are taken, events stop, and a receive with nothing waiting returns less than zero.
TEST_F(ListenerFixture, ReadEventComesAgainOnlyAfterAReceive)
{
    ReadNow = false;
    Peer = ConnectLoopback(Hook.BoundPort());
    ASSERT_TRUE(RunLoopUntil([&] { return Last != nullptr; }));
    ASSERT_TRUE(WriteAll(Peer, "0123456789"));
    ASSERT_TRUE(RunLoopUntil([&] { return Reads == 1; }));
    RunLoopFor(300ms);
    EXPECT_EQ(Reads, 1) << "no receive was made, so no further read event";

    // A partial receive leaves data, so the event comes again.
    char buf[4];
    ASSERT_EQ(Last->ReceiveBuf(buf, 4), 4);
    ASSERT_TRUE(RunLoopUntil([&] { return Reads == 2; }));
    ReadNow = true;
    char rest[16];
    EXPECT_EQ(Last->ReceiveBuf(rest, 16), 6);
    RunLoopFor(200ms);
    EXPECT_EQ(Reads, 2) << "nothing left unread";
    EXPECT_LT(Last->ReceiveBuf(rest, 16), 0) << "nothing can be read now";
}

// The peer closes while 5000 bytes still sit unread and no receive is being made. The disconnect
// must still be raised within 3 s.
TEST_F(ListenerFixture, HangUpIsSeenWhileReadsAreHeldBack)
{
    ReadNow = false;
    Peer = ConnectLoopback(Hook.BoundPort());
    ASSERT_TRUE(WriteAll(Peer, std::string(5000, 'x')));
    ASSERT_TRUE(RunLoopUntil([&] { return Reads == 1; }));
    CloseFd(Peer);
    EXPECT_TRUE(RunLoopUntil([&] { return CountOf("disconnect") == 1; }, 3s));
}

TEST_F(ListenerFixture, AcceptedSocketsSendWithoutDelay)
{
    Peer = ConnectLoopback(Hook.BoundPort());
    ASSERT_TRUE(RunLoopUntil([&] { return Last != nullptr; }));
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    // The descriptor is reached through TFdSocket, so the test can ask the kernel for TCP_NODELAY
    // directly.
    auto* fdSocket = dynamic_cast<TFdSocket*>(Last);
    ASSERT_NE(fdSocket, nullptr);
    ASSERT_EQ(::getsockopt(fdSocket->Descriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(ListenerFixture, ARefusedSendIsFollowedByAWriteEvent)
{
    int writes = 0;
    Hook.OnClientWrite = [&](QObject*, TCustomWinSocket*) { ++writes; };
    Peer = ConnectLoopback(Hook.BoundPort(), 4096);
    ASSERT_TRUE(RunLoopUntil([&] { return Last != nullptr; }));

    // The peer reads nothing, so the kernel fills up and refuses.
    const std::string block(8192, 'b');
    long total = 0;
    int result = 0;
    for (int i = 0; i < 10000 && (result = Last->SendBuf(block.data(), 8192)) > 0; ++i)
        total += result;
    ASSERT_LT(result, 0) << "the send was never refused";
    RunLoopFor(100ms);
    EXPECT_EQ(writes, 0) << "no room yet";

    std::string drained;
    ASSERT_TRUE(RunLoopUntil([&] {
        // ReadAvailable drains the peer on each pass of the loop, which frees the room the write
        // event waits for.
        ReadAvailable(Peer, drained);
        return writes == 1;
    }));
    EXPECT_GT(drained.size(), 0u);
}

namespace {

// The server side is a plain loopback listening descriptor, and the gateway's connection to it is
// taken with AcceptOne into Accepted. OnError records each event's kind and code, and sets the
// code to 0 when ClearCode is on. As the tests below show, a cleared code means nothing is shown
// and nothing is thrown.
struct GatewayFixture : ::testing::Test {
    void SetUp() override
    {
        Server = ListenLoopback();
        Gateway.Host = "127.0.0.1";
        Gateway.Port = Server.Port;
        Gateway.OnConnect = [this](QObject*, TCustomWinSocket*) { Events.push_back("connect"); };
        Gateway.OnWrite = [this](QObject*, TCustomWinSocket*) { Events.push_back("write"); };
        Gateway.OnRead = [this](QObject*, TCustomWinSocket*) { Events.push_back("read"); };
        Gateway.OnError = [this](QObject*, TCustomWinSocket*, TErrorEvent E, int& Code) {
            ErrorEvents.push_back(E);
            ErrorCodes.push_back(Code);
            if (ClearCode)
                Code = 0;
        };
    }
    void TearDown() override
    {
        CloseFd(Accepted);
        CloseFd(Server.Fd);
    }

    ErrorRecorder Errors;
    Listening Server;
    int Accepted = -1;
    TClientSocket Gateway;
    std::vector<std::string> Events;
    std::vector<TErrorEvent> ErrorEvents;
    std::vector<int> ErrorCodes;
    bool ClearCode = false;
};

} // namespace

// SetActive returns before any event is raised. A send before the connect completes takes nothing.
// The connect and then a write event come from the loop, after which the send takes all 5 bytes.
TEST_F(GatewayFixture, OpeningReturnsAtOnceAndWriteEventFollowsTheConnect)
{
    const char data[] = "early";
    Gateway.SetActive(true);
    EXPECT_TRUE(Events.empty());
    EXPECT_EQ(Gateway.Socket()->SendBuf(data, 5), 0) << "not connected yet";

    ASSERT_TRUE(RunLoopUntil([&] { return !Events.empty() && Events.back() == "write"; }));
    EXPECT_EQ(Events, (std::vector<std::string>{"connect", "write"}));
    EXPECT_EQ(Gateway.Socket()->SendBuf(data, 5), 5);

    // AcceptOne is retried inside the loop until it returns a descriptor, that is, until the
    // gateway's connection is waiting to be accepted.
    ASSERT_TRUE(RunLoopUntil([&] { return (Accepted = AcceptOne(Server.Fd)) >= 0; }));
    std::string got;
    ASSERT_TRUE(RunLoopUntil([&] {
        ReadAvailable(Accepted, got);
        return got.size() == 5;
    }));
    EXPECT_EQ(got, "early");
}

// When the server closes, the gateway raises its disconnect event. Later sends return 0 rather
// than failing, the gateway is inactive, and no error is shown.
TEST_F(GatewayFixture, ServerHangUpMakesSendsReturnZero)
{
    bool disconnected = false;
    Gateway.OnDisconnect = [&](QObject*, TCustomWinSocket*) { disconnected = true; };
    Gateway.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return (Accepted = AcceptOne(Server.Fd)) >= 0; }));
    ASSERT_TRUE(RunLoopUntil([&] { return Gateway.Socket()->Connected(); }));
    CloseFd(Accepted);
    ASSERT_TRUE(RunLoopUntil([&] { return disconnected; }));
    EXPECT_EQ(Gateway.Socket()->SendBuf("x", 1), 0);
    EXPECT_FALSE(Gateway.Active());
    EXPECT_TRUE(Errors.Shown.empty());
}

// FreePort gives a port nothing listens on, so the connect is refused. Exactly one eeConnect with
// ECONNREFUSED reaches OnError, and the message shown holds both the word and the number.
TEST_F(GatewayFixture, ARefusedConnectReachesOnErrorAndIsShown)
{
    Gateway.Port = FreePort();
    Gateway.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return !Errors.Shown.empty(); }));
    ASSERT_EQ(ErrorEvents.size(), 1u);
    EXPECT_EQ(ErrorEvents[0], eeConnect);
    EXPECT_EQ(ErrorCodes[0], ECONNREFUSED);
    EXPECT_NE(Errors.Shown[0].find("refused"), std::string::npos) << Errors.Shown[0];
    EXPECT_NE(Errors.Shown[0].find(std::to_string(ECONNREFUSED)), std::string::npos) << Errors.Shown[0];
    EXPECT_FALSE(Gateway.Active());
}

// With the code cleared in OnError, the refused connect shows nothing, even after the loop runs a
// while longer.
TEST_F(GatewayFixture, AClearedCodeRaisesNothing)
{
    ClearCode = true;
    Gateway.Port = FreePort();
    Gateway.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return !ErrorEvents.empty(); }));
    RunLoopFor(100ms);
    EXPECT_TRUE(Errors.Shown.empty());
}

TEST_F(GatewayFixture, AHostThatDoesNotResolveIsALookupError)
{
    // A name that is not a valid host name fails inside the resolver,
    // without asking any name server.
    Gateway.Host = "no such host";
    Gateway.SetActive(true);
    ASSERT_TRUE(RunLoopUntil([&] { return !Errors.Shown.empty(); }));
    ASSERT_EQ(ErrorEvents.size(), 1u);
    EXPECT_EQ(ErrorEvents[0], eeLookup);
    EXPECT_NE(Errors.Shown[0].find("lookup"), std::string::npos) << Errors.Shown[0];
}

// An empty host fails at once, inside SetActive, instead of through the loop.
TEST_F(GatewayFixture, AnEmptyHostThrowsOnOpening)
{
    Gateway.Host.clear();
    EXPECT_THROW(Gateway.SetActive(true), ESocketError);
}

TEST_F(GatewayFixture, AFailedSendClosesTheConnectionAndHonoursTheCode)
{
    // Each round closes and reopens the gateway, so both ways of handling the code start from a
    // fresh connection.
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "code cleared" : "code left");
        ClearCode = clear;
        ErrorEvents.clear();
        CloseFd(Accepted);
        Gateway.SetActive(false);
        Gateway.SetActive(true);
        ASSERT_TRUE(RunLoopUntil([&] { return (Accepted = AcceptOne(Server.Fd)) >= 0; }));
        ASSERT_TRUE(RunLoopUntil([&] { return Gateway.Socket()->Connected(); }));
        // A reset from the server, and a send before the loop has had a
        // chance to notice it: the send itself fails.
        linger reset{1, 0};
        ::setsockopt(Accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        CloseFd(Accepted);
        // The send fails either way. With the code cleared, SendBuf returns less than zero; with
        // the code left, it throws ESocketError. Both give exactly one eeSend and close the
        // connection.
        if (clear) {
            EXPECT_LT(Gateway.Socket()->SendBuf("data", 4), 0);
        } else {
            EXPECT_THROW(Gateway.Socket()->SendBuf("data", 4), ESocketError);
        }
        ASSERT_EQ(ErrorEvents.size(), 1u);
        EXPECT_EQ(ErrorEvents[0], eeSend);
        EXPECT_FALSE(Gateway.Socket()->Connected());
        // Closed: further sends are sends to nothing.
        EXPECT_EQ(Gateway.Socket()->SendBuf("data", 4), 0);
        RunLoopFor(50ms);
        EXPECT_TRUE(Errors.Shown.empty());
    }
}

TEST_F(GatewayFixture, AnAddressLiteralIsConnectedToWithoutALookUp)
{
    Gateway.SetActive(true);
    auto* socket = dynamic_cast<TFdSocket*>(Gateway.Socket());
    ASSERT_NE(socket, nullptr);
    // An address literal needs no look-up, so the descriptor exists and the connect has started by
    // the time SetActive returns.
    EXPECT_FALSE(Gateway.LookingUp());
    EXPECT_GE(socket->Descriptor(), 0) << "the connect has started within SetActive";
    ASSERT_TRUE(RunLoopUntil([&] { return Gateway.Socket()->Connected(); }));

    // A name is looked up first.
    TClientSocket named;
    named.Host = "localhost";
    named.Port = Server.Port;
    named.SetActive(true);
    // "localhost" is a name, so the gateway is still looking it up when SetActive returns.
    EXPECT_TRUE(named.LookingUp());
    // Qt frees a look-up's slot when the look-up ends: let it end.
    EXPECT_TRUE(RunLoopUntil([&] { return !named.LookingUp(); }));
}

TEST_F(GatewayFixture, FailuresWhileOpeningComeFromTheLoop)
{
    Gateway.Port = FreePort();
    ClearCode = true;
    Gateway.SetActive(true);
    // Even a failure that comes quickly is raised from the loop, never from inside SetActive.
    EXPECT_TRUE(ErrorEvents.empty()) << "not from inside SetActive";
    ASSERT_TRUE(RunLoopUntil([&] { return !ErrorEvents.empty(); }));
    EXPECT_EQ(ErrorEvents[0], eeConnect);
}

TEST_F(ListenerFixture, WithHalfCloseTheEndOfFileIsAReadAndSendingGoesOn)
{
    // HalfClose is set while the listener is closed, so it applies to the connections accepted
    // after reopening.
    Hook.SetActive(false);
    Hook.HalfClose = true;
    Hook.SetActive(true);
    int ends = 0;
    // This test's handler replaces the fixture's. It counts a receive of 0 as the peer's end of
    // file.
    Hook.OnClientRead = [&](QObject*, TCustomWinSocket* S) {
        char buf[4096];
        const int got = S->ReceiveBuf(buf, sizeof buf);
        if (got > 0)
            Received.append(buf, static_cast<std::size_t>(got));
        if (got == 0)
            ++ends;
    };
    Peer = ConnectLoopback(Hook.BoundPort());
    ASSERT_TRUE(RunLoopUntil([&] { return Last != nullptr; }));
    ASSERT_TRUE(WriteAll(Peer, "QUIT\r\n"));
    // The peer's shutdown of its sending side must show as one receive of 0 in a read event, not
    // as a disconnect. The test then still sends on the other direction.
    ASSERT_EQ(::shutdown(Peer, SHUT_WR), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return ends == 1; }));
    EXPECT_EQ(Received, "QUIT\r\n");
    RunLoopFor(300ms);
    EXPECT_EQ(CountOf("disconnect"), 0) << "a half-close is not a hang-up";
    EXPECT_EQ(ends, 1) << "end-of-file is told once";

    // The other direction still works, and the peer sees our end after it.
    EXPECT_EQ(Last->SendBuf("221 bye\r\n", 9), 9);
    // After ShutdownWrite the peer reads the reply and then the end. The loop waits until
    // ReadAvailable returns false.
    Last->ShutdownWrite();
    std::string got;
    ASSERT_TRUE(RunLoopUntil([&] { return !ReadAvailable(Peer, got); }));
    EXPECT_EQ(got, "221 bye\r\n");
}

// With half-close, the peer's end arrives while 5000 bytes wait unread. Through three hang-up poll
// periods no disconnect is raised, and the bytes can still all be received, followed by a receive
// of 0.
TEST_F(ListenerFixture, WithHalfCloseUnreadBytesOutliveThePeersEnd)
{
    Hook.SetActive(false);
    Hook.HalfClose = true;
    Hook.SetActive(true);
    ReadNow = false;
    Peer = ConnectLoopback(Hook.BoundPort());
    ASSERT_TRUE(WriteAll(Peer, std::string(5000, 'x')));
    ASSERT_TRUE(RunLoopUntil([&] { return Reads == 1; }));
    ASSERT_EQ(::shutdown(Peer, SHUT_WR), 0);
    // Several hang-up polls pass while the bytes wait unread.
    RunLoopFor(std::chrono::milliseconds(3 * TFdSocket::HangupPollMs));
    EXPECT_EQ(CountOf("disconnect"), 0);
    std::string all;
    char buf[8192];
    int got = 0;
    while ((got = Last->ReceiveBuf(buf, sizeof buf)) > 0)
        all.append(buf, static_cast<std::size_t>(got));
    EXPECT_EQ(all, std::string(5000, 'x'));
    EXPECT_EQ(got, 0) << "then the end";
}

// The read notifier stays on while the owner receives and goes off when it
// declines: events keep coming for data left unread after a receive, and
// stop (no busy loop) once a read event passes without one.
TEST_F(ListenerFixture, ReadEventsFollowReceivesAndStopWithoutOne)
{
    // Each round reopens the listener and resets the fixture's state, so the plain and half-close
    // modes run the same steps from a clean start.
    for (const bool halfClose : {false, true}) {
        SCOPED_TRACE(halfClose ? "half-close" : "plain");
        Hook.SetActive(false);
        Hook.HalfClose = halfClose;
        Hook.SetActive(true);
        CloseFd(Peer);
        Last = nullptr;
        Reads = 0;
        Received.clear();
        ReadNow = true;
        // Taking only 100 bytes per event leaves data after each receive, so 5000 bytes need at
        // least 50 events.
        ReadSize = 100;
        Peer = ConnectLoopback(Hook.BoundPort());
        ASSERT_TRUE(RunLoopUntil([&] { return Last != nullptr; }));
        const std::string first(5000, 'a');
        ASSERT_TRUE(WriteAll(Peer, first));
        ASSERT_TRUE(RunLoopUntil([&] { return Received.size() == first.size(); }));
        EXPECT_EQ(Received, first);
        EXPECT_GE(Reads, 50) << "one receive of 100 bytes per event";

        // The owner declines: one event, then none while the bytes wait.
        ReadNow = false;
        const int before = Reads;
        ASSERT_TRUE(WriteAll(Peer, std::string(3000, 'b')));
        // With ReadNow off, the first event for the 3000 bytes makes no receive. No further event
        // comes through two hang-up poll periods.
        ASSERT_TRUE(RunLoopUntil([&] { return Reads == before + 1; }));
        RunLoopFor(std::chrono::milliseconds(2 * TFdSocket::HangupPollMs));
        EXPECT_EQ(Reads, before + 1) << "no receive, no further read event";

        // A receive made outside any event brings the events back.
        char buf[100];
        // This receive goes into buf, not Received. Once events resume, Received should grow by
        // 3000 - 100 = 2900 bytes.
        ASSERT_EQ(Last->ReceiveBuf(buf, sizeof buf), 100);
        ReadNow = true;
        ASSERT_TRUE(RunLoopUntil([&] { return Received.size() == first.size() + 2900; }));
        const int drained = Reads;
        RunLoopFor(100ms);
        EXPECT_EQ(Reads, drained) << "nothing left unread, no event";
        EXPECT_EQ(CountOf("disconnect"), 0);
    }
}

// The peer's end, and a reset, are noticed whether or not the owner is
// receiving at the time.
TEST_F(ListenerFixture, ThePeersEndIsNoticedReadingOrNot)
{
    struct Case {
        const char* Name;
        bool HalfClose;
        bool Reading;
        bool Reset;
        bool DataFirst;
        bool Disconnects; // else: a receive of 0, connection still up
    };
    // Only the half-close case with a plain end of file keeps the connection up and reports the
    // end as a receive of 0. Every reset, and every end of file without half-close, must raise a
    // disconnect whether or not the owner is receiving.
    const Case cases[] = {
        {"FIN, reading", false, true, false, true, true},
        {"FIN alone, held back", false, false, false, false, true},
        {"FIN after data, held back", false, false, false, true, true},
        {"reset, reading", false, true, true, true, true},
        {"reset, held back", false, false, true, true, true},
        {"half-close FIN, reading", true, true, false, true, false},
        {"half-close reset, held back", true, false, true, true, true},
        {"half-close reset, reading", true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Hook.SetActive(false);
        Hook.HalfClose = c.HalfClose;
        Hook.SetActive(true);
        CloseFd(Peer);
        Events.clear();
        Last = nullptr;
        Reads = 0;
        Received.clear();
        ReadNow = c.Reading;
        ReadSize = 4096;
        int ends = 0;
        // This handler counts every event but receives only while ReadNow holds. It also counts
        // each receive of 0 as the peer's end.
        Hook.OnClientRead = [&](QObject*, TCustomWinSocket* S) {
            ++Reads;
            if (!ReadNow)
                return;
            char buf[4096];
            const int got = S->ReceiveBuf(buf, sizeof buf);
            if (got > 0)
                Received.append(buf, static_cast<std::size_t>(got));
            if (got == 0)
                ++ends;
        };
        Peer = ConnectLoopback(Hook.BoundPort());
        ASSERT_TRUE(RunLoopUntil([&] { return Last != nullptr; }));
        // With DataFirst, the test sends a command and waits for its read event, so the end
        // arrives after data already announced.
        if (c.DataFirst) {
            ASSERT_TRUE(WriteAll(Peer, "MAIL FROM:<a@b>\r\n"));
            ASSERT_TRUE(RunLoopUntil([&] { return Reads >= 1; }));
        }
        // A zero linger timeout turns the close into a reset. The other branch shuts down only the
        // peer's sending side.
        if (c.Reset) {
            linger reset{1, 0};
            ::setsockopt(Peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            CloseFd(Peer);
        } else {
            ASSERT_EQ(::shutdown(Peer, SHUT_WR), 0);
        }
        if (c.Disconnects) {
            EXPECT_TRUE(RunLoopUntil([&] { return CountOf("disconnect") == 1; }, 3s));
        } else {
            // Here the connection stays up: the end must be told exactly once, no events follow
            // it, and the command must have been received intact.
            ASSERT_TRUE(RunLoopUntil([&] { return ends == 1; }, 3s));
            const int reads = Reads;
            RunLoopFor(std::chrono::milliseconds(2 * TFdSocket::HangupPollMs));
            EXPECT_EQ(Reads, reads) << "the end is told once, then no event";
            EXPECT_EQ(ends, 1);
            EXPECT_EQ(CountOf("disconnect"), 0);
            EXPECT_EQ(Received, "MAIL FROM:<a@b>\r\n");
        }
    }
}

// With half-close, an end of file received outside any read event (the
// owner reading on its own) raises no further read events.
TEST_F(ListenerFixture, AnEndReceivedOutsideAnEventStopsTheEvents)
{
    Hook.SetActive(false);
    Hook.HalfClose = true;
    Hook.SetActive(true);
    ReadNow = false;
    Peer = ConnectLoopback(Hook.BoundPort());
    ASSERT_TRUE(RunLoopUntil([&] { return Last != nullptr; }));
    ASSERT_TRUE(WriteAll(Peer, "QUIT\r\n"));
    ASSERT_EQ(::shutdown(Peer, SHUT_WR), 0);
    ASSERT_TRUE(RunLoopUntil([&] { return Reads == 1; }));
    char buf[64];
    // The owner receives the 6 bytes itself, outside any event, and then polls until a receive
    // returns 0. That marks the peer as finished.
    ASSERT_EQ(Last->ReceiveBuf(buf, sizeof buf), 6);
    ASSERT_TRUE(RunLoopUntil([&] { return Last->ReceiveBuf(buf, sizeof buf) == 0; }));
    auto* socket = dynamic_cast<TFdSocket*>(Last);
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(socket->PeerFinished());
    const int reads = Reads;
    RunLoopFor(std::chrono::milliseconds(2 * TFdSocket::HangupPollMs));
    // One read event may already be on its way when the end is received. After it, no more may
    // come.
    EXPECT_LE(Reads, reads + 1) << "at most the event already on its way";
    const int settled = Reads;
    RunLoopFor(std::chrono::milliseconds(2 * TFdSocket::HangupPollMs));
    EXPECT_EQ(Reads, settled) << "no busy loop on the end of file";
    EXPECT_EQ(CountOf("disconnect"), 0);
}

TEST(UnconnectedSocket, HasNoFullReceive)
{
    TFdSocket socket;
    // A socket that has never received reports its last receive as not filled.
    EXPECT_FALSE(socket.LastReceiveFilled());
}


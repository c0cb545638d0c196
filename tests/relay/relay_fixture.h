#pragma once

// The relay between real loopback clients and a scripted SMTP server: the
// test's client, the error recorder and the fixture shared by the loopback
// tests.

#include "platform/errors.h"
#include "relay/relay.h"
#include "tests/relay/smtp_test_server.h"
#include "tests/support/loop.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace relaytest {

using namespace testsupport;
using namespace std::chrono_literals;


// The client side of one connection to the relay.
struct Client {
    explicit Client(int Port, int BufferBytes = 0) : Fd(ConnectLoopback(Port, BufferBytes)) {}
    ~Client() { CloseFd(Fd); }

    // Waits until the replies received so far hold Text (Times times).
    bool WaitForReply(const std::string& Text, int Times = 1)
    {
        return RunLoopUntil([&] {
            ReadAvailable(Fd, Replies);
            int found = 0;
            for (std::size_t at = Replies.find(Text); at != std::string::npos; at = Replies.find(Text, at + 1))
                ++found;
            return found >= Times;
        });
    }
    bool Send(const std::string& Text)
    {
        Sent += Text;
        return WriteAll(Fd, Text);
    }
    // Sends a command and waits for the reply that starts with Code.
    bool Say(const std::string& Command, const std::string& Code)
    {
        const std::size_t before = Replies.size();
        if (!Send(Command))
            return false;
        return RunLoopUntil([&] {
            ReadAvailable(Fd, Replies);
            return Replies.find(Code, before) != std::string::npos;
        });
    }

    // Sends as much of Body (from Written on) as the kernel takes now;
    // returns false once it refuses more, or when all of it went.
    bool SendSomeOf(const std::string& Body, std::size_t& Written)
    {
        const ssize_t n = ::send(Fd, Body.data() + Written, std::min<std::size_t>(Body.size() - Written, 65536),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            Written += static_cast<std::size_t>(n);
        return n > 0 && Written < Body.size();
    }
    // Waits until the relay has closed the connection (end-of-file), taking
    // every byte before it.
    bool WaitForEnd(std::chrono::milliseconds Timeout = std::chrono::seconds(10))
    {
        return RunLoopUntil([&] { return !ReadAvailable(Fd, Replies); }, Timeout);
    }

    // Writes Body until the kernel refuses more; fails if it all fitted.
    bool FillUntilRefused(const std::string& Body, std::size_t& Written)
    {
        return RunLoopUntil([&] { return !SendSomeOf(Body, Written); }) && Written < Body.size();
    }

    int Fd;
    std::string Sent;
    std::string Replies;
};

struct ErrorRecorder {
    ErrorRecorder()
    {
        Previous = SetErrorDisplay([this](const std::string& Text) { Shown.push_back(Text); });
    }
    ~ErrorRecorder() { SetErrorDisplay(Previous); }
    std::vector<std::string> Shown;
    TErrorDisplay Previous;
};

inline std::string Message(int Bytes)
{
    std::string text =
        "From: Sender <me@example.org>\r\nTo: Ann <ann@example.org>, bob@example.org\r\n"
        "Subject: several kilobytes\r\n\r\n";
    int line = 0;
    while (static_cast<int>(text.size()) < Bytes)
        text += "Line " + std::to_string(++line) + " of the body, with an address c@d in it.\r\n";
    return text;
}

struct RelayFixture : ::testing::Test {
    RelayFixture() : Relay(Live, [this](const std::string& Text) { Log.push_back(Text); }) {}

    void SetUp() override
    {
        Live.FSMTPHost = "127.0.0.1";
        Relay.GatewayPort = Server.Port();
        Relay.Hook.Port = 0;
        Relay.Wait = [](int) {};
        Relay.ActivateListener();
        ASSERT_TRUE(Relay.Hook.Active());
    }

    int Port() const { return Relay.Hook.BoundPort(); }

    int LogCount(const std::string& Text) const
    {
        return static_cast<int>(std::count(Log.begin(), Log.end(), Text));
    }

    int GatewayCount() const
    {
        return static_cast<int>(Relay.Hook.findChildren<TClientSocket*>().size());
    }

    // A whole dialogue; returns what the client sent.
    static void Converse(Client& C, const std::string& Body)
    {
        ASSERT_TRUE(C.WaitForReply("220 "));
        ASSERT_TRUE(C.Say("EHLO client.test\r\n", "250 "));
        ASSERT_TRUE(C.Say("MAIL FROM:<me@example.org>\r\n", "250 "));
        ASSERT_TRUE(C.Say("RCPT TO:<ann@example.org>\r\n", "250 "));
        ASSERT_TRUE(C.Say("RCPT TO:<bob@example.org>\r\n", "250 "));
        ASSERT_TRUE(C.Say("DATA\r\n", "354 "));
        ASSERT_TRUE(C.Say(Body + ".\r\n", "250 2.0.0"));
        ASSERT_TRUE(C.Say("QUIT\r\n", "221 "));
    }

    ErrorRecorder Errors;
    TestSmtpServer Server;
    TLiveSettings Live;
    std::vector<std::string> Log;
    TRelay Relay;
};

} // namespace relaytest

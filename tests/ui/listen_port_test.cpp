// The local port the mail client connects to ("ListenPort"): taken at
// start-up, and moved while the program runs by the settings dialog, with
// the connections already open carried through to their end.

#include "tests/support/loop.h"
#include "tests/ui/ui_fixture.h"
#include "ui/Notifications.h"

#include <QHostAddress>
#include <QListWidget>
#include <QSystemTrayIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace uitest;
using testsupport::RunLoopUntil;

// A plain SMTP server on 127.0.0.1 that answers line by line: 220 on
// connect, 354 to DATA, 250 after the final dot and to other commands, 221
// to QUIT (and closes).
class TLineServer {
public:
    TLineServer()
    {
        FServer.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = FServer.nextPendingConnection()) {
                auto session = std::make_shared<TSession>();
                socket->write("220 test server\r\n");
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, session] { Serve(*socket, *session); });
            }
        });
    }
    int Port() const { return FServer.serverPort(); }
    int Messages = 0;

private:
    struct TSession {
        std::string Pending;
        bool InData = false;
    };
    void Serve(QTcpSocket& Socket, TSession& S)
    {
        S.Pending += Socket.readAll().toStdString();
        for (std::size_t end; (end = S.Pending.find("\r\n")) != std::string::npos;) {
            const std::string line = S.Pending.substr(0, end);
            S.Pending.erase(0, end + 2);
            if (S.InData) {
                if (line == ".") {
                    S.InData = false;
                    ++Messages;
                    Socket.write("250 2.0.0 queued\r\n");
                }
            } else if (line == "DATA") {
                S.InData = true;
                Socket.write("354 go ahead\r\n");
            } else if (line == "QUIT") {
                Socket.write("221 2.0.0 bye\r\n");
                Socket.disconnectFromHost();
                return;
            } else {
                Socket.write("250 ok\r\n");
            }
        }
    }
    QTcpServer FServer;
};

// A mail client's side of one connection, on plain sockets.
struct TMailClient {
    explicit TMailClient(int Port) : Fd(testsupport::ConnectLoopback(Port)) {}
    ~TMailClient() { testsupport::CloseFd(Fd); }
    TMailClient(const TMailClient&) = delete;
    TMailClient& operator=(const TMailClient&) = delete;

    // Waits (bounded) until what has arrived ends in a line starting Code.
    bool WaitFor(const std::string& Code)
    {
        return RunLoopUntil([&] {
            Open = testsupport::ReadAvailable(Fd, Received) && Open;
            const std::size_t last = Received.rfind("\r\n" + Code);
            return Received.compare(0, Code.size(), Code) == 0 || last != std::string::npos;
        });
    }
    bool Say(const std::string& Line, const std::string& Code)
    {
        Received.clear();
        return testsupport::WriteAll(Fd, Line) && WaitFor(Code);
    }
    bool WaitForEnd()
    {
        return RunLoopUntil([&] { return !(Open = testsupport::ReadAvailable(Fd, Received) && Open); });
    }

    int Fd;
    std::string Received;
    bool Open = true;
};

class ListenPort : public TWindowTest {
protected:
    // Starts with a file that names the server and Port as the local port.
    TfrmMain& StartOn(int Port)
    {
        WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\nListenPort=" + std::to_string(Port) +
                 "\r\n");
        TfrmMain& main = Start();
        main.Relay.GatewayPort = Server.Port();
        return main;
    }
    TLineServer Server;
};

TEST_F(ListenPort, StartUpListensOnThePortTheFileNames)
{
    const int port = testsupport::FreePort();
    TfrmMain& main = StartOn(port);
    ASSERT_TRUE(Errors.empty()) << Errors[0];
    EXPECT_EQ(main.FListenPort, port);
    ASSERT_TRUE(main.Relay.Hook.Active());
    EXPECT_EQ(main.Relay.Hook.BoundPort(), port);
    EXPECT_NE(main.MailClientHint().find("port " + std::to_string(port) + ","), std::string::npos);

    TMailClient client(port);
    ASSERT_GE(client.Fd, 0);
    EXPECT_TRUE(client.WaitFor("220 "));
}

// The dialog moves the listener: the old port refuses, the new one serves,
// and a mail client that was in the middle of a message on the old port
// sends it to the end, gets every reply and its connection's record goes.
TEST_F(ListenPort, AChangeInTheDialogMovesTheListenerAndOpenConnectionsFinish)
{
    const int oldPort = testsupport::FreePort();
    TfrmMain& main = StartOn(oldPort);
    ASSERT_EQ(main.Relay.Hook.BoundPort(), oldPort);
    TMailClient early(oldPort);
    ASSERT_TRUE(early.WaitFor("220 "));
    ASSERT_TRUE(early.Say("EHLO early\r\n", "250 "));
    ASSERT_TRUE(early.Say("MAIL FROM:<a@example.org>\r\n", "250 "));

    int newPort = testsupport::FreePort();
    while (newPort == oldPort)
        newPort = testsupport::FreePort();
    main.mnuFileSettings->trigger();
    frmSettings->ListenPort->setText(QString::number(newPort));
    frmSettings->ButtonOK->click();
    ASSERT_TRUE(Errors.empty()) << Errors[0];
    EXPECT_FALSE(frmSettings->isVisible());
    EXPECT_EQ(main.FListenPort, newPort);
    ASSERT_TRUE(main.Relay.Hook.Active());
    EXPECT_EQ(main.Relay.Hook.BoundPort(), newPort);
    EXPECT_NE(ReadIni().find("\r\nListenPort=" + std::to_string(newPort) + "\r\n"), std::string::npos) << ReadIni();

    // Nobody listens on the old port any more.
    int refused = testsupport::ConnectLoopback(oldPort);
    EXPECT_LT(refused, 0);
    testsupport::CloseFd(refused);
    // The new port serves.
    TMailClient late(newPort);
    ASSERT_GE(late.Fd, 0);
    ASSERT_TRUE(late.WaitFor("220 "));
    ASSERT_TRUE(late.Say("EHLO late\r\n", "250 "));

    // The early client finishes its message over the connection it has.
    ASSERT_TRUE(early.Say("RCPT TO:<b@example.org>\r\n", "250 "));
    ASSERT_TRUE(early.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(early.Say("To: b@example.org\r\nSubject: s\r\n\r\nbody\r\n.\r\n", "250 "));
    ASSERT_TRUE(early.Say("QUIT\r\n", "221 "));
    ASSERT_TRUE(early.WaitForEnd());
    EXPECT_EQ(Server.Messages, 1);
    // Its record went the ordinary way; the late client's is still there.
    ASSERT_TRUE(RunLoopUntil([&] { return main.Relay.Hook.ActiveConnections() == 1; }));
    const std::vector<std::string> log = LogTexts();
    EXPECT_EQ(std::count(log.begin(), log.end(), "HookClientDisconnect"), 1);
}

// A port taken by another program: the listener tries there as it does at
// start-up, and takes it once it comes free.
TEST_F(ListenPort, AMoveToABusyPortKeepsTryingUntilItIsFree)
{
    TfrmMain& main = StartOn(testsupport::FreePort());
    main.Relay.Timeouts.ListenRetryMs = 20;
    testsupport::Listening busy = testsupport::ListenLoopback();
    ASSERT_GE(busy.Fd, 0);
    main.mnuFileSettings->trigger();
    frmSettings->ListenPort->setText(QString::number(busy.Port));
    frmSettings->ButtonOK->click();
    EXPECT_FALSE(main.Relay.Hook.Active());
    EXPECT_TRUE(main.Relay.ListenerPending());
    EXPECT_FALSE(main.mnuFileEnabled->isEnabled());

    testsupport::CloseFd(busy.Fd);
    ASSERT_TRUE(RunLoopUntil([&] { return main.Relay.Hook.Active(); }));
    EXPECT_EQ(main.Relay.Hook.BoundPort(), busy.Port);
    EXPECT_TRUE(main.mnuFileEnabled->isEnabled());
    EXPECT_TRUE(Errors.empty());
}

// What the relay says of each masked message reaches the user: a message
// that lost its addresses counts in the tray's tip; one in which masking
// found nothing is a warning line and a notice, since that is what the
// sender most needs to see.
TEST_F(ListenPort, MaskingSummariesCountInTheTipAndNothingFoundIsAWarning)
{
    const int port = testsupport::FreePort();
    TfrmMain& main = StartOn(port);
    std::vector<std::string> notices;
    const TNoticeDisplay previous = SetNoticeDisplay([&](const std::string& Text) { notices.push_back(Text); });
    TMailClient client(port);
    ASSERT_TRUE(client.WaitFor("220 "));
    ASSERT_TRUE(client.Say("MAIL FROM:<me@example.org>\r\n", "250 "));
    ASSERT_TRUE(client.Say("RCPT TO:<ann@example.org>\r\n", "250 "));
    ASSERT_TRUE(client.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(client.Say("To: Ann <ann@example.org>\r\n\r\nHello\r\n.\r\n", "250 "));
    ASSERT_TRUE(client.Say("MAIL FROM:<me@example.org>\r\n", "250 "));
    ASSERT_TRUE(client.Say("RCPT TO:<ann@example.org>\r\n", "250 "));
    ASSERT_TRUE(client.Say("DATA\r\n", "354 "));
    ASSERT_TRUE(client.Say("To: Ann\r\n\r\nHello again\r\n.\r\n", "250 "));
    SetNoticeDisplay(previous);
    main.FlushLog();

    EXPECT_EQ(main.MaskedCount(), 1);
    EXPECT_NE(main.FTrayIcon->toolTip().indexOf(QStringLiteral(", 1 message masked")), -1)
        << main.FTrayIcon->toolTip().toStdString();
    int removed = -1;
    int nothing = -1;
    for (int row = 0; row < main.Log->count(); ++row) {
        const QString text = main.Log->item(row)->text();
        if (text.contains(QStringLiteral(": removed 1 address (To 1)")))
            removed = row;
        if (text.contains(QStringLiteral(": no address found in To, Cc or Bcc")))
            nothing = row;
    }
    ASSERT_GE(removed, 0);
    ASSERT_GE(nothing, 0);
    EXPECT_FALSE(main.IsWarningLine(removed));
    EXPECT_TRUE(main.IsWarningLine(nothing));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(": no address found in To, Cc or Bcc"), std::string::npos);
}

} // namespace

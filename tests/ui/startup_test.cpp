// Start-up paths and shutdown of the main window.

#include "tests/support/loop.h"
#include "tests/ui/ui_fixture.h"
#include "ui/Notifications.h"
#include "ui/TrayState.h"

#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <ostream>

namespace {

using namespace uitest;

struct StartCase {
    const char* Name;
    const char* Ini; // nullptr: no file
    std::vector<std::string> Log;
    bool Shown;
    bool Listening;
    bool WarnPending;
    int ErrorsShown;
    std::string IniAtExit;
    bool Masking = true; // address masking in force once start-up is done
};

void PrintTo(const StartCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class StartUp : public TWindowTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUp, LogsWindowListenerAndFileAtExit)
{
    const StartCase& c = GetParam();
    if (c.Ini)
        WriteIni(c.Ini);

    TfrmMain& main = Start();

    // The lines in words come where the listener is up, with its port;
    // the rest of the log is the case's.
    std::vector<std::string> log = LogTexts();
    const std::string port = std::to_string(main.Relay.Hook.BoundPort());
    const std::vector<std::string> places = {"Listening on 127.0.0.1:" + port + " and [::1]:" + port,
                                             "Relaying to " + HostAndPort(main.FSMTPHost, main.FSMTPPort).toStdString() +
                                                 " (plain text)"};
    if (c.Listening) {
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.begin() + 3), places);
        log.erase(log.begin() + 1, log.begin() + 3);
    }
    EXPECT_EQ(log, c.Log);
    // The start-up warnings are marked as such, the other lines are not.
    const std::vector<std::string> all = LogTexts();
    for (int row = 0; row < static_cast<int>(all.size()); ++row)
        EXPECT_EQ(main.IsWarningLine(row), all[row].rfind("Warning:", 0) == 0) << all[row];
    EXPECT_EQ(main.isVisible(), c.Shown);
    EXPECT_EQ(main.Relay.Hook.Active(), c.Listening);
    EXPECT_EQ(main.FWarnPending, c.WarnPending);
    EXPECT_EQ(static_cast<int>(Errors.size()), c.ErrorsShown);
    EXPECT_EQ(main.FHideEnabled, c.Masking);
    // "&Enabled" can be used only while the listener is up; a value that
    // does not read does not stop start-up from setting it.
    EXPECT_EQ(main.mnuFileEnabled->isEnabled(), c.Listening);
    EXPECT_EQ(main.mnuFileEnabled->isChecked(), c.Masking);
    // The tray icon is up on every path, the failed one included.
    ASSERT_NE(main.FTrayIcon, nullptr);
    EXPECT_TRUE(main.FTrayIcon->isVisible());
    // Nothing is written before the end.
    EXPECT_EQ(ReadIni(), c.Ini ? c.Ini : "<none>");

    Stop();
    EXPECT_EQ(ReadIni(), c.IniAtExit);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, StartUp,
    ::testing::Values(
        StartCase{"FirstStartInEmptyDirectory", nullptr, {ServerWarning}, true, false, false, 0, DefaultIni},
        StartCase{"HostAndMaskingOnRunsInTray",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=1\r\n",
                  {"HookListen"},
                  false,
                  true,
                  false,
                  0,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=1\r\n" + LaterDefaultLines},
        StartCase{"HostAndMaskingOffWarns",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=0\r\n",
                  {"HookListen", MaskingWarning},
                  true,
                  true,
                  true,
                  0,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=0\r\n" + LaterDefaultLines,
                  false},
        StartCase{"NonZeroCountsAsOnAndIsWrittenAsOne",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=2\r\n",
                  {"HookListen"},
                  false,
                  true,
                  false,
                  0,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n" + LaterDefaultLines},
        // A switch that does not read is shown, once; masking stays on in
        // its place, the rest of start-up runs (listener, tray), and the
        // user's text is kept rather than turned into "off".
        StartCase{"BadSwitchIsShownAndMaskingStaysOn",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=abc\r\n",
                  {"HookListen"},
                  false,
                  true,
                  false,
                  1,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=abc\r\nHideSender=0\r\n" + LaterDefaultLines},
        // The same for a port: the default serves this run, the line stays.
        StartCase{"BadServerPortIsShownAndTheRestRuns",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=smtp\r\n",
                  {"HookListen"},
                  false,
                  true,
                  false,
                  1,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=smtp\r\n"
                  "SMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n"},
        StartCase{"HandWrittenLinesStayInPlace",
                  "; mine\r\nsmtphost=\r\nOther=x=y\r\n",
                  {ServerWarning},
                  true,
                  false,
                  false,
                  0,
                  "; mine\r\nSMTPHost=\r\nOther=x=y\r\nHideEnabled=1\r\nHideSender=0\r\n" + LaterDefaultLines}),
    [](const ::testing::TestParamInfo<StartCase>& Info) { return std::string(Info.param.Name); });

class StartUpFailures : public TWindowTest {};

TEST_F(StartUpFailures, BadIntegerIsShownAndShowBringsTheWindowUp)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideSender=nope\r\n");
    TfrmMain& main = Start();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("nope"), std::string::npos) << Errors[0];
    EXPECT_FALSE(main.isVisible());

    main.mnuPopShow->trigger();
    EXPECT_TRUE(main.isVisible());
}

// A settings file that is there but cannot be read (here a link to a file
// that does not exist, which no user's rights can change): shown once, the
// rest of start-up runs on the defaults, and the file is never written, not
// even through the link at exit.
TEST_F(StartUpFailures, AnUnreadableFileIsShownStartUpGoesOnAndItIsNeverWritten)
{
    const std::string target = Dir() + "/elsewhere.ini";
    std::filesystem::create_symlink(target, IniPath());
    TfrmMain& main = Start();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("Velmarin.ini"), std::string::npos) << Errors[0];
    EXPECT_EQ(LogTexts(), std::vector<std::string>{ServerWarning});
    EXPECT_TRUE(main.isVisible());
    EXPECT_TRUE(main.FHideEnabled);
    EXPECT_FALSE(main.FFirstStart);
    // Shown, so the exit status says so too.
    EXPECT_TRUE(main.FStartUpFailed);

    Stop();
    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_NE(Errors[1].find("not saved"), std::string::npos) << Errors[1];
    EXPECT_TRUE(std::filesystem::is_symlink(IniPath()));
    EXPECT_FALSE(std::filesystem::exists(target));
}

// After such a start the settings the user confirms still take effect for
// the run: the error says they are not saved, and the dialog closes.
TEST_F(StartUpFailures, AfterAnUnreadableFileConfirmedSettingsServeThisRunUnsaved)
{
    std::filesystem::create_directory(IniPath());
    TfrmMain& main = Start();
    ASSERT_EQ(Errors.size(), 1u);
    main.mnuFileSettings->trigger();
    frmSettings->SMTPName->setText("127.0.0.1");
    frmSettings->ButtonOK->click();

    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_NE(Errors[1].find("not saved"), std::string::npos) << Errors[1];
    EXPECT_FALSE(frmSettings->isVisible());
    EXPECT_EQ(main.FSMTPHost, "127.0.0.1");
    EXPECT_TRUE(main.Relay.Hook.Active());
    EXPECT_TRUE(main.mnuFileEnabled->isEnabled());

    Stop();
    EXPECT_EQ(Errors.size(), 3u);
    EXPECT_TRUE(std::filesystem::is_directory(IniPath()));
    EXPECT_TRUE(std::filesystem::is_empty(IniPath()));
}

TEST_F(StartUpFailures, BusyPortGivesUpAfterTwentyAttemptsWithOneLine)
{
    testsupport::Listening busy = testsupport::ListenLoopback();
    ASSERT_GE(busy.Fd, 0);
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n");

    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    frmMain->Relay.Hook.Port = busy.Port;
    frmMain->Relay.Wait = [this](int Milliseconds) { Waits.push_back(Milliseconds); };
    frmMain->Relay.Timeouts.ListenRetryMs = 1;
    frmMain->TrayAvailable = [] { return true; };
    frmMain->FormCreate(frmMain.get());
    // The attempts wait on a timer while the window goes on.
    ASSERT_TRUE(testsupport::RunLoopUntil([&] { return !frmMain->Relay.ListenerPending(); }));

    const std::vector<std::string> log = LogTexts();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Can't open server socket");
    EXPECT_TRUE(frmMain->IsWarningLine(0));
    EXPECT_TRUE(frmMain->IsWarningLine(1));
    EXPECT_NE(log[1].find("in use by another program"), std::string::npos) << log[1];
    EXPECT_EQ(Waits, std::vector<int>(19, 1));
    EXPECT_FALSE(frmMain->Relay.Hook.Active());
    EXPECT_FALSE(frmMain->mnuFileEnabled->isEnabled());
    // The reason, with what to do, reaches the user too.
    EXPECT_EQ(Errors, std::vector<std::string>{log[1]});

    // Once the port is free and the listener opens, the user who was told
    // is told that it listens again.
    std::vector<std::string> notices;
    const TNoticeDisplay previous =
        SetNoticeDisplay([&notices](const std::string& Text) { notices.push_back(Text); });
    testsupport::CloseFd(busy.Fd);
    frmMain->Relay.ActivateListener();
    frmMain->UpdateTrayState();
    SetNoticeDisplay(previous);
    ASSERT_TRUE(frmMain->Relay.Hook.Active());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("Listening on 127.0.0.1:" + std::to_string(busy.Port), 0), 0u) << notices[0];
    EXPECT_EQ(Errors.size(), 1u);
}

class Shutdown : public TWindowTest {};

TEST_F(Shutdown, ClosingDoesNotSaveDestroyingSavesOnceAndRemovesTheIcon)
{
    TfrmMain& main = Start();
    int closed = 0;
    QObject::connect(&main, &TfrmMain::Closed, [&closed] { ++closed; });

    main.mnuFileExit->trigger();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(main.isVisible());
    EXPECT_EQ(ReadIni(), "<none>");

    // A save that fails at exit is shown, once, and does not escape.
    main.FStartDir = Dir() + "/gone";
    main.FormDestroy(&main);
    EXPECT_EQ(main.FTrayIcon, nullptr);
    EXPECT_EQ(main.FSettings, nullptr);
    Stop();
    EXPECT_EQ(Errors.size(), 1u);
    EXPECT_EQ(ReadIni(), "<none>");
}

TEST_F(Shutdown, ExitWhileHiddenInTheTrayStillCloses)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n");
    TfrmMain& main = Start();
    ASSERT_FALSE(main.isVisible());
    int closed = 0;
    QObject::connect(&main, &TfrmMain::Closed, [&closed] { ++closed; });

    main.mnuPopExit->trigger();
    EXPECT_EQ(closed, 1);
}

TEST_F(Shutdown, WindowBuiltWithoutStartUpSavesNothing)
{
    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    Stop();
    EXPECT_EQ(ReadIni(), "<none>");
}

} // namespace

// Start-up paths and shutdown of the main window.

#include "tests/support/loop.h"
#include "tests/ui/ui_fixture.h"

#include <QMenu>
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

    EXPECT_EQ(LogTexts(), c.Log);
    EXPECT_EQ(main.isVisible(), c.Shown);
    EXPECT_EQ(main.Relay.Hook.Active(), c.Listening);
    EXPECT_EQ(main.FWarnPending, c.WarnPending);
    EXPECT_EQ(static_cast<int>(Errors.size()), c.ErrorsShown);
    // "&Enabled" can be used only while the listener is up; a start-up that
    // failed never got as far as setting it.
    if (c.ErrorsShown == 0) {
        EXPECT_EQ(main.mnuFileEnabled->isEnabled(), c.Listening);
    }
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
                  "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=1\r\n"},
        StartCase{"HostAndMaskingOffWarns",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=0\r\n",
                  {"HookListen", MaskingWarning},
                  true,
                  true,
                  true,
                  0,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=0\r\n"},
        StartCase{"NonZeroCountsAsOnAndIsWrittenAsOne",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=2\r\n",
                  {"HookListen"},
                  false,
                  true,
                  false,
                  0,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n"},
        // The conversion error ends start-up: no listener, no warning, no
        // window; the switches keep their initial (off) values.
        StartCase{"BadIntegerStopsStartUp",
                  "SMTPHost=127.0.0.1\r\nHideEnabled=abc\r\n",
                  {},
                  false,
                  false,
                  false,
                  1,
                  "SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=0\r\n"},
        StartCase{"HandWrittenLinesStayInPlace",
                  "; mine\r\nsmtphost=\r\nOther=x=y\r\n",
                  {ServerWarning},
                  true,
                  false,
                  false,
                  0,
                  "; mine\r\nSMTPHost=\r\nOther=x=y\r\nHideEnabled=1\r\nHideSender=0\r\n"}),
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
    EXPECT_NE(log[1].find("in use by another program"), std::string::npos) << log[1];
    EXPECT_EQ(Waits, std::vector<int>(19, 1));
    EXPECT_FALSE(frmMain->Relay.Hook.Active());
    EXPECT_FALSE(frmMain->mnuFileEnabled->isEnabled());
    EXPECT_TRUE(Errors.empty());
    testsupport::CloseFd(busy.Fd);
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

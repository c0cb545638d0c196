/*
 * Tests ApplySettings, which reads a TStringList of key=value lines into TLiveSettings and drives
 * a TFakeApplyTarget standing in for the window. The target opens the listener, moves its port and
 * sets the "Enabled" and "Hide Sender" menu items. Most tests apply several times against the same
 * Live and Window, so state carries from one apply to the next. They check the counters the fake
 * records (ActivateCalls, Opens, Closes, Moves, Sets). A bad value must raise ESettingsError only
 * after every other step has run, with defaults in force. The user's lines stay as written, and
 * missing lines are appended.
 */
#include "settings/apply_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/settings/settings_test_support.h"

namespace {

using settingstest::PrintTo;
using settingstest::TFakeApplyTarget;

// SetText splits the CRLF-separated text into one entry per line, so each test can state its file
// contents as one literal.
TStringList SettingsOf(const std::string& Text)
{
    TStringList FSettings;
    FSettings.SetText(Text);
    return FSettings;
}

TEST(ApplySettings, OpensTheListenerOnceAHostAppearsAndNeverAgain)
{
    TStringList FSettings = SettingsOf("SMTPHost=\r\nHideEnabled=1\r\nHideSender=0\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;

    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Window.ActivateCalls, 0) << "no host, no listening";
    EXPECT_FALSE(Window.FileEnabled.Enabled);

    // After this apply ActivateCalls is 1. The "second.example" apply below makes it 2, and the
    // empty host adds none, which gives the final count of 2.
    SetSetting(FSettings, "SMTPHost", "first.example");
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Live.FSMTPHost, "first.example");
    EXPECT_EQ(Window.Opens, 1);
    EXPECT_TRUE(Window.FileEnabled.Enabled);

    SetSetting(FSettings, "SMTPHost", "second.example");
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Live.FSMTPHost, "second.example");

    SetSetting(FSettings, "SMTPHost", "");
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Live.FSMTPHost, "");

    EXPECT_EQ(Window.ActivateCalls, 2) << "only a set host asks for the listener";
    EXPECT_EQ(Window.Opens, 1) << "an active listener is not opened again";
    EXPECT_TRUE(Window.Active) << "a new or empty host does not close it";
    EXPECT_TRUE(Window.FileEnabled.Enabled);
}

TEST(ApplySettings, ListenerThatCannotGetItsPortLeavesEnabledDisabled)
{
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nHideEnabled=1\r\nHideSender=0\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    // With the port taken, the listener is still asked for (ActivateCalls 1), but the open fails.
    // The "Enabled" item therefore stays disabled.
    Window.PortFree = false;
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Window.ActivateCalls, 1);
    EXPECT_FALSE(Window.FileEnabled.Enabled);

    // Once the port is free, the next apply with a host opens it.
    Window.PortFree = true;
    ApplySettings(FSettings, Live, Window);
    EXPECT_TRUE(Window.FileEnabled.Enabled);
}

// One row of the menu truth table. It gives the three inputs and the expected enabled/checked
// state of both menu items.
struct TMenuCase {
    bool ListenerUp;
    bool HideEnabled;
    bool HideSender;
    // "&Enabled" and "&Hide Sender": enabled, checked.
    bool EnabledItemEnabled, EnabledItemChecked;
    bool HideSenderItemEnabled, HideSenderItemChecked;
};

// gtest calls this to name the case in failure output, rather than printing the struct's raw
// bytes.
void PrintTo(const TMenuCase& Case, std::ostream* Out)
{
    *Out << "listener " << (Case.ListenerUp ? "up" : "down") << ", HideEnabled " << Case.HideEnabled
         << ", HideSender " << Case.HideSender;
}

class ApplySettingsMenu : public ::testing::TestWithParam<TMenuCase> {};

// Sets == 1 on each item means one apply updates every menu item exactly once, whatever the
// inputs.
TEST_P(ApplySettingsMenu, ItemsFollowListenerAndSwitches)
{
    const TMenuCase& Case = GetParam();
    TStringList FSettings;
    SetSetting(FSettings, "SMTPHost", "h");
    SetSetting(FSettings, "HideEnabled", Case.HideEnabled ? "1" : "0");
    SetSetting(FSettings, "HideSender", Case.HideSender ? "1" : "0");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    // PortFree decides whether the open succeeds, so "listener up" here means the open actually
    // worked.
    Window.PortFree = Case.ListenerUp;

    ApplySettings(FSettings, Live, Window);

    EXPECT_EQ(Live.FHideEnabled, Case.HideEnabled);
    EXPECT_EQ(Live.FHideSender, Case.HideSender);
    EXPECT_EQ(Window.FileEnabled.Sets, 1);
    EXPECT_EQ(Window.FileEnabled.Enabled, Case.EnabledItemEnabled);
    EXPECT_EQ(Window.FileEnabled.Checked, Case.EnabledItemChecked);
    EXPECT_EQ(Window.FileHideSender.Sets, 1);
    EXPECT_EQ(Window.FileHideSender.Enabled, Case.HideSenderItemEnabled);
    EXPECT_EQ(Window.FileHideSender.Checked, Case.HideSenderItemChecked);
}

// Reading the rows: the "Enabled" item is enabled only when the listener is up and checked when
// HideEnabled is on. "Hide Sender" is enabled when HideEnabled is on and checked when HideSender
// is on. For example, row {false, true, false} gives Enabled item (false, true) and Hide Sender
// item (true, false).
INSTANTIATE_TEST_SUITE_P(
    AllCombinations, ApplySettingsMenu,
    ::testing::Values(
        //        up     hide   sender   Enabled item   Hide Sender item
        TMenuCase{false, false, false, false, false, false, false},
        TMenuCase{false, false, true, false, false, false, true},
        TMenuCase{false, true, false, false, true, true, false},
        TMenuCase{false, true, true, false, true, true, true},
        TMenuCase{true, false, false, true, false, false, false},
        TMenuCase{true, false, true, true, false, false, true},
        TMenuCase{true, true, false, true, true, true, false},
        TMenuCase{true, true, true, true, true, true, true}),
    [](const auto& Info) {
        // Builds names such as "UpHideOnSenderOff", because gtest parameter names may hold only
        // letters, digits and underscores.
        const TMenuCase& C = Info.param;
        return std::string(C.ListenerUp ? "Up" : "Down") + (C.HideEnabled ? "HideOn" : "HideOff")
               + (C.HideSender ? "SenderOn" : "SenderOff");
    });

// The lines applying appends when they are missing, with their defaults.
const std::string NewLines = "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n";

// HideEnabledAfter and HideSenderAfter are the values expected after the fallback to defaults.
// They also drive the menu checks in the test.
struct TBadCase {
    const char* Label;
    std::string Text;
    std::string Problem; // part of the error's text
    bool HideEnabledAfter;
    bool HideSenderAfter;
};

class ApplySettingsBadValue : public ::testing::TestWithParam<TBadCase> {};

// Live starts at HideEnabled false and HideSender true, the opposite of the defaults (1 and 0). A
// result equal to a default therefore cannot be a leftover.
TEST_P(ApplySettingsBadValue, ReportsItUsesTheDefaultAndRunsEveryOtherStep)
{
    const TBadCase& Case = GetParam();
    TStringList FSettings = SettingsOf(Case.Text);
    TLiveSettings Live;
    Live.FHideEnabled = false; // what a stopped or failed-open apply would leave
    Live.FHideSender = true;
    TFakeApplyTarget Window;

    try {
        ApplySettings(FSettings, Live, Window);
        // ADD_FAILURE does not stop the test, so the state checks below still run when no error is
        // thrown.
        ADD_FAILURE() << "no error";
    } catch (const ESettingsError& Error) {
        const std::string Text = Error.what();
        EXPECT_NE(Text.find(Case.Problem), std::string::npos) << Text;
        // Every message names the settings file, so the user knows which file to edit.
        EXPECT_NE(Text.find(SettingsFileName), std::string::npos) << Text;
    }

    EXPECT_EQ(Live.FSMTPHost, "h");
    EXPECT_EQ(Live.FHideEnabled, Case.HideEnabledAfter);
    EXPECT_EQ(Live.FHideSender, Case.HideSenderAfter);
    EXPECT_EQ(Window.Opens, 1) << "the listener opens all the same";
    EXPECT_EQ(Window.FileEnabled.Sets, 1);
    EXPECT_EQ(Window.FileEnabled.Checked, Case.HideEnabledAfter);
    EXPECT_EQ(Window.FileHideSender.Sets, 1);
    EXPECT_EQ(Window.FileHideSender.Enabled, Case.HideEnabledAfter);
    // The bad values stay in the text exactly as typed. Only the four absent lines in NewLines are
    // appended, in that order.
    EXPECT_EQ(FSettings.GetText(), Case.Text + NewLines) << "the user's lines are not rewritten";
}

// "EmptyHideSender" also shows that HideEnabled=3 reads as on: any whole number other than 0
// counts as on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplySettingsBadValue,
    ::testing::Values(
        TBadCase{"WordInHideEnabled", "SMTPHost=h\r\nHideEnabled=yes\r\nHideSender=0\r\n",
                 "HideEnabled value \"yes\" is not a whole number (0 for off); the default 1 is used", true, false},
        TBadCase{"FractionInHideEnabled", "SMTPHost=h\r\nHideEnabled=0.5\r\nHideSender=1\r\n",
                 "HideEnabled value \"0.5\"", true, true},
        TBadCase{"HideEnabledTooLargeForAnInteger", "SMTPHost=h\r\nHideEnabled=99999999999\r\nHideSender=0\r\n",
                 "HideEnabled value \"99999999999\"", true, false},
        TBadCase{"EmptyHideSender", "SMTPHost=h\r\nHideEnabled=3\r\nHideSender=\r\n",
                 "HideSender value \"\" is not a whole number (0 for off); the default 0 is used", true, false}),
    [](const auto& Info) { return std::string(Info.param.Label); });

// HideEnabled is absent, so its default 1 is appended right after the existing lines and ahead of
// the NewLines block. No error is raised for a missing line.
TEST(ApplySettings, MissingLinesGetTheirDefaultsWithoutAnError)
{
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nHideSender=1\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    ApplySettings(FSettings, Live, Window);
    EXPECT_TRUE(Live.FHideEnabled);
    EXPECT_TRUE(Live.FHideSender);
    EXPECT_EQ(FSettings.GetText(), "SMTPHost=h\r\nHideSender=1\r\nHideEnabled=1\r\n" + NewLines);
}

// The CA file name has a leading blank and is resolved relative to the scratch directory, which is
// made the working directory here. KeepCwd restores the working directory afterwards.
TEST(ApplySettings, ServerSettingsReachTheLiveFields)
{
    // The trust file is there, as the security needs it to be.
    settingstest::TScratchDirectory Dir;
    settingstest::TWorkingDirectoryScope KeepCwd;
    std::filesystem::current_path(Dir.Path());
    settingstest::WriteBytes(Dir / " my ca.pem", "");
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nSMTPPort=587\r\nSMTPSecurity=StartTLS\r\nSMTPCAFile= my ca.pem\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Live.FSMTPPort, 587);
    EXPECT_EQ(Live.FSMTPSecurity, TSmtpSecurity::StartTls);
    EXPECT_EQ(Live.FSMTPCAFile, " my ca.pem") << "a path is taken as written";

    SetSetting(FSettings, "SMTPSecurity", "tls");
    SetSetting(FSettings, "SMTPPort", "465");
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Live.FSMTPPort, 465);
    EXPECT_EQ(Live.FSMTPSecurity, TSmtpSecurity::Tls);
    // Moves records each port passed to MoveListener. It stays empty because ListenPort never
    // changed, so changing the port and security did not touch the listener.
    EXPECT_TRUE(Window.Moves.empty()) << "the server's settings leave the listener alone";
    EXPECT_EQ(Window.Opens, 1);
}

// A port that does not read falls back to its default; a security that
// does not read is Invalid, never "none" and never the last mode.
TEST(ApplySettings, BadServerValueNeverKeepsTheLastValue)
{
    // The first apply puts 465/tls in Live, so the fallback after the bad values can be told apart
    // from a kept value.
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nSMTPPort=465\r\nSMTPSecurity=tls\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    ApplySettings(FSettings, Live, Window);
    SetSetting(FSettings, "SMTPPort", "-1");
    SetSetting(FSettings, "SMTPSecurity", "tls1.2");
    try {
        ApplySettings(FSettings, Live, Window);
        ADD_FAILURE() << "no error";
    } catch (const ESettingsError& Error) {
        // Both problems arrive in one exception, joined by a newline, port first and security
        // second. The other steps still ran.
        EXPECT_EQ(std::string(Error.what()),
                  "In \"Velmarin.ini\": SMTPPort value \"-1\" is not a port number from 1 to 65535; the default 25 "
                  "is used until it is corrected.\n"
                  "In \"Velmarin.ini\": SMTPSecurity value \"tls1.2\" is not one of none, starttls, tls; "
                  "nothing is relayed until it is corrected.");
    }
    EXPECT_EQ(Live.FSMTPPort, 25);
    EXPECT_EQ(Live.FSMTPSecurity, TSmtpSecurity::Invalid);
}

TEST(ApplySettings, UnchangedListenPortLeavesTheListenerWhereItIs)
{
    // The listener may have been given its port another way (tests do);
    // only a change of the setting moves it.
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nListenPort=25\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    // The window's port differs from the setting. Since no move happens, the decision to move
    // compares the setting with Live, not with the window.
    Window.Port = 40025;
    ApplySettings(FSettings, Live, Window);
    ApplySettings(FSettings, Live, Window);
    EXPECT_TRUE(Window.Moves.empty());
    EXPECT_EQ(Window.Port, 40025);
    EXPECT_EQ(Window.Opens, 1);
}

TEST(ApplySettings, ChangedListenPortReopensTheListenerThere)
{
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nListenPort=2525\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;

    // At start-up the port is set before the listener first opens.
    ApplySettings(FSettings, Live, Window);
    // On the first apply the listener is not yet active, so it is moved without a Close and then
    // opened once.
    EXPECT_EQ(Window.Moves, std::vector<int>{2525});
    EXPECT_EQ(Window.Closes, 0);
    EXPECT_EQ(Window.Opens, 1);
    EXPECT_EQ(Live.FListenPort, 2525);

    SetSetting(FSettings, "ListenPort", "2526");
    // A changed port on an active listener runs Close, then Move, then Open: Closes 1 and Opens 2.
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Window.Moves, (std::vector<int>{2525, 2526}));
    EXPECT_EQ(Window.Closes, 1);
    EXPECT_EQ(Window.Opens, 2);
    EXPECT_TRUE(Window.Active);
    EXPECT_EQ(Window.Port, 2526);

    // An active listener moves even when the host has just been cleared.
    SetSetting(FSettings, "SMTPHost", "");
    SetSetting(FSettings, "ListenPort", "2527");
    // The host is empty, but the active listener is still closed and reopened on 2527, and the
    // "Enabled" item stays enabled.
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Window.Closes, 2);
    EXPECT_EQ(Window.Opens, 3);
    EXPECT_TRUE(Window.Active);
    EXPECT_TRUE(Window.FileEnabled.Enabled);
}

TEST(ApplySettings, ListenPortChangeWithoutAHostWaitsForTheHost)
{
    TStringList FSettings = SettingsOf("SMTPHost=\r\nListenPort=2525\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    ApplySettings(FSettings, Live, Window);
    // The port is moved even without a host, while activation waits. The later apply with a host
    // then opens the listener on 2525.
    EXPECT_EQ(Window.Port, 2525);
    EXPECT_EQ(Window.ActivateCalls, 0);
    SetSetting(FSettings, "SMTPHost", "h");
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Window.Opens, 1);
    EXPECT_EQ(Window.Port, 2525);
}

TEST(ApplySettings, ListenerThatCannotMoveIsReported)
{
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nHideEnabled=1\r\nListenPort=2525\r\n");
    TLiveSettings Live;
    TFakeApplyTarget Window;
    // With CanMove false the move fails. The listener still opens on its old port, and the error
    // quotes that port (25).
    Window.CanMove = false;
    try {
        ApplySettings(FSettings, Live, Window);
        ADD_FAILURE() << "no error";
    } catch (const ESettingsError& Error) {
        EXPECT_EQ(std::string(Error.what()), "In \"Velmarin.ini\": ListenPort 2525 cannot take effect while the "
                                             "program runs; the listener stays on port 25.");
    }
    EXPECT_EQ(Live.FListenPort, 2525) << "kept, so that the next save keeps the user's value";
    EXPECT_EQ(Window.Opens, 1);
    EXPECT_TRUE(Window.FileEnabled.Checked);
    // The ListenPort line stays at index 2 (after SMTPHost and HideEnabled) with the user's 2525,
    // not the port actually in use.
    EXPECT_EQ(FSettings.IndexOfName("ListenPort"), 2);
    EXPECT_EQ(FSettings.ValueFromIndex(2), "2525");
}

TEST(ApplySettings, TargetWithoutAWayToMoveItsListenerSaysSo)
{
    // A target that does not override MoveListener.
    struct TFixedListener : TFakeApplyTarget {
        // Delegating to the base TApplyTarget::MoveListener shows that its behaviour leads
        // ApplySettings to throw. The listener is opened once all the same.
        bool MoveListener(int NewPort) override { return TApplyTarget::MoveListener(NewPort); }
    } Window;
    TStringList FSettings = SettingsOf("SMTPHost=h\r\nListenPort=2525\r\n");
    TLiveSettings Live;
    EXPECT_THROW(ApplySettings(FSettings, Live, Window), ESettingsError);
    EXPECT_EQ(Window.Opens, 1);
}

} // namespace

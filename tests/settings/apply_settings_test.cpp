#include "settings/apply_settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/settings/settings_test_support.h"

namespace {

using settingstest::TFakeApplyTarget;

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
    Window.PortFree = false;
    ApplySettings(FSettings, Live, Window);
    EXPECT_EQ(Window.ActivateCalls, 1);
    EXPECT_FALSE(Window.FileEnabled.Enabled);

    // Once the port is free, the next apply with a host opens it.
    Window.PortFree = true;
    ApplySettings(FSettings, Live, Window);
    EXPECT_TRUE(Window.FileEnabled.Enabled);
}

struct TMenuCase {
    bool ListenerUp;
    bool HideEnabled;
    bool HideSender;
    // "&Enabled" and "&Hide Sender": enabled, checked.
    bool EnabledItemEnabled, EnabledItemChecked;
    bool HideSenderItemEnabled, HideSenderItemChecked;
};

void PrintTo(const TMenuCase& Case, std::ostream* Out)
{
    *Out << "listener " << (Case.ListenerUp ? "up" : "down") << ", HideEnabled " << Case.HideEnabled
         << ", HideSender " << Case.HideSender;
}

class ApplySettingsMenu : public ::testing::TestWithParam<TMenuCase> {};

TEST_P(ApplySettingsMenu, ItemsFollowListenerAndSwitches)
{
    const TMenuCase& Case = GetParam();
    TStringList FSettings;
    SetSetting(FSettings, "SMTPHost", "h");
    SetSetting(FSettings, "HideEnabled", Case.HideEnabled ? "1" : "0");
    SetSetting(FSettings, "HideSender", Case.HideSender ? "1" : "0");
    TLiveSettings Live;
    TFakeApplyTarget Window;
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
        const TMenuCase& C = Info.param;
        return std::string(C.ListenerUp ? "Up" : "Down") + (C.HideEnabled ? "HideOn" : "HideOff")
               + (C.HideSender ? "SenderOn" : "SenderOff");
    });

struct TBadCase {
    const char* Label;
    std::string Text;
    std::string BadValue;
    bool HideEnabledAfter; // live field after the failed apply
    std::string TextAfter;
};

void PrintTo(const TBadCase& Case, std::ostream* Out)
{
    *Out << Case.Label;
}

class ApplySettingsBadInteger : public ::testing::TestWithParam<TBadCase> {};

TEST_P(ApplySettingsBadInteger, StopsTheRemainingSteps)
{
    const TBadCase& Case = GetParam();
    TStringList FSettings = SettingsOf(Case.Text);
    TLiveSettings Live;
    Live.FHideSender = true; // a value that a completed step 3 would clear
    TFakeApplyTarget Window;

    try {
        ApplySettings(FSettings, Live, Window);
        ADD_FAILURE() << "no error";
    } catch (const EConvertError& Error) {
        EXPECT_EQ(std::string(Error.what()), "'" + Case.BadValue + "' is not a valid integer value");
    }

    EXPECT_EQ(Live.FSMTPHost, "h") << "the host step ran before";
    EXPECT_EQ(Live.FHideEnabled, Case.HideEnabledAfter);
    EXPECT_TRUE(Live.FHideSender);
    EXPECT_EQ(Window.ActivateCalls, 0);
    EXPECT_EQ(Window.FileEnabled.Sets, 0);
    EXPECT_EQ(Window.FileHideSender.Sets, 0);
    EXPECT_EQ(FSettings.GetText(), Case.TextAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplySettingsBadInteger,
    ::testing::Values(
        TBadCase{"WordInHideEnabled", "SMTPHost=h\r\nHideEnabled=yes\r\nHideSender=0\r\n", "yes", false,
                 "SMTPHost=h\r\nHideEnabled=yes\r\nHideSender=0\r\n"},
        TBadCase{"EmptyHideSender", "SMTPHost=h\r\nHideEnabled=3\r\nHideSender=\r\n", "", true,
                 "SMTPHost=h\r\nHideEnabled=3\r\nHideSender=\r\n"},
        // Without the defaults of start-up, a missing switch reads as empty.
        TBadCase{"MissingHideEnabled", "SMTPHost=h\r\nHideSender=0\r\n", "", false,
                 "SMTPHost=h\r\nHideSender=0\r\nHideEnabled=\r\n"}),
    [](const auto& Info) { return std::string(Info.param.Label); });

} // namespace

#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "settings/apply_settings.h"
#include "tests/settings/settings_test_support.h"

namespace {

using namespace std::string_literals;
using settingstest::EntriesOf;
using settingstest::ReadBytes;
using settingstest::TFakeApplyTarget;
using settingstest::TScratchDirectory;
using settingstest::TWorkingDirectoryScope;
using settingstest::WriteBytes;

// One run of the program over a settings file: start-up (load, defaults,
// apply), optionally a new host, then the save at shutdown.
struct TCycleCase {
    const char* Label;
    std::optional<std::string> FileBefore; // none: no file at start-up
    std::string Host;                      // live fields after start-up
    bool HideEnabled;
    bool HideSender;
    std::optional<std::string> HostBeforeSave;
    std::string FileAfter;
};

void PrintTo(const TCycleCase& Case, std::ostream* Out)
{
    *Out << Case.Label;
}

class SettingsCycle : public ::testing::TestWithParam<TCycleCase> {};

TEST_P(SettingsCycle, StartUpThenShutdown)
{
    const TCycleCase& Case = GetParam();
    TScratchDirectory StartDir;
    TScratchDirectory Elsewhere;
    TWorkingDirectoryScope KeepCwd;
    if (Case.FileBefore)
        WriteBytes(StartDir / SettingsFileName, *Case.FileBefore);

    std::filesystem::current_path(StartDir.Path());
    TStringList FSettings;
    LoadSettings(FSettings);
    DefaultSettings(FSettings);
    TLiveSettings Live;
    TFakeApplyTarget Window;
    ApplySettings(FSettings, Live, Window);

    EXPECT_EQ(Live.FSMTPHost, Case.Host);
    EXPECT_EQ(Live.FHideEnabled, Case.HideEnabled);
    EXPECT_EQ(Live.FHideSender, Case.HideSender);

    if (Case.HostBeforeSave)
        Live.FSMTPHost = *Case.HostBeforeSave;
    std::filesystem::current_path(Elsewhere.Path());
    SaveAllSettings(FSettings, Live, StartDir.Path().string());

    EXPECT_EQ(ReadBytes(StartDir / SettingsFileName), Case.FileAfter);
    EXPECT_EQ(EntriesOf(StartDir.Path()), std::vector<std::string>{SettingsFileName});
    EXPECT_TRUE(EntriesOf(Elsewhere.Path()).empty());
    EXPECT_EQ(std::filesystem::current_path(), Elsewhere.Path());
}

const std::string Defaults = "SMTPHost=\r\nHideEnabled=1\r\nHideSender=0\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsCycle,
    ::testing::Values(
        TCycleCase{"NoFileGivesDefaultsAndEmptyHostLine", std::nullopt, "", true, false, std::nullopt, Defaults},
        TCycleCase{"EmptyFileGivesDefaults", "", "", true, false, std::nullopt, Defaults},
        TCycleCase{"FileOfTheProgramUnchanged", "SMTPHost=mail.example.org\r\nHideEnabled=0\r\nHideSender=1\r\n",
                   "mail.example.org", false, true, std::nullopt,
                   "SMTPHost=mail.example.org\r\nHideEnabled=0\r\nHideSender=1\r\n"},
        TCycleCase{"LowerCaseNamesFoundAndRewritten", "smtphost=h\r\nHIDEENABLED=0\r\nhideSender=1\r\n", "h", false,
                   true, "h2", "SMTPHost=h2\r\nHideEnabled=0\r\nHideSender=1\r\n"},
        TCycleCase{"EqualsInsideValue", "SMTPHost=a=b==c\r\nHideEnabled=1\r\nHideSender=0\r\n", "a=b==c", true,
                   false, std::nullopt, "SMTPHost=a=b==c\r\nHideEnabled=1\r\nHideSender=0\r\n"},
        TCycleCase{"OnlyFirstOfTwoLinesReadAndReplaced",
                   "SMTPHost=first\r\nHideEnabled=1\r\nSMTPHost=second\r\nHideEnabled=0\r\nHideSender=0\r\n", "first",
                   true, false, "new",
                   "SMTPHost=new\r\nHideEnabled=1\r\nSMTPHost=second\r\nHideEnabled=0\r\nHideSender=0\r\n"},
        TCycleCase{"HandWrittenLinesKeptInTheirPlaces",
                   "; written by hand\r\nSMTPHost\r\n\r\nSMTPHost=h\r\nColour=blue\r\nHideEnabled=1\r\n[section]\r\n"
                   "HideSender=0\r\ntrailing words\r\n",
                   "h", true, false, "other",
                   "; written by hand\r\nSMTPHost\r\n\r\nSMTPHost=other\r\nColour=blue\r\nHideEnabled=1\r\n[section]\r\n"
                   "HideSender=0\r\ntrailing words\r\n"},
        TCycleCase{"MissingHideEnabledAppendedAsOn", "SMTPHost=h\r\nHideSender=1\r\n", "h", true, true, std::nullopt,
                   "SMTPHost=h\r\nHideSender=1\r\nHideEnabled=1\r\n"},
        TCycleCase{"ClearedHostSavedAsNameAndEquals", "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=0\r\n", "h", true,
                   false, "", Defaults},
        TCycleCase{"LoneCrAndLoneLfRead", "SMTPHost=h\rHideEnabled=0\nHideSender=1", "h", false, true, std::nullopt,
                   "SMTPHost=h\r\nHideEnabled=0\r\nHideSender=1\r\n"},
        TCycleCase{"ZeroByteEndsTheText", "SMTPHost=h\r\nHideEnabled=0\r\n\0HideSender=1\r\n"s, "h", false, false,
                   std::nullopt, "SMTPHost=h\r\nHideEnabled=0\r\nHideSender=0\r\n"},
        TCycleCase{"NonZeroCountsAsOnAndIsSavedAsOne", "SMTPHost=h\r\nHideEnabled=2\r\nHideSender=-1\r\n", "h", true,
                   true, std::nullopt, "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=1\r\n"},
        TCycleCase{"BlanksAroundNumberForgivenAndDropped", "SMTPHost=h\r\nHideEnabled= 0 \r\nHideSender=\t1\r\n", "h",
                   false, true, std::nullopt, "SMTPHost=h\r\nHideEnabled=0\r\nHideSender=1\r\n"}),
    [](const auto& Info) { return std::string(Info.param.Label); });

TEST(GetSetting, ReadsWithoutChangingAndAppendsOnlyWhatIsMissing)
{
    TStringList FSettings;
    FSettings.SetText("A=1\r\nb=2\r\n");
    EXPECT_EQ(GetSetting(FSettings, "B", "default"), "2");
    EXPECT_EQ(FSettings.GetText(), "A=1\r\nb=2\r\n");
    EXPECT_EQ(GetSetting(FSettings, "C", "3"), "3");
    EXPECT_EQ(GetSetting(FSettings, "c", "other"), "3");
    EXPECT_EQ(FSettings.GetText(), "A=1\r\nb=2\r\nC=3\r\n");
}

TEST(LoadSettings, ReadsTheWorkingDirectoryAndIgnoresFailure)
{
    TScratchDirectory Dir;
    TWorkingDirectoryScope KeepCwd;
    std::filesystem::current_path(Dir.Path());
    TStringList FSettings;

    WriteBytes(Dir / SettingsFileName, "SMTPHost=h\r\n");
    LoadSettings(FSettings);
    EXPECT_EQ(FSettings.GetText(), "SMTPHost=h\r\n");

    std::filesystem::remove(Dir / SettingsFileName);
    LoadSettings(FSettings);
    EXPECT_EQ(FSettings.Count(), 0);

    // Something that is there but cannot be read as a file.
    std::filesystem::create_directory(Dir / SettingsFileName);
    FSettings.Add("stale");
    LoadSettings(FSettings);
    EXPECT_EQ(FSettings.Count(), 0);
}

} // namespace

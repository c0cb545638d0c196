/*
 * Drives the settings through the program's start-up and shutdown against real files. A table of
 * cases runs LoadSettings from the working directory, DefaultSettings, and ApplySettings into a
 * fake window. It then optionally changes the host and calls SaveAllSettings from a different
 * working directory, checking the live fields, the reported problems, the saved bytes and the
 * files left behind. Further tests pin three behaviours: StoreSettings keeps unreadable text until
 * the user changes that value, GetSetting matches names in any case and appends only missing ones,
 * and LoadSettings treats a missing file as an empty first start.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "settings/apply_settings.h"
#include "tests/settings/settings_test_support.h"

namespace {

using namespace std::string_literals;
using settingstest::EntriesOf;
using settingstest::PrintTo;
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
    TLiveSettings Live;                    // live fields after start-up
    // When set, replaces the live host after start-up, as the user editing it would, so the save
    // must write the new value into the first host line.
    std::optional<std::string> HostBeforeSave;
    // The exact bytes expected on disk after the save, CRLF endings and line order included.
    std::string FileAfter;
    // Each entry must occur somewhere in the one error text; an empty list means ApplySettings
    // must not throw at all.
    std::vector<std::string> Problems = {}; // what applying reports, in part
    // Each name is also added to the expected directory listing, so the save must leave these
    // files alone.
    std::vector<std::string> TrustFiles = {}; // made in the start directory first
};

// Compares the live fields one by one so that a failure report names the field that differs.
void ExpectLive(const TLiveSettings& Actual, const TLiveSettings& Expected)
{
    EXPECT_EQ(Actual.FSMTPHost, Expected.FSMTPHost);
    EXPECT_EQ(Actual.FHideEnabled, Expected.FHideEnabled);
    EXPECT_EQ(Actual.FHideSender, Expected.FHideSender);
    EXPECT_EQ(Actual.FSMTPPort, Expected.FSMTPPort);
    EXPECT_EQ(Actual.FSMTPSecurity, Expected.FSMTPSecurity);
    EXPECT_EQ(Actual.FSMTPCAFile, Expected.FSMTPCAFile);
    EXPECT_EQ(Actual.FListenPort, Expected.FListenPort);
}

class SettingsCycle : public ::testing::TestWithParam<TCycleCase> {};

TEST_P(SettingsCycle, StartUpThenShutdown)
{
    const TCycleCase& Case = GetParam();
    TScratchDirectory StartDir;
    // The save runs with Elsewhere as the working directory, so a save that wrote relative to the
    // working directory would show up as a file here and an unchanged StartDir.
    TScratchDirectory Elsewhere;
    // Declared after both scratch directories so it is destroyed first, moving the working
    // directory out of them before they are removed.
    TWorkingDirectoryScope KeepCwd;
    if (Case.FileBefore)
        WriteBytes(StartDir / SettingsFileName, *Case.FileBefore);
    std::vector<std::string> Entries = Case.TrustFiles;
    for (const std::string& TrustFile : Case.TrustFiles)
        WriteBytes(StartDir / TrustFile, "");
    // The settings file is expected even when the case starts without one, because the save at
    // shutdown creates it.
    Entries.push_back(SettingsFileName);
    // Sorted to match EntriesOf, which sorts the names it lists.
    std::sort(Entries.begin(), Entries.end());

    // LoadSettings reads from the working directory, so start-up happens inside StartDir.
    std::filesystem::current_path(StartDir.Path());
    TStringList FSettings;
    LoadSettings(FSettings);
    // DefaultSettings appends a line for each name the file lacks, which is why a three-line file
    // ends up with the four server lines after its own.
    DefaultSettings(FSettings);
    TLiveSettings Live;
    TFakeApplyTarget Window;
    std::string Problems;
    // ApplySettings reports all bad values together in one ESettingsError; catching it lets the
    // test go on to check the live fields and the window state that were still set.
    try {
        ApplySettings(FSettings, Live, Window);
    } catch (const ESettingsError& Error) {
        Problems = Error.what();
    }

    ExpectLive(Live, Case.Live);
    // The listener opens exactly once whenever a host is set, even when other values failed to
    // read; with an empty host it stays closed.
    EXPECT_EQ(Window.Opens, Case.Live.FSMTPHost.empty() ? 0 : 1) << "a bad value stops no other step";
    // Only the presence of a report is compared here; its wording is checked part by part below.
    EXPECT_EQ(Problems.empty(), Case.Problems.empty()) << Problems;
    for (const std::string& Part : Case.Problems)
        EXPECT_NE(Problems.find(Part), std::string::npos) << Problems;
    if (!Case.Problems.empty()) {
        // Any report must name the full path of the file the values came from.
        EXPECT_NE(Problems.find(StartDir / SettingsFileName), std::string::npos) << Problems;
    }

    if (Case.HostBeforeSave)
        Live.FSMTPHost = *Case.HostBeforeSave;
    // Changing directory before the save makes the last three checks show that the file lands in
    // the directory passed to SaveAllSettings and that the working directory is neither written to
    // nor moved.
    std::filesystem::current_path(Elsewhere.Path());
    SaveAllSettings(FSettings, Live, StartDir.Path().string());

    EXPECT_EQ(ReadBytes(StartDir / SettingsFileName), Case.FileAfter);
    // No temporary or backup file may remain beside the settings file.
    EXPECT_EQ(EntriesOf(StartDir.Path()), Entries);
    EXPECT_TRUE(EntriesOf(Elsewhere.Path()).empty());
    EXPECT_EQ(std::filesystem::current_path(), Elsewhere.Path());
}

// The lines a file gains after the first three, in this order.
const std::string NewLines = "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n";
// The text of a first start: empty host, masking on, sender not hidden, server port 25, no
// security, no CA file, listener on 25.
const std::string Defaults = "SMTPHost=\r\nHideEnabled=1\r\nHideSender=0\r\n" + NewLines;
// Every setting is given, and all but the two switches differ from their defaults, so saving it
// back unchanged shows each value is read and written faithfully.
const std::string Provider465 = "SMTPHost=smtp.example.net\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=465\r\n"
                                "SMTPSecurity=tls\r\nSMTPCAFile=velmarin-ca.pem\r\nListenPort=2525\r\n";

// Sets only the three fields of the first lines; the rest keep the initial values of
// TLiveSettings, which the first-start case expects to equal the defaults.
TLiveSettings LiveOf(std::string Host, bool HideEnabled, bool HideSender)
{
    TLiveSettings Live;
    Live.FSMTPHost = std::move(Host);
    Live.FHideEnabled = HideEnabled;
    Live.FHideSender = HideSender;
    return Live;
}

// Takes Live by value and returns the copy with the four server fields set, so it chains onto
// LiveOf.
TLiveSettings WithServer(TLiveSettings Live, int Port, TSmtpSecurity Security, std::string CAFile, int ListenPort)
{
    Live.FSMTPPort = Port;
    Live.FSMTPSecurity = Security;
    Live.FSMTPCAFile = std::move(CAFile);
    Live.FListenPort = ListenPort;
    return Live;
}

// Each generated test is named by its Label, so labels must stay unique and use only letters,
// digits and underscores. For example, in the lower-case row names match in any case but are
// written back in their standard spelling, in their existing order. "STARTTLS" comes back as
// "starttls" and " 2526 " as "2526", while values that fail to read, as in the bad-server row, are
// written back as the user typed them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsCycle,
    ::testing::Values(
        TCycleCase{"NoFileGivesDefaultsAndEmptyHostLine", std::nullopt, LiveOf("", true, false), std::nullopt,
                   Defaults},
        TCycleCase{"EmptyFileGivesDefaults", "", LiveOf("", true, false), std::nullopt, Defaults},
        TCycleCase{"FileOfTheThreeSettingsGainsTheOthersAtTheEnd",
                   "SMTPHost=mail.example.org\r\nHideEnabled=0\r\nHideSender=1\r\n",
                   LiveOf("mail.example.org", false, true), std::nullopt,
                   "SMTPHost=mail.example.org\r\nHideEnabled=0\r\nHideSender=1\r\n" + NewLines},
        TCycleCase{"FileOfAllSettingsUnchanged", Provider465,
                   WithServer(LiveOf("smtp.example.net", true, false), 465, TSmtpSecurity::Tls,
                              "velmarin-ca.pem", 2525),
                   std::nullopt, Provider465, {}, {"velmarin-ca.pem"}},
        TCycleCase{"LowerCaseNamesFoundAndRewritten",
                   "smtphost=h\r\nHIDEENABLED=0\r\nhideSender=1\r\nsmtpport=587\r\nsmtpsecurity=STARTTLS\r\n"
                   "listenport= 2526 \r\nsmtpcafile=ca.pem\r\n",
                   WithServer(LiveOf("h", false, true), 587, TSmtpSecurity::StartTls, "ca.pem", 2526), "h2",
                   "SMTPHost=h2\r\nHideEnabled=0\r\nHideSender=1\r\nSMTPPort=587\r\nSMTPSecurity=starttls\r\n"
                   "ListenPort=2526\r\nSMTPCAFile=ca.pem\r\n",
                   {},
                   {"ca.pem"}},
        TCycleCase{"EqualsInsideValue", "SMTPHost=a=b==c\r\nHideEnabled=1\r\nHideSender=0\r\n",
                   LiveOf("a=b==c", true, false), std::nullopt,
                   "SMTPHost=a=b==c\r\nHideEnabled=1\r\nHideSender=0\r\n" + NewLines},
        TCycleCase{"OnlyFirstOfTwoLinesReadAndReplaced",
                   "SMTPHost=first\r\nHideEnabled=1\r\nSMTPHost=second\r\nHideEnabled=0\r\nHideSender=0\r\n",
                   LiveOf("first", true, false), "new",
                   "SMTPHost=new\r\nHideEnabled=1\r\nSMTPHost=second\r\nHideEnabled=0\r\nHideSender=0\r\n" + NewLines},
        TCycleCase{"HandWrittenLinesKeptInTheirPlaces",
                   "; written by hand\r\nSMTPHost\r\n\r\nSMTPHost=h\r\nColour=blue\r\nHideEnabled=1\r\n[section]\r\n"
                   "HideSender=0\r\nListenPort=25\r\ntrailing words\r\n",
                   LiveOf("h", true, false), "other",
                   "; written by hand\r\nSMTPHost\r\n\r\nSMTPHost=other\r\nColour=blue\r\nHideEnabled=1\r\n[section]\r\n"
                   "HideSender=0\r\nListenPort=25\r\ntrailing words\r\nSMTPPort=25\r\nSMTPSecurity=none\r\n"
                   "SMTPCAFile=\r\n"},
        TCycleCase{"MissingHideEnabledAppendedAsOn", "SMTPHost=h\r\nHideSender=1\r\n", LiveOf("h", true, true),
                   std::nullopt, "SMTPHost=h\r\nHideSender=1\r\nHideEnabled=1\r\n" + NewLines},
        TCycleCase{"ClearedHostSavedAsNameAndEquals", "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=0\r\n",
                   LiveOf("h", true, false), "", Defaults},
        TCycleCase{"LoneCrAndLoneLfRead", "SMTPHost=h\rHideEnabled=0\nHideSender=1", LiveOf("h", false, true),
                   std::nullopt, "SMTPHost=h\r\nHideEnabled=0\r\nHideSender=1\r\n" + NewLines},
        // A zero byte is a byte of its line like any other: the lines after
        // it are read, and every one of them is written back.
        TCycleCase{"ZeroBytesKeptWithTheLinesAfterThem",
                   "SMTPHost=h\r\nNote=a\0b\r\nHideEnabled=0\r\n\0HideSender=1\r\n; after\r\n"s,
                   LiveOf("h", false, false), std::nullopt,
                   "SMTPHost=h\r\nNote=a\0b\r\nHideEnabled=0\r\n\0HideSender=1\r\n; after\r\nHideSender=0\r\n"s
                       + NewLines},
        TCycleCase{"NonZeroCountsAsOnAndIsSavedAsOne", "SMTPHost=h\r\nHideEnabled=2\r\nHideSender=-1\r\n",
                   LiveOf("h", true, true), std::nullopt,
                   "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=1\r\n" + NewLines},
        TCycleCase{"BlanksAroundNumberForgivenAndDropped", "SMTPHost=h\r\nHideEnabled= 0 \r\nHideSender=\t1\r\n",
                   LiveOf("h", false, true), std::nullopt,
                   "SMTPHost=h\r\nHideEnabled=0\r\nHideSender=1\r\n" + NewLines},
        // Values that do not read: the default applies (masking on), the
        // listener still opens, and the user's text is written back as it
        // was. The security alone has no default to fall back on: it is
        // Invalid, and nothing is relayed.
        TCycleCase{"WordInHideEnabledKeepsMaskingOnAndTheWord", "SMTPHost=h\r\nHideEnabled=yes\r\nHideSender=0\r\n",
                   LiveOf("h", true, false), std::nullopt,
                   "SMTPHost=h\r\nHideEnabled=yes\r\nHideSender=0\r\n" + NewLines,
                   {"HideEnabled value \"yes\" is not a whole number"}},
        TCycleCase{"EmptyAndWordSwitchesBothReported", "SMTPHost=h\r\nHideEnabled=\r\nHideSender=on\r\n",
                   LiveOf("h", true, false), std::nullopt,
                   "SMTPHost=h\r\nHideEnabled=\r\nHideSender=on\r\n" + NewLines,
                   {"HideEnabled value \"\"", "HideSender value \"on\""}},
        TCycleCase{"BadServerValuesFallBackAndAreKept",
                   "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=70000\r\nSMTPSecurity=ssl\r\n"
                   "SMTPCAFile=\r\nListenPort=0\r\n",
                   WithServer(LiveOf("h", true, false), 25, TSmtpSecurity::Invalid, "", 25), std::nullopt,
                   "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=70000\r\nSMTPSecurity=ssl\r\n"
                   "SMTPCAFile=\r\nListenPort=0\r\n",
                   {"SMTPPort value \"70000\" is not a port number from 1 to 65535",
                    "SMTPSecurity value \"ssl\" is not one of none, starttls, tls; nothing is relayed",
                    "ListenPort value \"0\""}},
        TCycleCase{"PortsAtTheEndsOfTheRange",
                   "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=65535\r\nListenPort=1\r\n",
                   WithServer(LiveOf("h", true, false), 65535, TSmtpSecurity::None, "", 1), std::nullopt,
                   "SMTPHost=h\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=65535\r\nListenPort=1\r\n"
                   "SMTPSecurity=none\r\nSMTPCAFile=\r\n"}),
    [](const auto& Info) { return std::string(Info.param.Label); });

// The user changing a switch whose line did not read replaces the line;
// leaving it alone keeps the text.
TEST(StoreSettings, UnreadableSwitchKeptUntilTheUserChangesIt)
{
    TStringList FSettings;
    // Three unreadable values, so ApplySettings below throws while the two switches still take
    // their defaults.
    FSettings.SetText("SMTPHost=h\r\nHideEnabled=yes\r\nHideSender=maybe\r\nListenPort=smtp\r\n");
    DefaultSettings(FSettings);
    TLiveSettings Live;
    TFakeApplyTarget Window;
    EXPECT_THROW(ApplySettings(FSettings, Live, Window), ESettingsError);
    EXPECT_TRUE(Live.FHideEnabled);
    EXPECT_FALSE(Live.FHideSender);

    // Storing live values that equal what the bad lines fell back to leaves each of those lines
    // with the user's own text.
    StoreSettings(FSettings, Live);
    EXPECT_EQ(FSettings.GetText(), "SMTPHost=h\r\nHideEnabled=yes\r\nHideSender=maybe\r\nListenPort=smtp\r\n"
                                   "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\n");

    Live.FHideEnabled = false; // "&Enabled" clicked
    Live.FHideSender = true;   // "&Hide Sender" clicked
    Live.FListenPort = 2525;
    // Once a live value differs from its fallback, its line is rewritten in place: HideEnabled
    // true to false, HideSender false to true, ListenPort 25 to 2525.
    StoreSettings(FSettings, Live);
    EXPECT_EQ(FSettings.GetText(), "SMTPHost=h\r\nHideEnabled=0\r\nHideSender=1\r\nListenPort=2525\r\n"
                                   "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\n");
}

TEST(GetSetting, ReadsWithoutChangingAndAppendsOnlyWhatIsMissing)
{
    TStringList FSettings;
    FSettings.SetText("A=1\r\nb=2\r\n");
    // Lookup ignores ASCII case and only reads; the list text is unchanged afterwards.
    EXPECT_EQ(GetSetting(FSettings, "B", "default"), "2");
    EXPECT_EQ(FSettings.GetText(), "A=1\r\nb=2\r\n");
    EXPECT_EQ(GetSetting(FSettings, "C", "3"), "3");
    // The first call appended C=3, so this lookup finds that line as "c" and returns 3 instead of
    // its own default.
    EXPECT_EQ(GetSetting(FSettings, "c", "other"), "3");
    EXPECT_EQ(FSettings.GetText(), "A=1\r\nb=2\r\nC=3\r\n");
}

TEST(LoadSettings, ReadsTheWorkingDirectoryAndTakesOnlyAMissingFileForAFirstStart)
{
    TScratchDirectory Dir;
    TWorkingDirectoryScope KeepCwd;
    std::filesystem::current_path(Dir.Path());
    TStringList FSettings;

    WriteBytes(Dir / SettingsFileName, "SMTPHost=h\r\n");
    LoadSettings(FSettings);
    EXPECT_EQ(FSettings.GetText(), "SMTPHost=h\r\n");
    // FileName records the full path under the working directory at load time.
    EXPECT_EQ(FSettings.FileName(), Dir / SettingsFileName);

    std::filesystem::remove(Dir / SettingsFileName);
    FSettings.Add("stale");
    // A missing file is taken as a first start: the stale line is cleared and SaveBlock returns an
    // empty string, so nothing stops the later save.
    LoadSettings(FSettings);
    EXPECT_EQ(FSettings.Count(), 0);
    EXPECT_EQ(FSettings.SaveBlock(), "") << "a first start may save";
}

} // namespace

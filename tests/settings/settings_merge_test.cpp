// The settings file edited by hand while the program runs, and the security
// setting that must never fall back to plain text. Every case runs the
// program's own steps (load, defaults, apply, then the saves of the menu
// commands, the settings dialog and the exit) over a real file and compares
// its bytes.

#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "settings/apply_settings.h"
#include "settings/setting_values.h"
#include "tests/settings/settings_test_support.h"

namespace {

using settingstest::EntriesOf;
using settingstest::PrintTo;
using settingstest::ReadBytes;
using settingstest::TFakeApplyTarget;
using settingstest::TScratchDirectory;
using settingstest::TWorkingDirectoryScope;
using settingstest::WriteBytes;

// The program between its start-up and its exit, with its settings in a
// scratch directory that is also its working directory.
class TRunningProgram {
public:
    TRunningProgram() : FStartDir(Dir.Path().string()) { std::filesystem::current_path(Dir.Path()); }

    std::string File() const { return Dir / SettingsFileName; }
    std::string FileBytes() const { return ReadBytes(File()); }
    void EditByHand(const std::string& Bytes) const { WriteBytes(File(), Bytes); }

    // Start-up; returns what it reported, empty when nothing.
    std::string Start()
    {
        LoadSettings(FSettings);
        DefaultSettings(FSettings);
        return Apply();
    }
    // ApplySettings, as start-up and the dialog's "OK" run it.
    std::string Apply()
    {
        try {
            ApplySettings(FSettings, Live, Window);
        } catch (const ESettingsError& Error) {
            return Error.what();
        }
        return {};
    }
    // The save of a menu command or of the exit; returns its error.
    std::string Save()
    {
        try {
            SaveAllSettings(FSettings, Live, FStartDir);
        } catch (const EStringListFileError& Error) {
            return Error.what();
        }
        return {};
    }
    // The dialog's "OK": the live values it was given are saved, then
    // applied.
    std::string Confirm()
    {
        const std::string SaveError = Save();
        const std::string Problems = Apply();
        return SaveError + Problems;
    }

    TScratchDirectory Dir;
    TWorkingDirectoryScope KeepCwd;
    TStringList FSettings;
    TLiveSettings Live;
    TFakeApplyTarget Window;

private:
    std::string FStartDir;
};

const std::string Rest = "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n";
const std::string Written = "; my notes\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n" + Rest;

// ---------------------------------------------------------------------------
// Edits by hand while the program runs.

struct TEditCase {
    const char* Label;
    std::optional<std::string> HandEdit;          // the whole file after the user's edit; none: deleted
    std::function<void(TLiveSettings&)> InProgram; // what the user changes in the program meanwhile
    std::string FileAfter;
};

class HandEditWhileRunning : public ::testing::TestWithParam<TEditCase> {};

TEST_P(HandEditWhileRunning, IsMergedWithTheProgramsChanges)
{
    const TEditCase& Case = GetParam();
    TRunningProgram Program;
    Program.EditByHand(Written);
    ASSERT_EQ(Program.Start(), "");

    if (Case.HandEdit)
        Program.EditByHand(*Case.HandEdit);
    else
        std::filesystem::remove(Program.File());
    Case.InProgram(Program.Live);
    EXPECT_EQ(Program.Save(), "");
    EXPECT_EQ(Program.FileBytes(), Case.FileAfter);
    EXPECT_EQ(Program.FSettings.GetText(), Case.FileAfter) << "the list holds what was written";

    // The exit saves again, with nothing changed since: the same bytes.
    EXPECT_EQ(Program.Save(), "");
    EXPECT_EQ(Program.FileBytes(), Case.FileAfter);
    EXPECT_EQ(EntriesOf(Program.Dir.Path()), std::vector<std::string>{SettingsFileName});
}

void NoChange(TLiveSettings&) {}
void HideSenderClicked(TLiveSettings& Live)
{
    Live.FHideSender = !Live.FHideSender;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandEditWhileRunning,
    ::testing::Values(
        TEditCase{"AddedLinesStayInTheirPlaces",
                  "; my notes\r\nSMTPHost=mail.example.org\r\n; added while running\r\nHideEnabled=1\r\n"
                  "HideSender=0\r\nSMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\nColour=blue\r\n",
                  HideSenderClicked,
                  "; my notes\r\nSMTPHost=mail.example.org\r\n; added while running\r\nHideEnabled=1\r\n"
                  "HideSender=1\r\nSMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n"
                  "Colour=blue\r\n"},
        TEditCase{"AddedAndRemovedLinesWithoutAChangeInTheProgram",
                  "[mine]\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n" + Rest + "Note=x\r\n",
                  NoChange,
                  "[mine]\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n" + Rest + "Note=x\r\n"},
        TEditCase{"ValueChangedByHandIsKept",
                  "; my notes\r\nSMTPHost=other.example.org\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=587\r\n"
                  "SMTPSecurity=starttls\r\nSMTPCAFile=\r\nListenPort=25\r\n",
                  HideSenderClicked,
                  "; my notes\r\nSMTPHost=other.example.org\r\nHideEnabled=1\r\nHideSender=1\r\nSMTPPort=587\r\n"
                  "SMTPSecurity=starttls\r\nSMTPCAFile=\r\nListenPort=25\r\n"},
        // Both sides changed the same setting: what the user entered in the
        // program is the later word.
        TEditCase{"SameSettingChangedInBothTheProgramWins",
                  "; my notes\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=587\r\n"
                  "SMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n",
                  [](TLiveSettings& Live) { Live.FSMTPPort = 465; },
                  "; my notes\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=465\r\n"
                  "SMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n"},
        TEditCase{"DeletedLineOfTheProgramsComesBackWithTheValueInForce",
                  "; my notes\r\nSMTPHost=mail.example.org\r\nHideSender=0\r\n" + Rest, NoChange,
                  "; my notes\r\nSMTPHost=mail.example.org\r\nHideSender=0\r\n" + Rest + "HideEnabled=1\r\n"},
        TEditCase{"EmptiedFileGetsTheProgramsLines", "", HideSenderClicked,
                  "SMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=1\r\n" + Rest},
        // A file that has gone holds no edits: everything the program knows
        // is written, the lines of the user's it read included.
        TEditCase{"DeletedFileIsWrittenWhole", std::nullopt, HideSenderClicked,
                  "; my notes\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=1\r\n" + Rest},
        TEditCase{"SameMeaningTakesTheProgramsForm",
                  "; my notes\r\nsmtphost=mail.example.org\r\nHideEnabled=7\r\nHideSender=0\r\n" + Rest, NoChange,
                  Written}),
    [](const auto& Info) { return std::string(Info.param.Label); });

// A value kept from the file stays the file's at every later save, though
// the live value is still the old one until the settings are applied, and
// applying them puts it in force.
TEST(HandEditWhileRunning, KeptValueSurvivesLaterSavesAndIsAppliedByOK)
{
    TRunningProgram Program;
    Program.EditByHand(Written);
    ASSERT_EQ(Program.Start(), "");
    const std::string ByHand = "; my notes\r\nSMTPHost=other.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n" + Rest;
    Program.EditByHand(ByHand);

    HideSenderClicked(Program.Live);
    ASSERT_EQ(Program.Save(), "");
    HideSenderClicked(Program.Live);
    ASSERT_EQ(Program.Save(), "");
    EXPECT_EQ(Program.FileBytes(), ByHand);
    EXPECT_EQ(Program.Live.FSMTPHost, "mail.example.org");

    ASSERT_EQ(Program.Confirm(), "");
    EXPECT_EQ(Program.Live.FSMTPHost, "other.example.org");
    EXPECT_EQ(Program.FileBytes(), ByHand);

    // A second edit by hand after the first took effect is kept too.
    const std::string Again = "; my notes\r\nSMTPHost=third.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n" + Rest;
    Program.EditByHand(Again);
    ASSERT_EQ(Program.Save(), "");
    EXPECT_EQ(Program.FileBytes(), Again);

    // The host entered in the dialog is the user's latest word.
    Program.Live.FSMTPHost = "dialog.example.org";
    ASSERT_EQ(Program.Confirm(), "");
    EXPECT_EQ(Program.FileBytes(),
              "; my notes\r\nSMTPHost=dialog.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n" + Rest);
}

TEST(HandEditWhileRunning, FileWrittenByHandAfterAFirstStartIsKept)
{
    TRunningProgram Program;
    ASSERT_EQ(Program.Start(), "");
    Program.EditByHand("; written while it ran\r\nSMTPHost=by-hand.example.org\r\nListenPort=2525\r\n");

    Program.Live.FHideEnabled = false; // "&Enabled" clicked
    EXPECT_EQ(Program.Save(), "");
    EXPECT_EQ(Program.FileBytes(), "; written while it ran\r\nSMTPHost=by-hand.example.org\r\nListenPort=2525\r\n"
                                   "HideEnabled=0\r\nHideSender=0\r\nSMTPPort=25\r\nSMTPSecurity=none\r\n"
                                   "SMTPCAFile=\r\n");
}

// A file that is there at the save but cannot be read may hold edits that
// the save would destroy.
TEST(HandEditWhileRunning, FileThatCannotBeReadAgainIsLeftAlone)
{
    TRunningProgram Program;
    Program.EditByHand(Written);
    ASSERT_EQ(Program.Start(), "");
    std::filesystem::remove(Program.File());
    std::filesystem::create_directory(Program.File());
    WriteBytes(Program.File() + "/inside", Written);
    const std::string Before = Program.FSettings.GetText();

    HideSenderClicked(Program.Live);
    const std::string Error = Program.Save();
    EXPECT_NE(Error.find("Settings not saved: \"" + Program.File() + "\" has changed since the program read it"),
              std::string::npos)
        << Error;
    EXPECT_TRUE(std::filesystem::is_directory(Program.File()));
    EXPECT_EQ(ReadBytes(Program.File() + "/inside"), Written);
    EXPECT_NE(Program.FSettings.GetText(), Before) << "the click is in the list, for a later save";
}

// ---------------------------------------------------------------------------
// A file the user made read-only.

struct TReadOnlyCase {
    const char* Label;
    mode_t Mode;
    bool ThroughLink;
};

class ReadOnlySettings : public ::testing::TestWithParam<TReadOnlyCase> {};

// CI runs as root, for whom the permission alone stops nothing: the
// program's own check must.
TEST_P(ReadOnlySettings, SaveIsRefusedAndTheFileKeepsItsBytesAndMode)
{
    const TReadOnlyCase& Case = GetParam();
    TRunningProgram Program;
    TScratchDirectory Elsewhere;
    const std::string Target = Case.ThroughLink ? Elsewhere / "kept.ini" : Program.File();
    WriteBytes(Target, Written);
    if (Case.ThroughLink)
        std::filesystem::create_symlink(Target, Program.File());
    ASSERT_EQ(Program.Start(), "");
    ASSERT_EQ(::chmod(Target.c_str(), Case.Mode), 0);
    struct stat Before;
    ASSERT_EQ(::stat(Target.c_str(), &Before), 0);

    HideSenderClicked(Program.Live);
    const std::string Error = Program.Save();

    char Mode[8];
    std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Case.Mode));
    EXPECT_EQ(Error, "Settings not saved: \"" + Program.File() + "\" is read-only (mode " + std::string(Mode)
                         + ", no write permission for its owner); it is left as it is. Give it its owner's write "
                           "permission (chmod u+w) for the program to save its settings there.");
    ::chmod(Target.c_str(), 0600);
    EXPECT_EQ(ReadBytes(Target), Written);
    struct stat After;
    ASSERT_EQ(::stat(Target.c_str(), &After), 0);
    EXPECT_EQ(After.st_ino, Before.st_ino) << "replaced";
    EXPECT_EQ(After.st_mtim.tv_nsec, Before.st_mtim.tv_nsec);
    EXPECT_EQ(EntriesOf(Program.Dir.Path()), std::vector<std::string>{SettingsFileName});

    // Writable again: the next save writes the click.
    EXPECT_EQ(Program.Save(), "");
    EXPECT_EQ(ReadBytes(Target), "; my notes\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=1\r\n" + Rest);
}

TEST(ReadOnlySettings, ModeIsCheckedWithoutAnythingReadBefore)
{
    TRunningProgram Program;
    Program.EditByHand(Written);
    ASSERT_EQ(::chmod(Program.File().c_str(), 0444), 0);
    Program.FSettings.SetText("SMTPHost=h\r\n");
    EXPECT_NE(Program.Save().find("is read-only (mode 0444"), std::string::npos);
    ::chmod(Program.File().c_str(), 0600);
    EXPECT_EQ(Program.FileBytes(), Written);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadOnlySettings,
                         ::testing::Values(TReadOnlyCase{"ReadableByAll", 0444, false},
                                           TReadOnlyCase{"OwnerOnly", 0400, false},
                                           TReadOnlyCase{"GroupMayWriteButNotTheOwner", 0464, false},
                                           TReadOnlyCase{"ThroughASymbolicLink", 0444, true}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

// ---------------------------------------------------------------------------
// The security setting fails closed.

struct TSecurityCase {
    const char* Label;
    std::string Line;       // the "SMTPSecurity" line of the file
    TSmtpSecurity Security; // in force after start-up
    std::string LineAfter;  // the line the exit writes
};

class SecuritySetting : public ::testing::TestWithParam<TSecurityCase> {};

TEST_P(SecuritySetting, ReadsOrIsInvalidNeverPlainText)
{
    const TSecurityCase& Case = GetParam();
    TRunningProgram Program;
    const std::string File = "SMTPHost=h\r\nSMTPPort=587\r\n" + Case.Line + "\r\n";
    Program.EditByHand(File);
    Program.Live.FSMTPSecurity = TSmtpSecurity::Tls; // what an earlier apply left

    const std::string Problems = Program.Start();

    EXPECT_EQ(Program.Live.FSMTPSecurity, Case.Security);
    EXPECT_EQ(Program.Window.Opens, 1) << "the listener opens, so clients are told why nothing goes";
    const std::string Problem = SecuritySettingProblem(Program.FSettings);
    if (Case.Security == TSmtpSecurity::Invalid) {
        const std::string Value = Case.Line.substr(Case.Line.find('=') + 1);
        EXPECT_EQ(Problem, "In \"" + Program.File() + "\": SMTPSecurity value \"" + Value
                               + "\" is not one of none, starttls, tls; nothing is relayed until it is corrected.");
        EXPECT_EQ(Problems, Problem);
    } else {
        EXPECT_EQ(Problem, "");
        EXPECT_EQ(Problems, "");
    }
    // A line that did not read is written back as it was.
    ASSERT_EQ(Program.Save(), "");
    EXPECT_EQ(Program.FileBytes(), "SMTPHost=h\r\nSMTPPort=587\r\n" + Case.LineAfter
                                       + "\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPCAFile=\r\nListenPort=25\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecuritySetting,
    ::testing::Values(
        TSecurityCase{"Ssl", "SMTPSecurity=ssl", TSmtpSecurity::Invalid, "SMTPSecurity=ssl"},
        TSecurityCase{"Misspelt", "SMTPSecurity=STARTLS ", TSmtpSecurity::Invalid, "SMTPSecurity=STARTLS "},
        TSecurityCase{"TwoWords", "SMTPSecurity=starttls tls", TSmtpSecurity::Invalid, "SMTPSecurity=starttls tls"},
        TSecurityCase{"Empty", "SMTPSecurity=", TSmtpSecurity::Invalid, "SMTPSecurity="},
        TSecurityCase{"ControlByteInside", "SMTPSecurity=st\x01rttls", TSmtpSecurity::Invalid,
                      "SMTPSecurity=st\x01rttls"},
        TSecurityCase{"UpperCaseWithABlankReads", "SMTPSecurity=STARTTLS ", TSmtpSecurity::StartTls,
                      "SMTPSecurity=starttls"},
        TSecurityCase{"TabsAroundReads", "smtpsecurity=\ttls\t", TSmtpSecurity::Tls, "SMTPSecurity=tls"},
        TSecurityCase{"NoneReads", "SMTPSecurity=None", TSmtpSecurity::None, "SMTPSecurity=none"}),
    [](const auto& Info) { return std::string(Info.param.Label); });

// Correcting the value, in the dialog or by hand, and applying again gives
// the mode it names; "none" chosen in the dialog is a choice like any other.
TEST(SecuritySetting, CorrectedValueAppliedGivesTheRealMode)
{
    TRunningProgram Program;
    Program.EditByHand("SMTPHost=h\r\nSMTPSecurity=ssl\r\n");
    EXPECT_NE(Program.Start(), "");
    ASSERT_EQ(Program.Live.FSMTPSecurity, TSmtpSecurity::Invalid);

    // By hand, then "OK" in the dialog with nothing changed there.
    Program.EditByHand("SMTPHost=h\r\nSMTPSecurity=tls\r\n");
    EXPECT_EQ(Program.Confirm(), "");
    EXPECT_EQ(Program.Live.FSMTPSecurity, TSmtpSecurity::Tls);
    EXPECT_EQ(SecuritySettingProblem(Program.FSettings), "");

    // Wrong again, then chosen in the dialog.
    SetSetting(Program.FSettings, SMTPSecurityName, "tsl");
    ASSERT_NE(Program.Apply(), "");
    ASSERT_EQ(Program.Live.FSMTPSecurity, TSmtpSecurity::Invalid);
    Program.Live.FSMTPSecurity = TSmtpSecurity::None;
    EXPECT_EQ(Program.Confirm(), "");
    EXPECT_EQ(Program.Live.FSMTPSecurity, TSmtpSecurity::None);
    EXPECT_NE(Program.FileBytes().find("\r\nSMTPSecurity=none\r\n"), std::string::npos) << Program.FileBytes();
}

// A dialog that shows no mode for an Invalid security gives back a number
// that is none (the index -1 of an empty choice): that must not be stored
// as plain text either.
TEST(SecuritySetting, NoModeChosenKeepsTheLineAsWritten)
{
    TRunningProgram Program;
    Program.EditByHand("SMTPHost=h\r\nSMTPSecurity=ssl\r\n");
    EXPECT_NE(Program.Start(), "");
    const std::string AfterStart = Program.FSettings.GetText();

    for (int NoMode : {-1, 3, 200}) {
        Program.Live.FSMTPSecurity = static_cast<TSmtpSecurity>(NoMode);
        EXPECT_NE(Program.Confirm(), "") << NoMode;
        EXPECT_EQ(Program.Live.FSMTPSecurity, TSmtpSecurity::Invalid) << NoMode;
        EXPECT_EQ(Program.FileBytes(), AfterStart) << NoMode;
    }
}

struct TTrustFileCase {
    const char* Label;
    std::string Security;
    std::function<void(const TScratchDirectory&)> Make; // puts something at "ca.pem", or not
    std::string Why;                                    // empty: it can be used
};

class TrustFileSetting : public ::testing::TestWithParam<TTrustFileCase> {};

TEST_P(TrustFileSetting, ThatCannotBeReadMakesTheSecurityInvalid)
{
    const TTrustFileCase& Case = GetParam();
    TRunningProgram Program;
    Case.Make(Program.Dir);
    const std::string File = "SMTPHost=h\r\nSMTPSecurity=" + Case.Security + "\r\nSMTPCAFile=ca.pem\r\n";
    Program.EditByHand(File);

    const std::string Problems = Program.Start();

    if (Case.Why.empty()) {
        EXPECT_EQ(Problems, "");
        EXPECT_NE(Program.Live.FSMTPSecurity, TSmtpSecurity::Invalid);
        return;
    }
    const std::string Expected = "In \"" + Program.File() + "\": SMTPCAFile \"ca.pem\" cannot be read (" + Case.Why
                                 + "); nothing is relayed until it is corrected.";
    EXPECT_EQ(Problems, Expected);
    EXPECT_EQ(SecuritySettingProblem(Program.FSettings), Expected);
    EXPECT_EQ(Program.Live.FSMTPSecurity, TSmtpSecurity::Invalid);
    EXPECT_EQ(Program.Live.FSMTPCAFile, "ca.pem");

    // The lines stay as written, and a readable file puts the mode in force.
    ASSERT_EQ(Program.Save(), "");
    EXPECT_EQ(Program.FileBytes(), "SMTPHost=h\r\nSMTPSecurity=" + Case.Security
                                       + "\r\nSMTPCAFile=ca.pem\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=25\r\n"
                                         "ListenPort=25\r\n");
    std::filesystem::remove_all(Program.Dir.Path() / "ca.pem");
    WriteBytes(Program.Dir / "ca.pem", "");
    EXPECT_EQ(Program.Apply(), "");
    EXPECT_EQ(Program.Live.FSMTPSecurity, Case.Security == "tls" ? TSmtpSecurity::Tls : TSmtpSecurity::StartTls);
}

void NothingThere(const TScratchDirectory&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustFileSetting,
    ::testing::Values(
        TTrustFileCase{"Missing", "tls", NothingThere, std::system_category().message(ENOENT)},
        TTrustFileCase{"DirectoryInItsPlace", "starttls",
                       [](const TScratchDirectory& Dir) { std::filesystem::create_directory(Dir.Path() / "ca.pem"); },
                       "it is not a plain file"},
        TTrustFileCase{"LinkToNothing", "tls",
                       [](const TScratchDirectory& Dir) {
                           std::filesystem::create_symlink("gone.pem", Dir.Path() / "ca.pem");
                       },
                       std::system_category().message(ENOENT)},
        TTrustFileCase{"ReadableFile", "tls", [](const TScratchDirectory& Dir) { WriteBytes(Dir / "ca.pem", ""); },
                       ""},
        // Plain text uses no trust file: a wrong one there stops nothing.
        TTrustFileCase{"MissingButPlainText", "none", NothingThere, ""}),
    [](const auto& Info) { return std::string(Info.param.Label); });

} // namespace

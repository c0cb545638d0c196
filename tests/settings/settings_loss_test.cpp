// Settings files that a run of the program must leave alone or write back
// whole: files it cannot read, symbolic links, other users' files, and
// what a save killed half-way left behind. Each case compares the bytes on
// disk before and after a whole run (load, defaults, apply, save).
//
// Permissions do not stop root, and CI runs the tests as root: the cases
// that need a permission to be refused run their part as the user nobody
// then (the effective ids only, given back at the end of the scope); as any
// other user they run as that user.

#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "settings/apply_settings.h"
#include "tests/settings/settings_test_support.h"

namespace {

using settingstest::EntriesOf;
using settingstest::PrintTo;
using settingstest::ReadBytes;
using settingstest::TFakeApplyTarget;
using settingstest::TScratchDirectory;
using settingstest::TWorkingDirectoryScope;
using settingstest::WriteBytes;

constexpr uid_t NobodyId = 65534;

bool RunningAsRoot()
{
    return ::geteuid() == 0;
}

// The scope runs as nobody when the test runs as root.
class TAsUnprivilegedUser {
public:
    TAsUnprivilegedUser()
    {
        if (!RunningAsRoot())
            return;
        if (::setegid(NobodyId) != 0 || ::seteuid(NobodyId) != 0)
            throw std::runtime_error("cannot take the ids of nobody: " + std::system_category().message(errno));
        FDropped = true;
    }
    TAsUnprivilegedUser(const TAsUnprivilegedUser&) = delete;
    TAsUnprivilegedUser& operator=(const TAsUnprivilegedUser&) = delete;
    ~TAsUnprivilegedUser()
    {
        if (!FDropped)
            return;
        [[maybe_unused]] int User = ::seteuid(0);
        [[maybe_unused]] int Group = ::setegid(0);
    }

private:
    bool FDropped = false;
};

// A pid that no process has: a child that has ended and been reaped.
pid_t EndedPid()
{
    pid_t Child = ::fork();
    if (Child == 0)
        ::_exit(0);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    return Child;
}

const std::string UserFile = "; mine\r\nSMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n";

struct TRun {
    std::string LoadError;
    std::string SaveError;
};

// One run of the program in StartDir: start-up, then the save at exit.
TRun RunProgram(const TScratchDirectory& StartDir)
{
    TRun Run;
    TStringList FSettings;
    std::filesystem::current_path(StartDir.Path());
    try {
        LoadSettings(FSettings);
    } catch (const ESettingsError& Error) {
        Run.LoadError = Error.what();
    }
    DefaultSettings(FSettings);
    TLiveSettings Live;
    TFakeApplyTarget Window;
    ApplySettings(FSettings, Live, Window);
    try {
        SaveAllSettings(FSettings, Live, StartDir.Path().string());
    } catch (const EStringListFileError& Error) {
        Run.SaveError = Error.what();
    }
    return Run;
}

// ---------------------------------------------------------------------------
// A settings file that is there but cannot be read is not a first start.

struct TUnreadableCase {
    const char* Label;
    // Makes "Velmarin.ini" in the directory; returns the path of the file
    // holding UserFile that must not change.
    std::function<std::string(const TScratchDirectory&)> Make;
    std::string Reason; // part of the load error
};

class UnreadableSettings : public ::testing::TestWithParam<TUnreadableCase> {};

TEST_P(UnreadableSettings, IsShownAndTheFileIsNeverOverwritten)
{
    const TUnreadableCase& Case = GetParam();
    TScratchDirectory StartDir;
    TWorkingDirectoryScope KeepCwd;
    // Writable for whoever runs the program, so that only the program's
    // own care keeps the file from being replaced.
    ::chmod(StartDir.Path().c_str(), 0777);
    const std::string Kept = Case.Make(StartDir);
    const std::vector<std::string> EntriesBefore = EntriesOf(StartDir.Path());

    TRun Run;
    {
        TAsUnprivilegedUser AsUser;
        Run = RunProgram(StartDir);
    }

    const std::string Named = StartDir / SettingsFileName;
    EXPECT_NE(Run.LoadError.find(Named), std::string::npos) << Run.LoadError;
    EXPECT_NE(Run.LoadError.find(Case.Reason), std::string::npos) << Run.LoadError;
    EXPECT_NE(Run.SaveError.find("Settings not saved: \"" + Named + "\" could not be read"), std::string::npos)
        << Run.SaveError;
    EXPECT_EQ(EntriesOf(StartDir.Path()), EntriesBefore);
    // Readable again for the test, whoever runs it.
    ::chmod(Kept.c_str(), 0600);
    EXPECT_EQ(ReadBytes(Kept), UserFile);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSettings,
    ::testing::Values(
        TUnreadableCase{"NoReadPermission",
                        [](const TScratchDirectory& Dir) {
                            // Root's file for nobody; the user's own
                            // write-only file for anybody else.
                            std::string Path = Dir / SettingsFileName;
                            WriteBytes(Path, UserFile);
                            ::chmod(Path.c_str(), RunningAsRoot() ? 0600 : 0200);
                            return Path;
                        },
                        std::system_category().message(EACCES)},
        TUnreadableCase{"DirectoryInItsPlace",
                        [](const TScratchDirectory& Dir) {
                            std::filesystem::create_directory(Dir / SettingsFileName);
                            WriteBytes(Dir / SettingsFileName + "/inside", UserFile);
                            return Dir / SettingsFileName + "/inside";
                        },
                        std::system_category().message(EISDIR)},
        TUnreadableCase{"NamedPipeInItsPlace",
                        [](const TScratchDirectory& Dir) {
                            // Opening it for reading would wait for a writer.
                            ::mkfifo((Dir / SettingsFileName).c_str(), 0666);
                            WriteBytes(Dir / "other.ini", UserFile);
                            return Dir / "other.ini";
                        },
                        "it is not a regular file"},
        TUnreadableCase{"LinkToADeviceThatNeverEnds",
                        [](const TScratchDirectory& Dir) {
                            std::filesystem::create_symlink("/dev/zero", Dir.Path() / SettingsFileName);
                            WriteBytes(Dir / "other.ini", UserFile);
                            return Dir / "other.ini";
                        },
                        "it is not a regular file"},
        TUnreadableCase{"SymbolicLinkToNothing",
                        [](const TScratchDirectory& Dir) {
                            std::filesystem::create_symlink("gone.ini", Dir.Path() / SettingsFileName);
                            WriteBytes(Dir / "other.ini", UserFile);
                            return Dir / "other.ini";
                        },
                        "it is a symbolic link to \"gone.ini\", which does not exist"}),
    [](const auto& Info) { return std::string(Info.param.Label); });

TEST(UnreadableSettings, LaterLoadOfAReadableFileLiftsTheBlock)
{
    TScratchDirectory Dir;
    TWorkingDirectoryScope KeepCwd;
    std::filesystem::current_path(Dir.Path());
    std::filesystem::create_directory(Dir / SettingsFileName);
    TStringList FSettings;
    EXPECT_THROW(LoadSettings(FSettings), ESettingsError);
    EXPECT_FALSE(FSettings.SaveBlock().empty());

    std::filesystem::remove(Dir / SettingsFileName);
    WriteBytes(Dir / SettingsFileName, UserFile);
    LoadSettings(FSettings);
    EXPECT_EQ(FSettings.SaveBlock(), "");
    SaveSettings(FSettings, Dir.Path().string());
    EXPECT_EQ(ReadBytes(Dir / SettingsFileName), UserFile);
}

// ---------------------------------------------------------------------------
// Symbolic links and other users' files.

const std::string SavedUserFile = UserFile + "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n";

TEST(SettingsLink, SaveGoesThroughALinkToTheUsersOwnFile)
{
    TScratchDirectory StartDir;
    TScratchDirectory Dotfiles;
    TWorkingDirectoryScope KeepCwd;
    WriteBytes(Dotfiles / "velmarin.ini", UserFile);
    std::filesystem::create_symlink(Dotfiles / "velmarin.ini", StartDir.Path() / SettingsFileName);
    struct stat Before;
    ASSERT_EQ(::stat((Dotfiles / "velmarin.ini").c_str(), &Before), 0);

    TRun Run = RunProgram(StartDir);

    EXPECT_EQ(Run.LoadError, "");
    EXPECT_EQ(Run.SaveError, "");
    EXPECT_TRUE(std::filesystem::is_symlink(StartDir.Path() / SettingsFileName));
    EXPECT_EQ(ReadBytes(Dotfiles / "velmarin.ini"), SavedUserFile);
    struct stat After;
    ASSERT_EQ(::stat((Dotfiles / "velmarin.ini").c_str(), &After), 0);
    EXPECT_NE(After.st_ino, Before.st_ino) << "replaced whole, not written in place";
    EXPECT_EQ(EntriesOf(Dotfiles.Path()), std::vector<std::string>{"velmarin.ini"});
    EXPECT_EQ(EntriesOf(StartDir.Path()), std::vector<std::string>{SettingsFileName});
}

// A readable file that belongs to another user: one made for nobody when
// the test runs as root, else one of the system's.
std::string SomeoneElsesFile(const TScratchDirectory& Dir)
{
    if (!RunningAsRoot())
        return "/etc/passwd";
    std::string Path = Dir / "theirs.ini";
    WriteBytes(Path, UserFile);
    if (::chown(Path.c_str(), NobodyId, NobodyId) != 0)
        throw std::runtime_error("chown failed");
    return Path;
}

TEST(SettingsLink, LinkToSomeoneElsesFileIsRefusedNamingTheLink)
{
    TScratchDirectory StartDir;
    TScratchDirectory Theirs;
    TWorkingDirectoryScope KeepCwd;
    const std::string Target = SomeoneElsesFile(Theirs);
    const std::string BytesBefore = ReadBytes(Target);
    std::filesystem::create_symlink(Target, StartDir.Path() / SettingsFileName);

    TRun Run = RunProgram(StartDir);

    EXPECT_EQ(Run.LoadError, "") << "reading through the link is fine";
    EXPECT_NE(Run.SaveError.find("Cannot write \"" + StartDir / SettingsFileName + "\": it is a symbolic link to \""
                                 + Target + "\", which belongs to "),
              std::string::npos)
        << Run.SaveError;
    EXPECT_EQ(ReadBytes(Target), BytesBefore);
    EXPECT_EQ(std::filesystem::read_symlink(StartDir.Path() / SettingsFileName), Target);
    EXPECT_EQ(EntriesOf(StartDir.Path()), std::vector<std::string>{SettingsFileName});
}

TEST(SettingsOwner, SaveKeepsTheOwnerGroupAndModeOfTheFileItReplaces)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "only root can hold another user's file in its directory";
    TScratchDirectory StartDir;
    TWorkingDirectoryScope KeepCwd;
    const std::string Path = StartDir / SettingsFileName;
    WriteBytes(Path, UserFile);
    ASSERT_EQ(::chown(Path.c_str(), NobodyId, NobodyId), 0);
    ASSERT_EQ(::chmod(Path.c_str(), 0604), 0);

    TRun Run = RunProgram(StartDir);

    EXPECT_EQ(Run.SaveError, "");
    EXPECT_EQ(ReadBytes(Path), SavedUserFile);
    struct stat After;
    ASSERT_EQ(::stat(Path.c_str(), &After), 0);
    EXPECT_EQ(After.st_uid, NobodyId);
    EXPECT_EQ(After.st_gid, NobodyId);
    EXPECT_EQ(After.st_mode & 07777, 0604u);
}

TEST(SettingsOwner, UserOtherThanRootDoesNotTakeOverSomeoneElsesFile)
{
    if (!RunningAsRoot())
        GTEST_SKIP() << "needs a file of another user in a directory this user may write";
    TScratchDirectory StartDir;
    TWorkingDirectoryScope KeepCwd;
    ::chmod(StartDir.Path().c_str(), 0777);
    const std::string Path = StartDir / SettingsFileName;
    WriteBytes(Path, UserFile);
    ::chmod(Path.c_str(), 0644);

    TRun Run;
    {
        TAsUnprivilegedUser AsNobody;
        Run = RunProgram(StartDir);
    }

    EXPECT_EQ(Run.LoadError, "");
    EXPECT_EQ(Run.SaveError, "Cannot write \"" + Path + "\": it belongs to user root (uid 0), and replacing it "
                                                        "would change its owner; it is left as it is")
        << Run.SaveError;
    EXPECT_EQ(ReadBytes(Path), UserFile);
    struct stat After;
    ASSERT_EQ(::stat(Path.c_str(), &After), 0);
    EXPECT_EQ(After.st_uid, 0u);
    EXPECT_EQ(EntriesOf(StartDir.Path()), std::vector<std::string>{SettingsFileName});
}

TEST(SettingsOwner, OnlyARegularFileIsReplaced)
{
    TScratchDirectory StartDir;
    TWorkingDirectoryScope KeepCwd;
    const std::string Path = StartDir / SettingsFileName;
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0);
    TStringList FSettings;
    FSettings.SetText(UserFile);
    try {
        SaveSettings(FSettings, StartDir.Path().string());
        ADD_FAILURE() << "a pipe was replaced";
    } catch (const EStringListFileError& Error) {
        EXPECT_EQ(std::string(Error.what()), "Cannot write \"" + Path + "\": it is not a regular file");
    }
    struct stat After;
    ASSERT_EQ(::lstat(Path.c_str(), &After), 0);
    EXPECT_TRUE(S_ISFIFO(After.st_mode));
}

// ---------------------------------------------------------------------------
// New files left behind by saves that were killed.

TEST(SettingsLeftovers, SaveRemovesTheNewFilesOfSavesThatEnded)
{
    TScratchDirectory StartDir;
    TWorkingDirectoryScope KeepCwd;
    WriteBytes(StartDir / SettingsFileName, UserFile);
    const std::string Ended = std::to_string(EndedPid());
    const std::string Running = std::to_string(::getppid());
    const std::string Own = std::to_string(::getpid());
    const std::string Prefix = std::string(SettingsFileName) + ".tmp.";

    struct TEntry {
        std::string Name;
        bool Directory;
        bool Removed;
    };
    std::vector<TEntry> Entries = {
        {Prefix + Ended, false, true},          // a save killed half-way
        {Prefix + Ended + ".3", false, true},   // its fourth attempt at a name
        {Prefix + Own, false, true},            // an earlier process with this pid
        {Prefix + Running, false, false},       // a save that may be running
        {Prefix + Ended + "x", false, false},   // not a name a save picks
        {Prefix + "0" + Ended, false, false},   // nor this
        {Prefix + Ended + ".d", true, false},   // not a name a save picks
        {"Other.ini.tmp." + Ended, false, false},
    };
    for (const TEntry& Entry : Entries) {
        if (Entry.Directory)
            std::filesystem::create_directory(StartDir.Path() / Entry.Name);
        else
            WriteBytes(StartDir / Entry.Name, "SMTPHost=half");
    }
    std::filesystem::create_directory(StartDir.Path() / (Prefix + Ended + ".1"));
    Entries.push_back({Prefix + Ended + ".1", true, false}); // not a file: not ours to remove
    if (RunningAsRoot()) {
        const std::string Theirs = Prefix + Ended + ".2";
        WriteBytes(StartDir / Theirs, "SMTPHost=half");
        ASSERT_EQ(::chown((StartDir / Theirs).c_str(), NobodyId, NobodyId), 0);
        Entries.push_back({Theirs, false, false}); // another user's
    }

    TRun Run = RunProgram(StartDir);

    EXPECT_EQ(Run.SaveError, "");
    EXPECT_EQ(ReadBytes(StartDir / SettingsFileName), SavedUserFile);
    for (const TEntry& Entry : Entries)
        EXPECT_EQ(std::filesystem::exists(StartDir.Path() / Entry.Name), !Entry.Removed) << Entry.Name;
}

} // namespace

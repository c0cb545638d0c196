// Saves that cannot succeed. The tests run as root in CI, so every case
// here fails for root too: permissions alone would not stop it.

#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "tests/settings/settings_test_support.h"

namespace {

using settingstest::EntriesOf;
using settingstest::PrintTo;
using settingstest::ReadBytes;
using settingstest::TScratchDirectory;
using settingstest::TWorkingDirectoryScope;
using settingstest::WriteBytes;

// Files of this process cannot grow beyond Bytes while it lives, the way a
// full disk stops a write halfway. Bounded to the one call under test so
// that nothing else (test output sent to a file) is cut short.
class TFileSizeLimit {
public:
    // Saves the current limit and the SIGXFSZ handler so that the destructor can put both back.
    explicit TFileSizeLimit(rlim_t Bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &FSaved);
        FSavedSignal = std::signal(SIGXFSZ, SIG_IGN); // get EFBIG instead of dying
        // Only the soft limit is lowered. The hard limit is kept, so the destructor may raise the
        // soft limit again.
        rlimit Limit = FSaved;
        Limit.rlim_cur = Bytes;
        ::setrlimit(RLIMIT_FSIZE, &Limit);
    }
    // Copying is deleted so that only one destructor restores the saved limit and handler.
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    ~TFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &FSaved);
        std::signal(SIGXFSZ, FSavedSignal);
    }

private:
    rlimit FSaved{};
    void (*FSavedSignal)(int) = nullptr;
};

const std::string OldFile = "SMTPHost=old.example\r\nHideEnabled=0\r\nHideSender=1\r\n";
// This is what SaveAllSettings puts into the list from NewLive(): the three live values, then the
// four defaulted lines. The long host name makes the new file far longer than the 8-byte limit.
const std::string StoredLines = "SMTPHost=a-rather-long-host-name.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n"
                                "SMTPPort=25\r\nSMTPSecurity=none\r\nSMTPCAFile=\r\nListenPort=25\r\n";

TLiveSettings NewLive()
{
    TLiveSettings Live;
    Live.FSMTPHost = "a-rather-long-host-name.example.org";
    Live.FHideEnabled = true;
    Live.FHideSender = false;
    return Live;
}

enum class TFault {
    DiskFullHalfway,     // the new file cannot be written whole
    StartDirUnderAFile,  // the start directory cannot be entered
    FileNameIsADirectory // the new file cannot be put in the old one's place
};

struct TFailureCase {
    const char* Label;
    TFault Fault;
    int Errno;
};

class SaveFailure : public ::testing::TestWithParam<TFailureCase> {};

// Each fault makes the save fail at a different point. The test then checks that the list, the
// working directory and both directories' entries match what a failed save must leave.
TEST_P(SaveFailure, ThrowsAndLeavesEverythingAsItWas)
{
    const TFailureCase& Case = GetParam();
    TScratchDirectory Root;
    TScratchDirectory Elsewhere;
    TWorkingDirectoryScope KeepCwd;

    std::string StartDir = Root.Path().string();
    std::string Named = Root / SettingsFileName;
    switch (Case.Fault) {
    case TFault::DiskFullHalfway:
        WriteBytes(Named, OldFile);
        break;
    case TFault::StartDirUnderAFile:
        WriteBytes(Root / "plain-file", OldFile);
        // The path runs through a regular file, so entering it fails with ENOTDIR.
        StartDir = Root / "plain-file/settings";
        Named = StartDir;
        break;
    case TFault::FileNameIsADirectory:
        // The settings name is a non-empty directory, so the new file cannot replace it (EISDIR).
        std::filesystem::create_directory(Named);
        WriteBytes(Named + "/inside", OldFile);
        break;
    }
    const std::vector<std::string> EntriesBefore = EntriesOf(Root.Path());

    // Running from a different directory lets the test check that the save returns here and writes
    // nothing here.
    std::filesystem::current_path(Elsewhere.Path());
    TStringList FSettings;
    FSettings.SetText(OldFile);
    try {
        // Limit lives inside the try block, so unwinding lifts it before the catch block and the
        // checks run.
        std::optional<TFileSizeLimit> Limit;
        if (Case.Fault == TFault::DiskFullHalfway)
            Limit.emplace(8);
        SaveAllSettings(FSettings, NewLive(), StartDir);
        ADD_FAILURE() << "the save reported success";
    } catch (const std::runtime_error& Error) {
        std::string Text = Error.what();
        EXPECT_NE(Text.find(Named), std::string::npos) << Text;
        // The message carries the system text for the expected errno as well as the path.
        EXPECT_NE(Text.find(std::system_category().message(Case.Errno)), std::string::npos) << Text;
    }

    EXPECT_EQ(std::filesystem::current_path(), Elsewhere.Path()) << "working directory not switched back";
    // The list holds the new lines even though the file kept its old content.
    EXPECT_EQ(FSettings.GetText(), StoredLines);
    EXPECT_EQ(EntriesOf(Root.Path()), EntriesBefore) << "a new file was left behind";
    EXPECT_TRUE(EntriesOf(Elsewhere.Path()).empty());
    switch (Case.Fault) {
    case TFault::DiskFullHalfway:
        EXPECT_EQ(ReadBytes(Named), OldFile);
        break;
    case TFault::StartDirUnderAFile:
        EXPECT_EQ(ReadBytes(Root / "plain-file"), OldFile);
        break;
    case TFault::FileNameIsADirectory:
        EXPECT_EQ(ReadBytes(Named + "/inside"), OldFile);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFailure,
                         ::testing::Values(TFailureCase{"DiskFullHalfway", TFault::DiskFullHalfway, EFBIG},
                                           TFailureCase{"StartDirUnderAFile", TFault::StartDirUnderAFile, ENOTDIR},
                                           TFailureCase{"FileNameIsADirectory", TFault::FileNameIsADirectory,
                                                        EISDIR}),
                         [](const auto& Info) { return std::string(Info.param.Label); });

TEST(SaveSettings, FailureReachesTheErrorDisplayNamingTheFile)
{
    TScratchDirectory Root;
    TWorkingDirectoryScope KeepCwd;
    std::filesystem::create_directory(Root / SettingsFileName);
    std::vector<std::string> Shown;
    // Guarded routes the exception to the display set here. The previous display is restored right
    // after, so later tests see the normal one.
    TErrorDisplay Previous = SetErrorDisplay([&Shown](const std::string& Text) { Shown.push_back(Text); });
    TStringList FSettings;
    Guarded([&] { SaveAllSettings(FSettings, NewLive(), Root.Path().string()); });
    SetErrorDisplay(Previous);
    ASSERT_EQ(Shown.size(), 1u);
    EXPECT_NE(Shown[0].find(Root / SettingsFileName), std::string::npos) << Shown[0];
}

// The failed SaveAllSettings still left StoredLines in the list. SaveSettings then writes that
// list, and the directory holds only the settings file, with no leftover temporary.
TEST(SaveSettings, SucceedsAgainOnceTheFaultIsGone)
{
    TScratchDirectory Root;
    TWorkingDirectoryScope KeepCwd;
    WriteBytes(Root / SettingsFileName, OldFile);
    TStringList FSettings;
    FSettings.SetText(OldFile);
    {
        TFileSizeLimit Limit(8);
        EXPECT_THROW(SaveAllSettings(FSettings, NewLive(), Root.Path().string()), std::runtime_error);
    }
    SaveSettings(FSettings, Root.Path().string());
    EXPECT_EQ(ReadBytes(Root / SettingsFileName), StoredLines);
    EXPECT_EQ(EntriesOf(Root.Path()), std::vector<std::string>{SettingsFileName});
}

} // namespace

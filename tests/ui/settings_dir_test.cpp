// The settings directory: a directory the program may read but not write.

#include "tests/ui/ui_fixture.h"
#include "ui/CommandLine.h"

#include <filesystem>
#include <unistd.h>

namespace {

using namespace uitest;
namespace fs = std::filesystem;

// Acts as an ordinary user while it lives, where the test runs as root (to
// whom no permission bit says no).
class TAsOrdinaryUser {
public:
    TAsOrdinaryUser()
    {
        if (::geteuid() == 0)
            FSwitched = ::seteuid(65534) == 0;
    }
    ~TAsOrdinaryUser()
    {
        if (FSwitched)
            [[maybe_unused]] int ignored = ::seteuid(0);
    }

private:
    bool FSwitched = false;
};

class SettingsDirectory : public TWindowTest {};

TEST_F(SettingsDirectory, AWritableDirectoryHasNoProblem)
{
    EXPECT_EQ(SettingsDirProblem(), "");
}

TEST_F(SettingsDirectory, AnUnwritableDirectoryIsOneClearErrorAndTheRelayRunsWithItsSettings)
{
    const std::string dir = Dir() + "/read-only";
    fs::create_directory(dir);
    const std::string ini = "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n";
    std::ofstream(dir + "/Velmarin.ini", std::ios::binary) << ini;
    fs::permissions(Dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    EnterSettingsDir(dir);

    std::string problem;
    {
        TAsOrdinaryUser user;
        problem = SettingsDirProblem();
    }
    EXPECT_NE(problem.find("\"" + dir + "\" cannot be written"), std::string::npos) << problem;
    EXPECT_NE(problem.find("runs with the settings it has"), std::string::npos) << problem;

    // What start-up then does: the settings are read from there and the
    // relay runs with them; the problem is the one error shown.
    TfrmMain& m = Start();
    EXPECT_EQ(m.FStartDir, dir);
    EXPECT_EQ(m.FSMTPHost, "127.0.0.1");
    EXPECT_TRUE(m.Relay.Hook.Active());
    EXPECT_EQ(m.TrayState(), TTrayState::MaskingOn);
    EXPECT_TRUE(Errors.empty());
    fs::permissions(dir, fs::perms::owner_all);
}

TEST_F(SettingsDirectory, AMissingDirectoryIsMadePrivateWithItsParents)
{
    const std::string dir = Dir() + "/a/b/velmarin";
    EnterSettingsDir(dir);
    EXPECT_EQ(fs::current_path(), dir);
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

} // namespace

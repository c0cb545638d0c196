// The program as a process: its command line, one copy per settings
// directory, and its exit status.

#include "tests/ui/program_process.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace uitest;

std::string FileText(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    if (!in)
        return "<none>";
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh temporary root holding tmp, config and cwd, removed with FRoot when the
// test ends.
class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        // isValid is false when the temporary directory could not be created, and then no path
        // below would exist.
        ASSERT_TRUE(FRoot.isValid());
        for (const char* dir : {"tmp", "config", "cwd"})
            std::filesystem::create_directory(Path(dir));
    }
    std::string Path(const std::string& Name) const { return FRoot.path().toStdString() + "/" + Name; }
    TProgramRun Runner() const
    {
        // tmp becomes the program's TMPDIR, config its XDG_CONFIG_HOME and cwd its working
        // directory.
        return TProgramRun(QString::fromStdString(Path("tmp")), QString::fromStdString(Path("config")),
                           QString::fromStdString(Path("cwd")));
    }
    static QStringList In(const std::string& Dir)
    {
        return {QStringLiteral("--settings-dir"), QString::fromStdString(Dir)};
    }

private:
    QTemporaryDir FRoot;
};

TEST_F(Program, HelpNamesTheSettingsDirectoryOptions)
{
    QByteArray out;
    ASSERT_EQ(Runner().Run({QStringLiteral("--help")}, &out), 0);
    EXPECT_TRUE(out.contains("--settings-dir <dir>")) << out.toStdString();
    EXPECT_TRUE(out.contains("created if missing")) << out.toStdString();
    EXPECT_TRUE(out.contains("--user-settings")) << out.toStdString();
    EXPECT_TRUE(out.contains("$XDG_CONFIG_HOME/velmarin")) << out.toStdString();
}

TEST_F(Program, HelpAndVersionNeedNoDisplay)
{
    TProgramRun run = Runner();
    // WithoutDisplay removes QT_QPA_PLATFORM, DISPLAY and WAYLAND_DISPLAY, so help and version
    // must work with no window system at all.
    run.WithoutDisplay = true;
    QByteArray out;
    QByteArray err;
    ASSERT_EQ(run.Run({QStringLiteral("--help")}, &out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.contains("--settings-dir <dir>")) << out.toStdString();
    EXPECT_TRUE(out.contains("ListenPort")) << out.toStdString();
    ASSERT_EQ(run.Run({QStringLiteral("--version")}, &out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.startsWith("velmarin ")) << out.toStdString();
    // Asked for among options the window system would have taken.
    ASSERT_EQ(run.Run({QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--version")}, &out, &err),
              0)
        << err.toStdString();
    EXPECT_TRUE(out.startsWith("velmarin ")) << out.toStdString();
}

std::string SourceFile(const std::string& Relative)
{
    // This file is tests/ui/program_test.cpp in the source tree.
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    return FileText((root / Relative).string());
}

TEST_F(Program, HelpManPageAndReadmeNameTheSameOptionsAndSettings)
{
    QByteArray help;
    ASSERT_EQ(Runner().Run({QStringLiteral("--help")}, &help), 0);
    const std::string man = SourceFile("packaging/velmarin.1");
    const std::string readme = SourceFile("README.md");
    ASSERT_NE(man, "<none>");
    ASSERT_NE(readme, "<none>");
    // The man page writes a dash as "\-".
    const auto inMan = [&man](std::string Word) {
        std::string escaped;
        for (char c : Word)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        return man.find(escaped) != std::string::npos;
    };
    // Every option and setting named in the help text must also appear in both the man page and
    // the README.
    for (const char* option : {"--settings-dir", "--user-settings", "--help", "--version"}) {
        SCOPED_TRACE(option);
        EXPECT_TRUE(help.contains(option));
        EXPECT_TRUE(inMan(option));
        EXPECT_NE(readme.find(option), std::string::npos);
    }
    for (const char* setting :
         {"SMTPHost", "SMTPPort", "SMTPSecurity", "SMTPCAFile", "ListenPort", "HideEnabled", "HideSender"}) {
        SCOPED_TRACE(setting);
        EXPECT_TRUE(help.contains(setting));
        EXPECT_TRUE(inMan(setting));
        EXPECT_NE(readme.find(setting), std::string::npos);
    }
}

TEST_F(Program, ACommandLineItCannotUseEndsWithStatusTwo)
{
    // An unknown option, a stray argument, an empty settings directory and a settings directory
    // given together with --user-settings must each end with status 2 and point to --help.
    for (const QStringList& args : {QStringList{QStringLiteral("--no-such-option")},
                                    QStringList{QStringLiteral("stray")},
                                    QStringList{QStringLiteral("--settings-dir"), QString()},
                                    QStringList{QStringLiteral("--settings-dir"), QStringLiteral("a"),
                                                QStringLiteral("--user-settings")}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QByteArray err;
        EXPECT_EQ(Runner().Run(args, nullptr, &err), 2);
        EXPECT_TRUE(err.contains("--help")) << err.toStdString();
    }
}

TEST_F(Program, SecondStartInTheSameDirectoryHandsOverAndAnotherDirectoryRunsOnItsOwn)
{
    const std::string one = Path("one"); // created by the program
    const std::string two = Path("two");
    const TProgramRun run = Runner();
    auto first = run.Start(In(one));
    // WaitUntilUp watches for the socket named after the settings directory inside tmp, or gives
    // up once the process has ended.
    ASSERT_TRUE(run.WaitUntilUp(one, *first)) << first->readAllStandardError().toStdString();
    EXPECT_TRUE(std::filesystem::is_directory(one));

    QByteArray out;
    // The second start for the same directory hands over and exits with 0, while the first copy
    // keeps running.
    EXPECT_EQ(run.Run(In(one), &out), 0);
    EXPECT_TRUE(out.contains("its window has been brought up")) << out.toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);

    auto other = run.Start(In(two));
    ASSERT_TRUE(run.WaitUntilUp(two, *other)) << other->readAllStandardError().toStdString();
    EXPECT_EQ(other->state(), QProcess::Running);

    // Each keeps its settings in its own directory, none where it started.
    EXPECT_EQ(TProgramRun::Terminate(*first), 0);
    EXPECT_EQ(TProgramRun::Terminate(*other), 0);
    const std::string defaults = "SMTPHost=\r\nHideEnabled=1\r\nHideSender=0\r\n";
    // Only the start of the file is compared, since LaterDefaultLines-style lines may follow the
    // three defaults.
    EXPECT_EQ(FileText(one + "/Velmarin.ini").substr(0, defaults.size()), defaults);
    EXPECT_EQ(FileText(two + "/Velmarin.ini").substr(0, defaults.size()), defaults);
    // Nothing is written to the working directory.
    EXPECT_EQ(FileText(Path("cwd") + "/Velmarin.ini"), "<none>");
}

TEST_F(Program, TheSettingsFileIsReadFromTheDirectoryGiven)
{
    const std::string dir = Path("mine");
    std::filesystem::create_directory(dir);
    const std::string ini = "; kept\r\nSMTPHost=\r\nHideEnabled=0\r\nHideSender=1\r\n";
    std::ofstream(dir + "/Velmarin.ini", std::ios::binary) << ini;
    const TProgramRun run = Runner();
    auto program = run.Start(In(dir));
    ASSERT_TRUE(run.WaitUntilUp(dir, *program));
    EXPECT_EQ(TProgramRun::Terminate(*program), 0);
    // A saved file must begin with the given text unchanged, its comment line included.
    EXPECT_EQ(FileText(dir + "/Velmarin.ini").substr(0, ini.size()), ini);
}

TEST_F(Program, AUserSettingsStartUsesTheConfigHome)
{
    const std::string dir = Path("config") + "/velmarin";
    const TProgramRun run = Runner();
    auto program = run.Start({QStringLiteral("--user-settings")});
    ASSERT_TRUE(run.WaitUntilUp(dir, *program));
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // The directory made for user settings grants all rights to the owner and none to anyone else.
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(TProgramRun::Terminate(*program), 0);
    EXPECT_NE(FileText(dir + "/Velmarin.ini"), "<none>");
}

TEST_F(Program, ADirectoryThatCannotBeMadeIsAnErrorWithStatusOne)
{
    // A regular file at "file" means "file/sub" can never be made as a directory, so the start
    // fails with status 1.
    std::ofstream(Path("file")) << "x";
    QByteArray err;
    EXPECT_EQ(Runner().Run(In(Path("file") + "/sub"), nullptr, &err), 1);
    EXPECT_TRUE(err.contains("settings directory")) << err.toStdString();
}

// The save at exit fails (the directory has gone): SIGTERM still ends the
// program at once, the error is on standard error, and the status says so.
TEST_F(Program, AFailedSaveAtExitGoesToStandardErrorAndTheStatus)
{
    const std::string dir = Path("going");
    const TProgramRun run = Runner();
    auto program = run.Start(In(dir));
    ASSERT_TRUE(run.WaitUntilUp(dir, *program));
    // std::filesystem::remove deletes only an empty directory and throws otherwise, so this step
    // needs the directory to hold nothing yet while the program runs.
    std::filesystem::remove(dir);
    QByteArray err;
    EXPECT_EQ(TProgramRun::Terminate(*program, &err), 1);
    EXPECT_TRUE(err.contains("Velmarin: ")) << err.toStdString();
    EXPECT_TRUE(err.contains("going")) << err.toStdString();
}

// An error shown at start-up (a switch that is not a number) leaves the
// program running with the default in its place, as it should, but its
// exit status reports it.
TEST_F(Program, AnErrorShownAtStartUpSetsTheExitStatus)
{
    const std::string dir = Path("bad");
    std::filesystem::create_directory(dir);
    // "nope" is not a number for HideSender; the program keeps running, but exit status 1 and the
    // bad value on standard error report it.
    std::ofstream(dir + "/Velmarin.ini", std::ios::binary) << "SMTPHost=\r\nHideSender=nope\r\n";
    const TProgramRun run = Runner();
    auto program = run.Start(In(dir));
    ASSERT_TRUE(run.WaitUntilUp(dir, *program));
    QByteArray err;
    EXPECT_EQ(TProgramRun::Terminate(*program, &err), 1);
    EXPECT_TRUE(err.contains("nope")) << err.toStdString();
}

} // namespace

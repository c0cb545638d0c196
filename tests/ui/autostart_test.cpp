// "Start at login": the XDG autostart entry, its check mark, and what its
// Exec line starts.

#include "tests/ui/program_process.h"
#include "tests/ui/ui_fixture.h"
#include "ui/Autostart.h"

#include <QMenu>
#include <QProcess>
#include <QSettings>

#include <filesystem>

namespace {

using namespace uitest;

// Exec=... split into its arguments the way a desktop reads it: the
// string escapes first, then the quoting.
QStringList ExecArguments(const std::string& Entry)
{
    const std::string key = "\nExec=";
    const size_t at = Entry.find(key);
    if (at == std::string::npos)
        return {};
    const std::string raw = Entry.substr(at + key.size(), Entry.find('\n', at + 1) - at - key.size());
    std::string line;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') {
            line += '\\';
            ++i;
        } else {
            line += raw[i];
        }
    }
    QStringList args;
    std::string current;
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '\\' && i + 1 < line.size()) {
            current += line[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any || !current.empty())
                args << QString::fromStdString(current);
            current.clear();
            any = false;
        } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            current += '%';
            ++i;
        } else {
            current += c;
        }
    }
    if (any || !current.empty())
        args << QString::fromStdString(current);
    return args;
}

// Valid: no error and no warning; with Strict, not even a hint.
bool Validates(const std::string& File, std::string* Output, bool Strict = true)
{
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {QString::fromStdString(File)});
    if (!validate.waitForFinished(20000))
        return false;
    *Output = validate.readAll().toStdString();
    const bool clean = Strict ? Output->empty()
                              : Output->find("error:") == std::string::npos &&
                                    Output->find("warning:") == std::string::npos;
    return validate.exitStatus() == QProcess::NormalExit && validate.exitCode() == 0 && clean;
}

class StartAtLogin : public TWindowTest {};

TEST_F(StartAtLogin, TheMenuItemWritesAndRemovesTheEntryAndItsCheckFollowsTheFile)
{
    TfrmMain& m = Start();
    const std::string entry = ConfigHome() + "/autostart/velmarin.desktop";
    EXPECT_EQ(AutostartPath(), entry);
    EXPECT_TRUE(m.mnuFileStartAtLogin->isCheckable());
    EXPECT_FALSE(m.mnuFileStartAtLogin->isChecked());

    m.mnuFileStartAtLogin->trigger();
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_TRUE(m.mnuFileStartAtLogin->isChecked());

    m.mnuFileStartAtLogin->trigger();
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(m.mnuFileStartAtLogin->isChecked());

    // Made or removed by someone else: the menu shows it when it opens.
    EnableAutostart("/usr/bin/velmarin", Dir());
    emit m.mnuFile->aboutToShow();
    EXPECT_TRUE(m.mnuFileStartAtLogin->isChecked());
    DisableAutostart();
    emit m.mnuFile->aboutToShow();
    EXPECT_FALSE(m.mnuFileStartAtLogin->isChecked());
    EXPECT_TRUE(Errors.empty());
}

TEST_F(StartAtLogin, AnEntryThatCannotBeWrittenIsShownAndTheCheckStaysOff)
{
    TfrmMain& m = Start();
    // A file where the autostart folder should be.
    std::ofstream(ConfigHome() + "/autostart") << "x";
    m.mnuFileStartAtLogin->trigger();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("velmarin.desktop"), std::string::npos) << Errors[0];
    EXPECT_FALSE(m.mnuFileStartAtLogin->isChecked());
}

TEST_F(StartAtLogin, TheEntryValidatesForAwkwardDirectoryNamesAndItsExecKeepsThem)
{
    for (const std::string& dir : {std::string("/home/u/.config/velmarin"), std::string("/tmp/with space"),
                                  std::string("/tmp/q\"uote$dollar`tick\\slash%percent;&|")}) {
        SCOPED_TRACE(dir);
        EnableAutostart("/usr/bin/velmarin", dir);
        std::string output;
        EXPECT_TRUE(Validates(AutostartPath(), &output)) << output;
        std::ifstream in(AutostartPath());
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(ExecArguments(text), (QStringList{QStringLiteral("/usr/bin/velmarin"),
                                                    QStringLiteral("--settings-dir"), QString::fromStdString(dir)}))
            << text;
    }
    EXPECT_THROW(ExecArgument("/tmp/new\nline"), std::runtime_error);
}

TEST_F(StartAtLogin, TheInstalledMenuEntryValidatesAndStartsInTheUserSettings)
{
    const std::string entry = std::string(QT_TESTCASE_SOURCEDIR) + "/../ui/resources/velmarin.desktop";
    std::string output;
    // Strictly: not even a hint, so that the package's checks stay quiet.
    EXPECT_TRUE(Validates(entry, &output)) << output;
    std::ifstream in(entry);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(ExecArguments(text), (QStringList{QStringLiteral("velmarin"), QStringLiteral("--user-settings")}));
}

// The program's own entry, run as a desktop would run it at login: the
// program comes up with its settings in the directory it was in.
TEST_F(StartAtLogin, TheExecLineStartsTheProgramInItsSettingsDirectory)
{
    TfrmMain& m = Start();
    const std::string settings = Dir() + "/my settings";
    std::filesystem::create_directory(settings);
    m.FStartDir = settings;
    m.mnuFileStartAtLoginClick(&m);
    std::ifstream in(AutostartPath());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    QStringList args = ExecArguments(text);
    ASSERT_EQ(args.size(), 3) << text;
    // The entry names this test program; the velmarin built beside it
    // stands in for it.
    EXPECT_EQ(args.takeFirst().toStdString(), ProgramPath());

    const std::string tmp = Dir() + "/tmp";
    std::filesystem::create_directory(tmp);
    const TProgramRun run(QString::fromStdString(tmp), QString::fromStdString(ConfigHome()), QStringLiteral("/"));
    auto program = run.Start(args);
    ASSERT_TRUE(run.WaitUntilUp(settings, *program)) << program->readAllStandardError().toStdString();
    EXPECT_EQ(TProgramRun::Terminate(*program), 0);
    EXPECT_TRUE(std::filesystem::exists(settings + "/Velmarin.ini"));
}

} // namespace

/*
 * Reads the command line with Qt's parser in two passes. HelpOrVersion runs before any application
 * object, under a short-lived core application, and answers only --help and --version.
 * ParseCommandLine reads the full arguments later and returns either an exit status or the
 * settings directory to use. Both passes build their options from TOptions and SetUp, so the help
 * text lists exactly what is accepted. EnterSettingsDir then makes that directory the working
 * directory, and SettingsDirProblem tests whether files can be created there.
 */
#include "ui/CommandLine.h"

#include "settings/working_directory.h"
#include "ui/Autostart.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VELMARIN_VERSION
#define VELMARIN_VERSION "unknown"
#endif

namespace {

// Converts to the locale's encoding and flushes at once, so the text is out even when the program
// ends straight after.
void Print(std::FILE* To, const QString& Text)
{
    std::fputs(Text.toLocal8Bit().constData(), To);
    std::fflush(To);
}

} // namespace

std::string UserSettingsDir()
{
    return ConfigHome() + "/velmarin";
}

namespace {

// The options, as the help text lists them.
struct TOptions {
    // Takes a value named dir; given twice, values() holds both, which ParseCommandLine refuses.
    QCommandLineOption SettingsDir{
        QStringLiteral("settings-dir"),
        QStringLiteral("Keep the settings in <dir> (created if missing) instead of the working directory."),
        QStringLiteral("dir")};
    // A flag without a value; ParseCommandLine refuses it together with --settings-dir.
    QCommandLineOption UserSettings{
        QStringLiteral("user-settings"),
        QStringLiteral("Keep the settings in $XDG_CONFIG_HOME/velmarin (~/.config/velmarin when unset), "
                       "created if missing; the menu and autostart entries start the program so.")};
    QCommandLineOption Help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help and end.")};
    QCommandLineOption Version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and end.")};
};

// Help and Version are added as ordinary options, so AnswerHelpOrVersion prints their answers
// itself.
void SetUp(QCommandLineParser& Parser, const TOptions& Options)
{
    Parser.setApplicationDescription(QStringLiteral(
        "A local SMTP relay that deletes the addresses in To, Cc and Bcc of the mail passing through it.\n"
        "The settings file Velmarin.ini lives in the directory the program starts in, unless an option\n"
        "below names another one. Its lines: SMTPHost (the server), SMTPPort (25), SMTPSecurity (none,\n"
        "starttls or tls), SMTPCAFile (further certificates to trust), ListenPort (25), HideEnabled (1:\n"
        "address masking on) and HideSender (1: the From field masked too)."));
    Parser.addOptions({Options.SettingsDir, Options.UserSettings, Options.Help, Options.Version});
}

// Prints the help or the version when either is asked for, whatever else
// the command line holds.
std::optional<int> AnswerHelpOrVersion(QCommandLineParser& Parser, const TOptions& Options)
{
    // Help wins when both are given; either way the status is 0.
    if (Parser.isSet(Options.Help)) {
        Print(stdout, Parser.helpText());
        return 0;
    }
    if (Parser.isSet(Options.Version)) {
        Print(stdout, QStringLiteral("velmarin %1\n").arg(QStringLiteral(VELMARIN_VERSION)));
        return 0;
    }
    return std::nullopt;
}

} // namespace

std::optional<int> HelpOrVersion(int Argc, char** Argv)
{
    // A core application only: it needs no display, and it is gone before
    // the window program's application object is made.
    QCoreApplication core(Argc, Argv);
    QCommandLineParser parser;
    const TOptions options;
    SetUp(parser, options);
    // Anything else wrong with the line is said once the program reads it
    // for real, after the window system has taken its own options.
    (void)parser.parse(QCoreApplication::arguments());
    // Nullopt when neither option is set, even where the parse failed, leaving that error to
    // ParseCommandLine.
    return AnswerHelpOrVersion(parser, options);
}

TCommandLine ParseCommandLine(const QStringList& Arguments)
{
    QCommandLineParser parser;
    const TOptions options;
    SetUp(parser, options);

    TCommandLine line;
    // A line the parser rejects (an unknown option, say) ends with status 2 and the parser's own
    // error text.
    if (!parser.parse(Arguments)) {
        Print(stderr, QStringLiteral("velmarin: %1\nTry 'velmarin --help'.\n").arg(parser.errorText()));
        line.ExitStatus = 2;
        return line;
    }
    // Checked before the further rules, so "velmarin --help extra" still prints the help and
    // returns 0.
    line.ExitStatus = AnswerHelpOrVersion(parser, options);
    if (line.ExitStatus)
        return line;
    const QCommandLineOption& settingsDir = options.SettingsDir;
    const QCommandLineOption& userSettings = options.UserSettings;
    // Refused with status 2: any positional argument, both options at once, --settings-dir given
    // twice (values() of size 2), or an empty directory name.
    if (!parser.positionalArguments().isEmpty() || (parser.isSet(settingsDir) && parser.isSet(userSettings)) ||
        parser.values(settingsDir).size() > 1 || (parser.isSet(settingsDir) && parser.value(settingsDir).isEmpty())) {
        Print(stderr, QStringLiteral("velmarin: give at most one settings directory, and nothing else\n"
                                     "Try 'velmarin --help'.\n"));
        line.ExitStatus = 2;
        return line;
    }
    // With neither option SettingsDir stays empty, and the working directory the program started
    // in keeps the settings.
    if (parser.isSet(settingsDir))
        line.SettingsDir = parser.value(settingsDir).toLocal8Bit().toStdString();
    else if (parser.isSet(userSettings))
        line.SettingsDir = UserSettingsDir();
    return line;
}

void EnterSettingsDir(const std::string& Directory)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // A relative Directory is resolved against the working directory before anything is created or
    // entered.
    const fs::path dir = fs::absolute(Directory, error);
    if (error)
        throw std::runtime_error("Cannot use the settings directory \"" + Directory + "\": " + error.message());
    if (!fs::is_directory(dir, error)) {
        // Only the directory of the settings themselves is private; its
        // parents are made as usual.
        if (dir.has_parent_path())
            fs::create_directories(dir.parent_path(), error);
        // Mode 0700, narrowed further by the umask; EEXIST counts as success, so a directory
        // created meanwhile by someone else is accepted.
        if (!error && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            error.assign(errno, std::generic_category());
        if (error)
            throw std::runtime_error("Cannot create the settings directory \"" + dir.string() +
                                     "\": " + error.message());
    }
    // Entered last, once the directory exists, so the settings file is read and written inside it.
    ChangeWorkingDirectory(dir.string());
}

std::string SettingsDirProblem()
{
    // Trying is the only sure test: permissions, a read-only file system
    // and the privileges of the user all have a say.
    int fd = ::open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    int error = fd >= 0 ? 0 : errno;
    if (fd >= 0)
        ::close(fd);
    // These errors mean the kernel or file system does not support O_TMPFILE, not that writing is
    // refused; access(W_OK) is then the test.
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
        error = ::access(".", W_OK) == 0 ? 0 : errno;
    if (error == 0)
        return {};
    // Should the current path be unreadable, the message shows an empty path rather than failing.
    std::error_code ignored;
    return "The settings directory \"" + std::filesystem::current_path(ignored).string() +
           "\" cannot be written (" + std::strerror(error) +
           "): the relay runs with the settings it has, but changes will not be kept. Start the program "
           "in a directory of your own, or with --settings-dir.";
}

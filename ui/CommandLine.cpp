#include "ui/CommandLine.h"

#include "settings/working_directory.h"
#include "ui/Autostart.h"

#include <QCommandLineParser>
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

TCommandLine ParseCommandLine(const QStringList& Arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A local SMTP relay that deletes the addresses in To, Cc and Bcc of the mail passing through it.\n"
        "The settings file Velmarin.ini lives in the directory the program starts in, unless an option\n"
        "below names another one."));
    const QCommandLineOption settingsDir(
        QStringLiteral("settings-dir"),
        QStringLiteral("Keep the settings in <dir> (created if missing) instead of the working directory."),
        QStringLiteral("dir"));
    const QCommandLineOption userSettings(
        QStringLiteral("user-settings"),
        QStringLiteral("Keep the settings in $XDG_CONFIG_HOME/velmarin (~/.config/velmarin when unset), "
                       "created if missing; the menu and autostart entries start the program so."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and end."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and end."));
    parser.addOptions({settingsDir, userSettings, help, version});

    TCommandLine line;
    if (!parser.parse(Arguments)) {
        Print(stderr, QStringLiteral("velmarin: %1\nTry 'velmarin --help'.\n").arg(parser.errorText()));
        line.ExitStatus = 2;
        return line;
    }
    if (parser.isSet(help)) {
        Print(stdout, parser.helpText());
        line.ExitStatus = 0;
        return line;
    }
    if (parser.isSet(version)) {
        Print(stdout, QStringLiteral("velmarin %1\n").arg(QStringLiteral(VELMARIN_VERSION)));
        line.ExitStatus = 0;
        return line;
    }
    if (!parser.positionalArguments().isEmpty() || (parser.isSet(settingsDir) && parser.isSet(userSettings)) ||
        parser.values(settingsDir).size() > 1 || (parser.isSet(settingsDir) && parser.value(settingsDir).isEmpty())) {
        Print(stderr, QStringLiteral("velmarin: give at most one settings directory, and nothing else\n"
                                     "Try 'velmarin --help'.\n"));
        line.ExitStatus = 2;
        return line;
    }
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
    const fs::path dir = fs::absolute(Directory, error);
    if (error)
        throw std::runtime_error("Cannot use the settings directory \"" + Directory + "\": " + error.message());
    if (!fs::is_directory(dir, error)) {
        // Only the directory of the settings themselves is private; its
        // parents are made as usual.
        if (dir.has_parent_path())
            fs::create_directories(dir.parent_path(), error);
        if (!error && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            error.assign(errno, std::generic_category());
        if (error)
            throw std::runtime_error("Cannot create the settings directory \"" + dir.string() +
                                     "\": " + error.message());
    }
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
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
        error = ::access(".", W_OK) == 0 ? 0 : errno;
    if (error == 0)
        return {};
    std::error_code ignored;
    return "The settings directory \"" + std::filesystem::current_path(ignored).string() +
           "\" cannot be written (" + std::strerror(error) +
           "): the relay runs with the settings it has, but changes will not be kept. Start the program "
           "in a directory of your own, or with --settings-dir.";
}

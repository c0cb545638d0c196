/*
 * Creates, detects and removes the entry that starts the program at login; every function finds
 * that entry through ConfigHome and AutostartPath. EnableAutostart builds the text with
 * AutostartEntry, which quotes the program path and the settings folder through ExecArgument, then
 * creates the folder and writes the file through QSaveFile. DisableAutostart deletes the entry,
 * and AutostartEnabled only checks whether it exists. Failures are thrown as runtime_error, with
 * the path and the reason in the message.
 */
#include "ui/Autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

bool NeedsNoQuoting(char C)
{
    // Letters, digits and these punctuation marks go onto the Exec line bare; any other byte,
    // space and non-ASCII included, puts the whole argument in quotes.
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
           std::strchr("/._-+=:,@", C) != nullptr;
}

std::runtime_error FileError(const std::string& What, const std::string& Path, const std::string& Reason)
{
    return std::runtime_error("Cannot " + What + " \"" + Path + "\": " + Reason);
}

} // namespace

std::string ConfigHome()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative value falls back to
    // .config in the home folder.
    if (xdg && xdg[0] == '/')
        return xdg;
    return QDir::homePath().toStdString() + "/.config";
}

std::string AutostartPath()
{
    return ConfigHome() + "/autostart/velmarin.desktop";
}

bool AutostartEnabled()
{
    std::error_code ignored;
    // Any error while checking, such as a folder that cannot be searched, reads as not enabled
    // instead of throwing.
    return std::filesystem::exists(AutostartPath(), ignored);
}

std::string ExecArgument(const std::string& Argument)
{
    // An empty argument becomes an empty quoted string, so it still counts as one argument on the
    // Exec line.
    if (Argument.empty())
        return "\"\"";
    bool plain = true;
    for (char c : Argument) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw std::runtime_error("Cannot start at login from \"" + Argument +
                                     "\": the name holds a control character");
        plain = plain && NeedsNoQuoting(c);
    }
    if (plain)
        return Argument;
    // Inside quotes, these four take a backslash; the line's own escape
    // rule then doubles every backslash. A "%" is a field code unless
    // doubled.
    std::string quoted = "\"";
    // For a$b the loop yields "a\\$b" with the quotes around it, and a single backslash becomes
    // four; a path with a space, such as /opt/my app, only gains the surrounding quotes.
    for (char c : Argument) {
        if (c == '"' || c == '`' || c == '$')
            quoted += "\\\\";
        if (c == '\\')
            quoted += "\\\\\\";
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    return quoted + '"';
}

std::string AutostartEntry(const std::string& Program, const std::string& SettingsDir)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmarin\n"
           "GenericName=E-mail address filter\n"
           "Comment=Local SMTP relay that deletes recipient addresses from To, Cc and Bcc headers\n"
           "Exec=" +
           ExecArgument(Program) + " --settings-dir " + ExecArgument(SettingsDir) +
           "\n"
           "Icon=velmarin\n"
           "Terminal=false\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void EnableAutostart(const std::string& Program, const std::string& SettingsDir)
{
    const std::string path = AutostartPath();
    const std::string text = AutostartEntry(Program, SettingsDir);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    if (error)
        throw FileError("create the folder of", path, error.message());
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly))
        throw FileError("write", path, file.errorString().toStdString());
    file.write(text.data(), static_cast<qint64>(text.size()));
    if (!file.commit())
        throw FileError("write", path, file.errorString().toStdString());
}

void DisableAutostart()
{
    const std::string path = AutostartPath();
    std::error_code error;
    // With an error code, remove reports no error for a file that is already missing, so disabling
    // twice succeeds and only real failures throw.
    std::filesystem::remove(path, error);
    if (error)
        throw FileError("remove", path, error.message());
}

std::string ProgramPath()
{
    return QCoreApplication::applicationFilePath().toStdString();
}

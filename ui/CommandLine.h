#pragma once

// The program's command line. By default the settings file lives in the
// directory the program starts in; an option names another one, and the
// desktop's menu and autostart entries use the per-user one:
//   velmarin --settings-dir DIR   the settings in DIR (created if missing)
//   velmarin --user-settings      the settings in $XDG_CONFIG_HOME/velmarin
//                                 (~/.config/velmarin), created if missing
// A desktop entry cannot expand a variable in its Exec line, which is why
// the per-user directory has an option of its own.

#include <optional>
#include <string>

#include <QStringList>

struct TCommandLine {
    // The directory to keep the settings in; none: the working directory.
    std::optional<std::string> SettingsDir;
    // Set when the program is to end at once with this status (after
    // --help, --version, or a command line it cannot use, each with its
    // text already printed).
    std::optional<int> ExitStatus;
};

// Before any application object exists: prints the help or the version
// when the command line asks for either and returns the exit status, so
// that both work without a display; nullopt otherwise.
std::optional<int> HelpOrVersion(int Argc, char** Argv);

// Reads the arguments (the program's name first).
TCommandLine ParseCommandLine(const QStringList& Arguments);

// The per-user settings directory: ConfigHome() + "/velmarin".
std::string UserSettingsDir();

// Makes Directory (created with its parents where missing, private to the
// user) the working directory. Throws an error naming the directory and the
// reason when it cannot be created or entered.
void EnterSettingsDir(const std::string& Directory);

// Empty when files can be created in the working directory; otherwise the
// error to show: the settings will not be kept.
std::string SettingsDirProblem();

#pragma once

// Starting the program at login, the XDG Autostart way: a desktop entry in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset) whose Exec
// line starts this program in its settings directory.

#include <string>

// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
std::string ConfigHome();

// Where the entry lives: ConfigHome() + "/autostart/velmarin.desktop".
std::string AutostartPath();

// The entry is there.
bool AutostartEnabled();

// Writes the entry (replacing one that is there) so that the desktop starts
// Program with "--settings-dir SettingsDir" at login. Throws an error naming
// the file and the reason when it cannot be written.
void EnableAutostart(const std::string& Program, const std::string& SettingsDir);

// Removes the entry; no entry is no error. Throws when it cannot be removed.
void DisableAutostart();

// The entry's text for Program and SettingsDir.
std::string AutostartEntry(const std::string& Program, const std::string& SettingsDir);

// One argument of an Exec line: as it is where it needs no quoting, else
// in double quotes with the characters the desktop entry format reserves
// escaped. Throws for text that an Exec line cannot hold (control
// characters).
std::string ExecArgument(const std::string& Argument);

// The absolute path of the running program.
std::string ProgramPath();

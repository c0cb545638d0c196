#pragma once

#include <stdexcept>
#include <string>

#include "platform/stringlist.h"
#include "relay/live_settings.h"

// The settings file's name; it lives in the directory that was the working
// directory when the program started.
inline constexpr const char* SettingsFileName = "Velmarin.ini";

// The settings file could not be taken as it is: a file that is there but
// cannot be read, or values that do not read. The text says what, naming
// the file and the value, and what the program does instead; one line per
// problem. The work that could be done has been done when it is thrown.
class ESettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sets the line Name=Value: replaces the first line named Name (matched
// ignoring ASCII case, the name then written as given here), or appends the
// line when no line has that name.
void SetSetting(TStringList& FSettings, const std::string& Name, const std::string& Value);

// The value of the first line named Name. When there is none, the line
// Name=Default is appended first, so the next save writes it out.
std::string GetSetting(TStringList& FSettings, const std::string& Name, const std::string& Default);

// Copies the live settings into the list, in the order of a new file:
// "SMTPHost", "HideEnabled" and "HideSender" as "1" or "0", "SMTPPort",
// "SMTPSecurity" as "none", "starttls" or "tls", "SMTPCAFile", "ListenPort".
// A line whose value does not read (a switch "yes", a port "smtp") is kept
// as the user wrote it while the live value is the default that applying
// put in its place; once the live value differs, the line is replaced. An
// "SMTPSecurity" line is written only for a live security that is a mode
// (none, starttls, tls): while it is TSmtpSecurity::Invalid (or any other
// number) the line stays as the user wrote it.
void StoreSettings(TStringList& FSettings, const TLiveSettings& Live);

// Writes the list to the settings file in FStartDir. The working directory
// is switched to FStartDir for the write and is back as it was afterwards,
// whether the write succeeded or not.
//
// The file may have been edited by hand since the program read or wrote it
// last. So a file this program has read or written before is read again
// first, and what is written is that file with the program's own lines
// merged in (MergedSettings): every other line of the file, in its order,
// and each of the program's lines from the list where the program changed
// its value since, or where the file has none; a value the user changed by
// hand and the program did not stays as the user wrote it. The list then
// holds what was written. A file that has gone meanwhile holds no edits:
// the list is written whole, as it is. A file that is there but cannot be
// read again is left as it is, and the save refused.
//
// A file without its owner's write permission (chmod a-w) is the user's
// word that it must not change: the save is refused, naming the file, and
// the file keeps its bytes and mode.
//
// Throws an error naming the file (or the directory) and the reason; the
// list is untouched then. A list whose file could not be read at start-up
// is never saved: the error says so (see LoadSettings).
void SaveSettings(TStringList& FSettings, const std::string& FStartDir);

// StoreSettings, then SaveSettings.
void SaveAllSettings(TStringList& FSettings, const TLiveSettings& Live, const std::string& FStartDir);

// Replaces the list with the settings file in the current working
// directory, every byte of every line as it is. A missing file is a first
// start: the list is left empty and the first save creates the file. Any
// other failure (no permission, a directory, a symbolic link to nothing, a
// read error) leaves the list empty, blocks every save of the list for the
// rest of the run, so the file is never replaced by settings that were not
// read from it, and throws ESettingsError naming the file and the reason.
// The caller shows the error and may go on with the defaults. What was read
// (or that there was no file) is remembered for merging at the next save.
void LoadSettings(TStringList& FSettings);

// Appends each missing setting with its default, in this order: "SMTPHost"
// empty, "HideEnabled" "1", "HideSender" "0", "SMTPPort" "25",
// "SMTPSecurity" "none", "SMTPCAFile" empty, "ListenPort" "25".
void DefaultSettings(TStringList& FSettings);

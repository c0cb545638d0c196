#pragma once

#include <string>

#include "platform/stringlist.h"
#include "relay/live_settings.h"

// The settings file's name; it lives in the directory that was the working
// directory when the program started.
inline constexpr const char* SettingsFileName = "Velmarin.ini";

// Sets the line Name=Value: replaces the first line named Name (matched
// ignoring ASCII case, the name then written as given here), or appends the
// line when no line has that name.
void SetSetting(TStringList& FSettings, const std::string& Name, const std::string& Value);

// The value of the first line named Name. When there is none, the line
// Name=Default is appended first, so the next save writes it out.
std::string GetSetting(TStringList& FSettings, const std::string& Name, const std::string& Default);

// Copies the live settings into the list: "SMTPHost", then "HideEnabled"
// and "HideSender" as "1" or "0".
void StoreSettings(TStringList& FSettings, const TLiveSettings& Live);

// Writes the list to the settings file in FStartDir. The working directory
// is switched to FStartDir for the write and is back as it was afterwards,
// whether the write succeeded or not. Throws an error naming the file (or
// the directory) and the reason; the list is untouched either way.
void SaveSettings(const TStringList& FSettings, const std::string& FStartDir);

// StoreSettings, then SaveSettings.
void SaveAllSettings(TStringList& FSettings, const TLiveSettings& Live, const std::string& FStartDir);

// Replaces the list with the settings file in the current working
// directory. A file that is missing or cannot be read is no error: the list
// is then left empty.
void LoadSettings(TStringList& FSettings);

// Appends each missing setting with its default: "SMTPHost" empty,
// "HideEnabled" "1", "HideSender" "0", in this order.
void DefaultSettings(TStringList& FSettings);

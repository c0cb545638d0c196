#pragma once

#include <string>
#include <vector>

#include "platform/stringlist.h"

// Bringing the program's own lines into a settings file that was edited by
// hand while the program ran, so that neither side's changes are lost.

// A settings file as the program last read or wrote it: its lines, and the
// values the program held then for each of its settings (in the order of
// SettingDefaults; a setting without a line counts as its default).
struct TSettingsSnapshot {
    std::vector<std::string> FileLines;
    std::vector<std::string> ProgramValues;
};

// The snapshot of a file that held FileLines while the program's list was
// Program.
TSettingsSnapshot SnapshotOf(const TStringList& FileLines, const TStringList& Program);

// The file's lines Now with the program's own lines of Ours merged in.
// Every line of Now stays, in its order, except that for each of the
// program's settings (SettingDefaults) the line of Ours replaces the first
// line of that name in Now when
// - the program changed the setting since Then: its value in Ours means
//   something other than both what the program held then and what the
//   file held then (a value the program merely kept from the file, or
//   took over from it, is no change of its own); or
// - both mean the same, so only the form changes (the name's case, "1"
//   for "2");
// and is appended when Now has no such line (one the user deleted comes
// back with the value in force). Otherwise the file's line stays: a value
// the user changed by hand, and the program did not, is kept.
TStringList MergedSettings(const TStringList& Ours, const TSettingsSnapshot& Then, const TStringList& Now);

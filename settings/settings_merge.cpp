/*
 * Merges settings lines three ways. A snapshot keeps the file's lines and the program's values
 * from the last read or write. MergedSettings weighs the program's list now against both of those
 * and against the file now, setting by setting in SettingDefaults order. Values are compared
 * through SameValue, so forms that read alike count as unchanged.
 */
#include "settings/settings_merge.h"

#include "settings/setting_values.h"

namespace {

// The value of the first line named Name; its default when there is none.
std::string ValueOf(const TStringList& List, const char* Name)
{
    const int Index = List.IndexOfName(Name);
    return Index < 0 ? DefaultOf(Name) : List.ValueFromIndex(Index);
}

std::vector<std::string> ProgramValuesOf(const TStringList& List)
{
    std::vector<std::string> Values;
    for (const TSettingDefault& Setting : SettingDefaults)
        Values.push_back(ValueOf(List, Setting.Name));
    return Values;
}

TStringList ListOf(const std::vector<std::string>& Lines)
{
    TStringList List;
    for (const std::string& Line : Lines)
        List.Add(Line);
    return List;
}

} // namespace

TSettingsSnapshot SnapshotOf(const TStringList& FileLines, const TStringList& Program)
{
    TSettingsSnapshot Snapshot;
    for (int I = 0; I < FileLines.Count(); ++I)
        Snapshot.FileLines.push_back(FileLines[I]);
    Snapshot.ProgramValues = ProgramValuesOf(Program);
    return Snapshot;
}

TStringList MergedSettings(const TStringList& Ours, const TSettingsSnapshot& Then, const TStringList& Now)
{
    const TStringList FileThen = ListOf(Then.FileLines);
    TStringList Merged = Now;
    std::size_t Setting = 0;
    for (const TSettingDefault& Own : SettingDefaults) {
        // ProgramValues runs in step with SettingDefaults, so Setting advances before any
        // continue; at throws if a snapshot holds fewer values.
        const std::string& ProgramThen = Then.ProgramValues.at(Setting++);
        const int OursIndex = Ours.IndexOfName(Own.Name);
        if (OursIndex < 0)
            continue;
        const std::string Value = Ours.ValueFromIndex(OursIndex);
        const int NowIndex = Merged.IndexOfName(Own.Name);
        if (NowIndex < 0) {
            Merged.Add(Ours[OursIndex]);
            continue;
        }
        // Example: for HideEnabled with Ours "0", the program then "1" and the file then "1", both
        // comparisons differ. The program's line then replaces the file's, whatever the file holds
        // now.
        const bool ChangedByProgram =
            !SameValue(Own.Name, Value, ProgramThen) && !SameValue(Own.Name, Value, ValueOf(FileThen, Own.Name));
        if (ChangedByProgram || SameValue(Own.Name, Value, Merged.ValueFromIndex(NowIndex)))
            Merged[NowIndex] = Ours[OursIndex];
    }
    return Merged;
}

#include "settings/settings_store.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "settings/setting_values.h"
#include "settings/settings_merge.h"
#include "settings/working_directory.h"

namespace {

// Stores Text as the value of Name, unless the line there holds a value
// that does not read and Text is just the default used in its place: the
// user's text is theirs to change, and "yes" must not become "0" or "1"
// behind their back.
void StoreSetting(TStringList& FSettings, const char* Name, const std::string& Text)
{
    int Index = FSettings.IndexOfName(Name);
    if (Index >= 0 && !IsReadableValue(Name, FSettings.ValueFromIndex(Index)) && Text == DefaultOf(Name))
        return;
    SetSetting(FSettings, Name, Text);
}

bool NameExists(const char* Path)
{
    struct stat Status;
    return ::lstat(Path, &Status) == 0;
}

// Why a settings file that is there could not be read, in words.
std::string LoadFailureText(const EStringListFileError& Error, const TStringList& FSettings)
{
    if (Error.Errno() != ENOENT)
        return Error.what();
    std::error_code Ignored;
    return "Cannot open \"" + FSettings.FileName() + "\": it is a symbolic link to \""
           + std::filesystem::read_symlink(SettingsFileName, Ignored).string() + "\", which does not exist";
}

std::string AbsolutePath(const std::string& Path)
{
    std::error_code Ignored;
    const std::filesystem::path Absolute = std::filesystem::absolute(Path, Ignored);
    return Absolute.empty() ? Path : Absolute.string();
}

// What the program last read from or wrote to each settings file, by its
// absolute path: the program has one settings list, and it is the file
// that is edited behind its back.
std::map<std::string, TSettingsSnapshot>& Snapshots()
{
    static std::map<std::string, TSettingsSnapshot> Known;
    return Known;
}

void RememberSnapshot(const std::string& Path, TSettingsSnapshot Snapshot)
{
    Snapshots()[Path] = std::move(Snapshot);
}

void ForgetSnapshot(const std::string& Path)
{
    Snapshots().erase(Path);
}

// Null for a file this program has neither read nor written: a list that
// did not come from it is saved as it is.
const TSettingsSnapshot* SnapshotFor(const std::string& Path)
{
    auto Found = Snapshots().find(Path);
    return Found == Snapshots().end() ? nullptr : &Found->second;
}

// The file's lines now; none when it has gone. A file that is there but
// cannot be read now could hold edits of the user's that a save would
// destroy, so the save is refused.
std::optional<TStringList> FileAsItIsNow(const std::string& Path)
{
    TStringList Now;
    try {
        Now.LoadFromFile(SettingsFileName);
    } catch (const EStringListFileError& Error) {
        if (Error.Errno() == ENOENT)
            return std::nullopt;
        throw EStringListFileError("Settings not saved: \"" + Path
                                       + "\" has changed since the program read it and cannot be read now, so "
                                         "the changes in it could not be kept; it is left as it is. ("
                                       + Error.what() + ")",
                                   Error.Errno());
    }
    return Now;
}

// A settings file without its owner's write permission was made read-only
// on purpose, and saving would replace it all the same (the new file takes
// the old one's mode). A symbolic link counts by the file it leads to.
void RefuseReadOnlyFile(const std::string& Path)
{
    struct stat Status;
    if (::stat(SettingsFileName, &Status) != 0 || !S_ISREG(Status.st_mode) || (Status.st_mode & S_IWUSR) != 0)
        return;
    char Mode[8];
    std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(Status.st_mode & 07777));
    throw EStringListFileError("Settings not saved: \"" + Path + "\" is read-only (mode " + Mode
                               + ", no write permission for its owner); it is left as it is. Give it its owner's "
                                 "write permission (chmod u+w) for the program to save its settings there.");
}

void CopyLines(const TStringList& From, TStringList& To)
{
    To.Clear();
    for (int I = 0; I < From.Count(); ++I)
        To.Add(From[I]);
}

} // namespace

void SetSetting(TStringList& FSettings, const std::string& Name, const std::string& Value)
{
    std::string Line = Name + "=" + Value;
    int Index = FSettings.IndexOfName(Name);
    if (Index >= 0)
        FSettings[Index] = std::move(Line);
    else
        FSettings.Add(std::move(Line));
}

std::string GetSetting(TStringList& FSettings, const std::string& Name, const std::string& Default)
{
    if (FSettings.IndexOfName(Name) < 0)
        SetSetting(FSettings, Name, Default);
    return FSettings.ValueFromIndex(FSettings.IndexOfName(Name));
}

void StoreSettings(TStringList& FSettings, const TLiveSettings& Live)
{
    StoreSetting(FSettings, SMTPHostName, Live.FSMTPHost);
    StoreSetting(FSettings, HideEnabledName, SwitchText(Live.FHideEnabled));
    StoreSetting(FSettings, HideSenderName, SwitchText(Live.FHideSender));
    StoreSetting(FSettings, SMTPPortName, std::to_string(Live.FSMTPPort));
    // Invalid stands for the user's line that did not read, which stays as
    // it is; any real mode was chosen, "none" included, and is written.
    if (IsSecurityMode(Live.FSMTPSecurity))
        SetSetting(FSettings, SMTPSecurityName, SecurityText(Live.FSMTPSecurity));
    StoreSetting(FSettings, SMTPCAFileName, Live.FSMTPCAFile);
    StoreSetting(FSettings, ListenPortName, std::to_string(Live.FListenPort));
}

void SaveSettings(TStringList& FSettings, const std::string& FStartDir)
{
    // A blocked list says why before anything else is looked at.
    if (!FSettings.SaveBlock().empty())
        throw EStringListFileError(FSettings.SaveBlock());
    TWorkingDirectoryKeeper Previous;
    ChangeWorkingDirectory(FStartDir);
    const std::string Path = AbsolutePath(SettingsFileName);
    RefuseReadOnlyFile(Path);
    TStringList ToWrite = FSettings;
    // Read again even when it looks the same: a value of the user's that
    // was kept last time is in the file, not in the live settings. A file
    // that has gone holds no edits; the list is written whole.
    if (const TSettingsSnapshot* Then = SnapshotFor(Path))
        if (const std::optional<TStringList> Now = FileAsItIsNow(Path))
            CopyLines(MergedSettings(FSettings, *Then, *Now), ToWrite);
    ToWrite.SaveToFile(SettingsFileName);
    RememberSnapshot(Path, SnapshotOf(ToWrite, FSettings));
    CopyLines(ToWrite, FSettings);
    Previous.Restore();
}

void SaveAllSettings(TStringList& FSettings, const TLiveSettings& Live, const std::string& FStartDir)
{
    StoreSettings(FSettings, Live);
    SaveSettings(FSettings, FStartDir);
}

void LoadSettings(TStringList& FSettings)
{
    FSettings.Clear();
    FSettings.BlockSave("");
    try {
        FSettings.LoadFromFile(SettingsFileName);
        RememberSnapshot(FSettings.FileName(), SnapshotOf(FSettings, FSettings));
        return;
    } catch (const EStringListFileError& Error) {
        if (Error.Errno() == ENOENT && !NameExists(SettingsFileName)) {
            // First start: a file that appears before the save was written by hand.
            RememberSnapshot(FSettings.FileName(), SnapshotOf(FSettings, FSettings));
            return;
        }
        ForgetSnapshot(FSettings.FileName());
        FSettings.Clear();
        const std::string Why = LoadFailureText(Error, FSettings);
        FSettings.BlockSave("Settings not saved: \"" + FSettings.FileName()
                            + "\" could not be read when the program started, and saving would replace it with "
                              "settings that were never read from it. It is left as it is. ("
                            + Why + ")");
        throw ESettingsError(Why + ". The settings in it are not used, and the program does not overwrite "
                                   "the file while it runs.");
    }
}

void DefaultSettings(TStringList& FSettings)
{
    for (const TSettingDefault& Setting : SettingDefaults)
        GetSetting(FSettings, Setting.Name, Setting.Default);
}

#include "settings/settings_store.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "settings/setting_values.h"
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
    StoreSetting(FSettings, SMTPSecurityName, SecurityText(Live.FSMTPSecurity));
    StoreSetting(FSettings, SMTPCAFileName, Live.FSMTPCAFile);
    StoreSetting(FSettings, ListenPortName, std::to_string(Live.FListenPort));
}

void SaveSettings(const TStringList& FSettings, const std::string& FStartDir)
{
    TWorkingDirectoryKeeper Previous;
    ChangeWorkingDirectory(FStartDir);
    FSettings.SaveToFile(SettingsFileName);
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
        return;
    } catch (const EStringListFileError& Error) {
        if (Error.Errno() == ENOENT && !NameExists(SettingsFileName))
            return; // first start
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

#include "settings/settings_store.h"

#include <exception>
#include <utility>

#include "settings/working_directory.h"

namespace {

const char* AsFlag(bool On)
{
    return On ? "1" : "0";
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
    SetSetting(FSettings, "SMTPHost", Live.FSMTPHost);
    SetSetting(FSettings, "HideEnabled", AsFlag(Live.FHideEnabled));
    SetSetting(FSettings, "HideSender", AsFlag(Live.FHideSender));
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
    try {
        FSettings.LoadFromFile(SettingsFileName);
    } catch (const std::exception&) {
        // First start, or a file we may not read: the defaults apply and the
        // first save creates the file.
    }
}

void DefaultSettings(TStringList& FSettings)
{
    GetSetting(FSettings, "SMTPHost", "");
    GetSetting(FSettings, "HideEnabled", "1");
    GetSetting(FSettings, "HideSender", "0");
}

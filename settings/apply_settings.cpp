#include "settings/apply_settings.h"

namespace {

bool FlagSetting(TStringList& FSettings, const std::string& Name)
{
    return StrToInt(GetSetting(FSettings, Name, "")) != 0;
}

} // namespace

void ApplySettings(TStringList& FSettings, TLiveSettings& Live, TApplyTarget& Target)
{
    Live.FSMTPHost = GetSetting(FSettings, "SMTPHost", "");
    Live.FHideEnabled = FlagSetting(FSettings, "HideEnabled");
    Live.FHideSender = FlagSetting(FSettings, "HideSender");
    if (!Live.FSMTPHost.empty())
        Target.ActivateListener();
    Target.SetFileEnabledItem(Target.ListenerActive(), Live.FHideEnabled);
    Target.SetFileHideSenderItem(Live.FHideEnabled, Live.FHideSender);
}

#include "settings/apply_settings.h"

#include <optional>
#include <string>
#include <vector>

#include "settings/setting_values.h"

namespace {

// The values read so far and what went wrong with the others.
class TSettingsReader {
public:
    explicit TSettingsReader(TStringList& List) : FSettings(List) {}

    std::string Text(const char* Name) { return GetSetting(FSettings, Name, DefaultOf(Name)); }

    // The value of Name read by Read, or its default when it does not read;
    // Expected says in words what would have read.
    template <class T, class Reader>
    T Value(const char* Name, Reader Read, const std::string& Expected)
    {
        const std::string Written = Text(Name);
        if (std::optional<T> Parsed = Read(Written))
            return *Parsed;
        Problem(Name + std::string(" value \"") + Written + "\" is not " + Expected + "; the default "
                + DefaultOf(Name) + " is used until it is corrected");
        return *Read(DefaultOf(Name));
    }

    void Problem(const std::string& Text)
    {
        const std::string& File = FSettings.FileName();
        FProblems.push_back("In \"" + (File.empty() ? std::string(SettingsFileName) : File) + "\": " + Text + ".");
    }

    // Throws ESettingsError with every problem, one per line.
    void ThrowProblems() const
    {
        if (FProblems.empty())
            return;
        std::string Text;
        for (const std::string& Line : FProblems)
            Text += (Text.empty() ? "" : "\n") + Line;
        throw ESettingsError(Text);
    }

private:
    TStringList& FSettings;
    std::vector<std::string> FProblems;
};

const std::string SwitchWords = "a whole number (0 for off)";
const std::string PortWords = "a port number from 1 to 65535";
const std::string SecurityWords = "one of none, starttls, tls";

// A changed port reopens the listener there; an unchanged one leaves the
// listener alone, whatever port it was given by other means. The live
// field takes the new port even when the listener cannot move, so that the
// next save keeps what the user asked for.
bool MoveListenerIfChanged(TSettingsReader& Settings, TLiveSettings& Live, int ListenPort, TApplyTarget& Target)
{
    if (ListenPort == Live.FListenPort)
        return false;
    const int Previous = Live.FListenPort;
    Live.FListenPort = ListenPort;
    if (Target.MoveListener(ListenPort))
        return true;
    Settings.Problem(std::string(ListenPortName) + " " + std::to_string(ListenPort)
                     + " cannot take effect while the program runs; the listener stays on port "
                     + std::to_string(Previous));
    return false;
}

} // namespace

void ApplySettings(TStringList& FSettings, TLiveSettings& Live, TApplyTarget& Target)
{
    TSettingsReader Settings(FSettings);
    Live.FSMTPHost = Settings.Text(SMTPHostName);
    Live.FHideEnabled = Settings.Value<bool>(HideEnabledName, ReadSwitch, SwitchWords);
    Live.FHideSender = Settings.Value<bool>(HideSenderName, ReadSwitch, SwitchWords);
    Live.FSMTPPort = Settings.Value<int>(SMTPPortName, ReadPort, PortWords);
    Live.FSMTPSecurity = Settings.Value<TSmtpSecurity>(SMTPSecurityName, ReadSecurity, SecurityWords);
    Live.FSMTPCAFile = Settings.Text(SMTPCAFileName);
    const int ListenPort = Settings.Value<int>(ListenPortName, ReadPort, PortWords);

    const bool WasActive = Target.ListenerActive();
    const bool Moved = MoveListenerIfChanged(Settings, Live, ListenPort, Target);
    if (!Live.FSMTPHost.empty() || (Moved && WasActive))
        Target.ActivateListener();
    Target.SetFileEnabledItem(Target.ListenerActive(), Live.FHideEnabled);
    Target.SetFileHideSenderItem(Live.FHideEnabled, Live.FHideSender);
    Settings.ThrowProblems();
}

#include "settings/apply_settings.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/setting_values.h"

namespace {

const std::string SwitchWords = "a whole number (0 for off)";
const std::string PortWords = "a port number from 1 to 65535";
const std::string SecurityWords = "one of none, starttls, tls";
const std::string NotRelayed = "; nothing is relayed until it is corrected";

// A problem as the user is shown it: naming the file.
std::string ProblemLine(const TStringList& FSettings, const std::string& Text)
{
    const std::string& File = FSettings.FileName();
    return "In \"" + (File.empty() ? std::string(SettingsFileName) : File) + "\": " + Text + ".";
}

// Why the trust file at Path cannot be used; empty when it can be read.
// Only a plain file can hold the certificates, and opening it is the one
// sure test of reading it (root reads past the permission bits).
std::string TrustFileProblem(const std::string& Path)
{
    const int File = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (File < 0)
        return std::system_category().message(errno);
    struct stat Status;
    const bool Plain = ::fstat(File, &Status) == 0 && S_ISREG(Status.st_mode);
    ::close(File);
    return Plain ? std::string() : "it is not a plain file";
}

// Why the security lines leave the relay without a security it can use,
// without the file's name; empty when they do not. A missing line counts
// as its default.
std::string SecurityProblemOf(const TStringList& FSettings)
{
    const int SecurityIndex = FSettings.IndexOfName(SMTPSecurityName);
    const std::string Written =
        SecurityIndex < 0 ? DefaultOf(SMTPSecurityName) : FSettings.ValueFromIndex(SecurityIndex);
    const std::optional<TSmtpSecurity> Security = ReadSecurity(Written);
    if (!Security)
        return std::string(SMTPSecurityName) + " value \"" + Written + "\" is not " + SecurityWords + NotRelayed;
    // Plain text uses no trust file, so a wrong one there stops nothing.
    const int CAFileIndex = FSettings.IndexOfName(SMTPCAFileName);
    if (*Security == TSmtpSecurity::None || CAFileIndex < 0)
        return {};
    const std::string CAFile = FSettings.ValueFromIndex(CAFileIndex);
    if (CAFile.empty())
        return {};
    const std::string Why = TrustFileProblem(CAFile);
    if (Why.empty())
        return {};
    return std::string(SMTPCAFileName) + " \"" + CAFile + "\" cannot be read (" + Why + ")" + NotRelayed;
}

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

    // The security in force: Invalid, and a problem, when the line does not
    // read or its trust file cannot be used. Never the default in place of
    // an unreadable word: "none" would send the client's password in the
    // clear.
    TSmtpSecurity Security()
    {
        // Missing lines are appended with their defaults first, as for the
        // others.
        Text(SMTPSecurityName);
        Text(SMTPCAFileName);
        const std::string Why = SecurityProblemOf(FSettings);
        if (Why.empty())
            return *ReadSecurity(FSettings.ValueFromIndex(FSettings.IndexOfName(SMTPSecurityName)));
        Problem(Why);
        return TSmtpSecurity::Invalid;
    }

    void Problem(const std::string& Text) { FProblems.push_back(ProblemLine(FSettings, Text)); }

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
    Live.FSMTPSecurity = Settings.Security();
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

std::string SecuritySettingProblem(const TStringList& FSettings)
{
    const std::string Why = SecurityProblemOf(FSettings);
    return Why.empty() ? Why : ProblemLine(FSettings, Why);
}

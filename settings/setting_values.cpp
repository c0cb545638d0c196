/*
 * Reads and writes the texts of single settings. Switches and ports go through StrToInt, whose
 * EConvertError becomes an empty optional. The security mode is matched as a word against
 * SecurityText's own spellings, so reading and writing share one set of words. IsReadableValue and
 * SameValue pick a reader by the setting's name; other names accept any text and compare only by
 * exact text.
 */
#include "settings/setting_values.h"

#include <cstring>
#include <string_view>

#include "settings/convert.h"

namespace {

// Only A is lowered, so B must already be lower case, as SecurityText's words are: "StartTLS"
// matches "starttls", but the reverse does not.
bool SameWordAscii(std::string_view A, std::string_view B)
{
    if (A.size() != B.size())
        return false;
    for (std::size_t I = 0; I < A.size(); ++I) {
        char C = A[I];
        if (C >= 'A' && C <= 'Z')
            C = static_cast<char>(C - 'A' + 'a');
        if (C != B[I])
            return false;
    }
    return true;
}

std::optional<int> ReadInteger(const std::string& Value)
{
    try {
        return StrToInt(Value);
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

bool Is(const char* Name, const char* Known)
{
    return std::strcmp(Name, Known) == 0;
}

template <class Reader>
bool BothReadAlike(Reader Read, const std::string& A, const std::string& B)
{
    auto ValueA = Read(A);
    auto ValueB = Read(B);
    // A text that does not read never equals another, even one that also fails: for a switch,
    // "yes" and "on" are not alike. Only equal texts are, and SameValue catches those first.
    return ValueA && ValueB && *ValueA == *ValueB;
}

} // namespace

std::string DefaultOf(const char* Name)
{
    for (const TSettingDefault& Setting : SettingDefaults)
        if (Is(Name, Setting.Name))
            return Setting.Default;
    return {};
}

std::optional<bool> ReadSwitch(const std::string& Value)
{
    std::optional<int> Number = ReadInteger(Value);
    if (!Number)
        return std::nullopt;
    // Any nonzero value reads as on, so "2" and "-1" are on and " 0 " is off.
    return *Number != 0;
}

std::optional<int> ReadPort(const std::string& Value)
{
    std::optional<int> Number = ReadInteger(Value);
    // Integers out of range are refused like words: "0" and "65536" give no port.
    if (!Number || *Number < LowestPort || *Number > HighestPort)
        return std::nullopt;
    return Number;
}

std::optional<TSmtpSecurity> ReadSecurity(const std::string& Value)
{
    std::string_view Word = TrimBlanks(Value);
    for (TSmtpSecurity Security : {TSmtpSecurity::None, TSmtpSecurity::StartTls, TSmtpSecurity::Tls})
        if (SameWordAscii(Word, SecurityText(Security)))
            return Security;
    return std::nullopt;
}

const char* SwitchText(bool On)
{
    return On ? "1" : "0";
}

const char* SecurityText(TSmtpSecurity Security)
{
    switch (Security) {
    case TSmtpSecurity::StartTls:
        return "starttls";
    case TSmtpSecurity::Tls:
        return "tls";
    case TSmtpSecurity::None:
        return "none";
    case TSmtpSecurity::Invalid:
        break;
    }
    // Invalid, or a number that is no mode at all (a cast from a list's
    // index): never plain text.
    return "invalid";
}

bool IsSecurityMode(TSmtpSecurity Security)
{
    // Round-trips through the text, so a value without a word of its own becomes "invalid" and
    // fails to read.
    return ReadSecurity(SecurityText(Security)).has_value();
}

bool IsReadableValue(const char* Name, const std::string& Value)
{
    if (Is(Name, HideEnabledName) || Is(Name, HideSenderName))
        return ReadSwitch(Value).has_value();
    if (Is(Name, SMTPPortName) || Is(Name, ListenPortName))
        return ReadPort(Value).has_value();
    if (Is(Name, SMTPSecurityName))
        return ReadSecurity(Value).has_value();
    return true;
}

bool SameValue(const char* Name, const std::string& A, const std::string& B)
{
    if (A == B)
        return true;
    if (Is(Name, HideEnabledName) || Is(Name, HideSenderName))
        return BothReadAlike(ReadSwitch, A, B);
    if (Is(Name, SMTPPortName) || Is(Name, ListenPortName))
        return BothReadAlike(ReadPort, A, B);
    if (Is(Name, SMTPSecurityName))
        return BothReadAlike(ReadSecurity, A, B);
    return false;
}

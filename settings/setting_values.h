#pragma once

#include <optional>
#include <string>

#include "relay/live_settings.h"

// The settings of the file, their defaults, and the reading of their
// values. A value that does not read is never an error here: the caller
// decides what it costs (applying reports it and uses the default; storing
// keeps the user's text).

inline constexpr const char* SMTPHostName = "SMTPHost";
inline constexpr const char* HideEnabledName = "HideEnabled";
inline constexpr const char* HideSenderName = "HideSender";
inline constexpr const char* SMTPPortName = "SMTPPort";
inline constexpr const char* SMTPSecurityName = "SMTPSecurity";
inline constexpr const char* SMTPCAFileName = "SMTPCAFile";
inline constexpr const char* ListenPortName = "ListenPort";

// One setting: its name in the file and the text of its default.
struct TSettingDefault {
    const char* Name;
    const char* Default;
};

// Every setting in the order a new file holds them: the first three as the
// program always wrote them, then the server's port and security, the trust
// file and the local port.
inline constexpr TSettingDefault SettingDefaults[] = {
    {SMTPHostName, ""},
    {HideEnabledName, "1"},
    {HideSenderName, "0"},
    {SMTPPortName, "25"},
    {SMTPSecurityName, "none"},
    {SMTPCAFileName, ""},
    {ListenPortName, "25"},
};

// The default text of the setting Name (one of SettingDefaults).
std::string DefaultOf(const char* Name);

// A switch: any decimal integer, 0 for off.
std::optional<bool> ReadSwitch(const std::string& Value);
// A TCP port: a decimal integer from 1 to 65535.
std::optional<int> ReadPort(const std::string& Value);
inline constexpr int LowestPort = 1;
inline constexpr int HighestPort = 65535;
// "none", "starttls" or "tls", in any case; blanks around the word are
// forgiven as they are around numbers. Never TSmtpSecurity::Invalid.
std::optional<TSmtpSecurity> ReadSecurity(const std::string& Value);

// The texts written for values. TSmtpSecurity::Invalid, and any number
// that is none of its values, is "invalid", a word that reads back as not
// understood, though the store never writes it.
const char* SwitchText(bool On);
const char* SecurityText(TSmtpSecurity Security);

// Whether Security is one of the modes a connection can use: none,
// starttls, tls.
bool IsSecurityMode(TSmtpSecurity Security);

// Whether Value reads as a value of the setting Name; names without rules
// (the host, the trust file) take any text.
bool IsReadableValue(const char* Name, const std::string& Value);

// Whether A and B, two texts of the setting Name, mean the same: equal
// texts, or both readable with the same value ("2" and "1" for a switch,
// " 25" and "25" for a port).
bool SameValue(const char* Name, const std::string& A, const std::string& B);

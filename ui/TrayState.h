#pragma once

// What the tray icon shows about the relay: one icon and one tip per state,
// so that masking switched off, or a relay that is not running, can be seen
// without opening the window.

#include "relay/live_settings.h"

#include <QIcon>
#include <QString>

#include <string>

enum class TTrayState {
    MaskingOn,   // relaying, addresses deleted
    MaskingOff,  // relaying, addresses pass unchanged
    NotRelaying, // no server set, or the listener is not open
    // the security setting did not read: nothing is relayed until it is
    // fixed
    SecurityNotUnderstood,
};

// Whether Security is one of the ways the relay knows to protect the
// connection (a setting that did not read is none of them).
bool IsKnownSecurity(TSmtpSecurity Security);

// The icon for a state: the program's icon as it is for masking on, with a
// red bar across it for masking off, and greyed for not relaying.
QIcon TrayStateIcon(TTrayState State);

// The tip for a state in words, naming the server: "Masking on:
// mail.example.org:465", "Masking off: mail.example.org:465", "Not
// relaying: no server set", "Not relaying: cannot listen on port 25", "Not
// relaying: the security setting is not understood". With a MaskedCount
// above 0 the tip goes on with how many messages were masked:
// "Masking on: mail.example.org:465, 12 messages masked".
QString TrayStateTip(TTrayState State, const std::string& Host, int Port, int ListenPort, int MaskedCount = 0);

// Host and port as a mail program writes them; an IPv6 literal is
// bracketed.
QString HostAndPort(const std::string& Host, int Port);

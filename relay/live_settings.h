#pragma once

#include <cstdint>
#include <string>

// How the connection to the SMTP server is protected.
enum class TSmtpSecurity : std::uint8_t {
    None,     // plain text
    StartTls, // plain greeting, then STARTTLS before anything of the client's
    Tls,      // TLS from the first byte
    Invalid,  // the setting did not read: nothing is relayed until it is fixed
};

// The settings in force. The main window holds them (it derives from this
// record); the relay reads them at the moments that matter (a client
// connecting, a "354 " reply, each header line), the settings store writes
// them from the settings list, and the menu commands flip the two switches.
struct TLiveSettings {
    std::string FSMTPHost;     // host name or address of the SMTP server
    bool FHideEnabled = false; // address masking on
    bool FHideSender = false;  // sender ("From") masking on
    int FSMTPPort = 25;        // the server's port
    TSmtpSecurity FSMTPSecurity = TSmtpSecurity::None;
    std::string FSMTPCAFile;   // PEM certificates trusted beside the system's; empty: none
    int FListenPort = 25;      // the local port mail clients connect to
};

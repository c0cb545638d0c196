#pragma once

#include <string>

// The settings in force. The main window holds them (it derives from this
// record); the relay reads them at the moments that matter (a client
// connecting, a "354 " reply, each header line), the settings store writes
// them from the settings list, and the menu commands flip the two switches.
struct TLiveSettings {
    std::string FSMTPHost;     // host name or address of the SMTP server
    bool FHideEnabled = false; // address masking on
    bool FHideSender = false;  // sender ("From") masking on
};

#pragma once

#include "relay/live_settings.h"
#include "settings/convert.h"
#include "settings/settings_store.h"

// What applying the settings does to the main window, kept behind an
// interface so that the settings code needs no window.
struct TApplyTarget {
    virtual ~TApplyTarget() = default;
    // Opens the listener; does nothing when it is already active.
    virtual void ActivateListener() = 0;
    virtual bool ListenerActive() const = 0;
    // Makes Port the listener's port from its next opening on, and closes
    // the listener when it is active, so that ActivateListener opens it
    // again there. Called only when the "ListenPort" setting has changed.
    // Returns false when this target cannot move its listener; the change
    // is then reported as not taking effect.
    virtual bool MoveListener(int Port)
    {
        (void)Port;
        return false;
    }
    // The "&Enabled" item of the File menu.
    virtual void SetFileEnabledItem(bool Enabled, bool Checked) = 0;
    // The "&Hide Sender" item of the File menu.
    virtual void SetFileHideSenderItem(bool Enabled, bool Checked) = 0;
};

// Makes the settings in the list take effect: copies them into the live
// fields, moves the listener to a changed "ListenPort", opens the listener
// once a host is known or when it was moved (an active listener is never
// closed otherwise), and brings the two masking items of the File menu in
// line.
//
// A value that does not read ("HideEnabled=yes", "SMTPPort=70000") is a
// problem of its own line only: its live field gets the default (so address
// masking stays on), every other step still runs, the line stays as the
// user wrote it, and at the end ESettingsError is thrown, one line per
// problem, naming the value and the file. A missing line is appended with
// its default, as at start-up.
//
// The security fails closed instead: an "SMTPSecurity" that does not read
// ("ssl", "STARTLS") makes FSMTPSecurity TSmtpSecurity::Invalid, never
// "none", and so does an "SMTPCAFile" that cannot be read (missing, no
// permission, a directory) while the security is "starttls" or "tls". The
// relay relays nothing while it is Invalid; applying the corrected line
// gives the mode it names.
void ApplySettings(TStringList& FSettings, TLiveSettings& Live, TApplyTarget& Target);

// Why applying FSettings makes FSMTPSecurity Invalid, as the line of the
// error applying throws ("In \"<file>\": SMTPSecurity value \"ssl\" is not
// one of none, starttls, tls; nothing is relayed until it is corrected."),
// for the tray and the log to show; empty when the security reads and its
// trust file can be used. A relative "SMTPCAFile" is taken from the working
// directory, as the connections to the server take it.
std::string SecuritySettingProblem(const TStringList& FSettings);

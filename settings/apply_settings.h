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
    // The "&Enabled" item of the File menu.
    virtual void SetFileEnabledItem(bool Enabled, bool Checked) = 0;
    // The "&Hide Sender" item of the File menu.
    virtual void SetFileHideSenderItem(bool Enabled, bool Checked) = 0;
};

// Makes the settings in the list take effect: copies them into the live
// fields, opens the listener once a host is known (it is never closed or
// reopened here), and brings the two masking items of the File menu in
// line. A "HideEnabled" or "HideSender" value that is not a decimal integer
// throws EConvertError from the step that reads it; the later steps do not
// run.
void ApplySettings(TStringList& FSettings, TLiveSettings& Live, TApplyTarget& Target);

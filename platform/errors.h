#pragma once

#include <functional>
#include <string>

// Where failures go. The program reports failures by throwing; every entry
// point that Qt calls (slot, event, timer) catches at its boundary and hands
// the text to the application's error display, and the loop carries on.
using TErrorDisplay = std::function<void(const std::string& Text)>;

// Replaces the error display; returns the one it replaced. The window
// program installs a message box; tests install a recorder.
TErrorDisplay SetErrorDisplay(TErrorDisplay Display);

// Hands Text to the current error display.
void ShowError(const std::string& Text);

// Runs Body and turns any exception into a call of the error display, so
// that nothing unwinds into Qt.
template <class Body>
void Guarded(Body&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& e) {
        ShowError(e.what());
    } catch (...) {
        ShowError("Unknown error");
    }
}

#pragma once

// The program after its application object exists: creates the windows in
// their start order (the main window, whose creation runs FormCreate, then
// the settings dialog, then the About box), runs the event loop until the
// main window is closed, and frees the windows again, the main window last
// (its FormDestroy saves the settings and removes the tray icon).
// SIGTERM, SIGINT and SIGHUP close the main window as "Exit" does. Returns
// the loop's exit code.
int RunProgram();

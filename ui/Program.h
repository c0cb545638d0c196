#pragma once

#include <QStringList>

#include <string>

class TSingleInstance;

// The program after its application object exists: reads the command line,
// enters the settings directory it names, hands over to a copy that already
// runs for that directory, and otherwise runs the windows (RunProgram).
// Returns the program's exit status: 0, 1 after an error that ended
// start-up or the save at exit, 2 for a command line it cannot use.
int RunFromCommandLine(const QStringList& Arguments);

// Creates the windows in their start order (the main window, whose
// creation runs FormCreate, then the settings dialog, then the About box),
// opens the settings dialog on the very first start, runs the event loop
// until the main window is closed, and frees the windows again, the main
// window last (its FormDestroy saves the settings and removes the tray
// icon). SIGTERM, SIGINT and SIGHUP close the main window as "Exit" does.
// With an Instance, first claims the settings directory for this copy, or
// hands over to the copy that has it and returns 0.
// StartUpProblem, when not empty, is shown once the windows are up.
// From the end of the loop on, errors also go to standard error, and they
// are shown in a box only where someone can answer it (a display, and not
// ended by a signal); a signal ends the wait for that answer. Returns the
// exit status: the loop's, or 1 when start-up or the shutdown failed.
int RunProgram(const std::string& StartUpProblem = {}, TSingleInstance* Instance = nullptr);

// Writes an error to standard error the way the program does.
void WriteErrorLine(const std::string& Text);

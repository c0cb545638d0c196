#include "ui/Program.h"

#include "platform/application.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"

#include <QPointer>

int RunProgram()
{
    // Up before the main window: its creation may block for a while when
    // the port is busy, and a signal meanwhile must still end the program
    // through the main window, once the loop runs.
    QPointer<TfrmMain> main;
    TCloseSignalBridge closingSignals([&main] {
        if (main)
            main->close();
    });

    TfrmMain frmMain;
    main = &frmMain;
    TfrmSettings frmSettings(frmMain);
    TfrmAboutBox frmAboutBox;
    frmMain.frmSettings = &frmSettings;
    frmMain.frmAboutBox = &frmAboutBox;

    // Connections waiting for the server's answer to a message get a few
    // seconds to receive it before the loop ends.
    QObject::connect(
        &frmMain, &TfrmMain::Closed, &frmMain,
        [&frmMain] { frmMain.Relay.Stop([] { TApplication::Terminate(); }); }, Qt::QueuedConnection);
    const int exitCode = TApplication::Run();
    frmMain.frmSettings = nullptr;
    frmMain.frmAboutBox = nullptr;
    return exitCode;
}

#include "ui/Program.h"

#include "platform/application.h"
#include "platform/errors.h"
#include "ui/CommandLine.h"
#include "ui/Notifications.h"
#include "ui/SingleInstance.h"
#include "ui/Unit1.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

// Platforms where a message box has nobody to read it.
bool SomeoneCanAnswer()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QStringLiteral("offscreen") && platform != QStringLiteral("minimal");
}

// Whether the main window is on screen for the user to see.
bool MainWindowShown()
{
    for (QWidget* window : QApplication::topLevelWidgets())
        if (const auto* main = qobject_cast<TfrmMain*>(window))
            return main->WindowShown();
    return false;
}

} // namespace

void WriteErrorLine(const std::string& Text)
{
    std::fprintf(stderr, "Velmarin: %s\n", Text.c_str());
    std::fflush(stderr);
}

int RunFromCommandLine(const QStringList& Arguments)
{
    const TCommandLine line = ParseCommandLine(Arguments);
    if (line.ExitStatus)
        return *line.ExitStatus;
    try {
        if (line.SettingsDir)
            EnterSettingsDir(*line.SettingsDir);
        TSingleInstance instance(std::filesystem::current_path().string());
        return RunProgram(SettingsDirProblem(), &instance);
    } catch (const std::exception& e) {
        WriteErrorLine(e.what());
    } catch (...) {
        WriteErrorLine("Unknown error");
    }
    return 1;
}

int RunProgram(const std::string& StartUpProblem, TSingleInstance* Instance)
{
    // Every error shown also goes to standard error: a box can be missed,
    // and a program started from the menu has its output in the journal.
    // While the window is not on screen (hidden in the tray, minimised, or
    // not up yet) an error is a desktop notification where the desktop has
    // a notification service; a box otherwise.
    const TErrorDisplay shown = SetErrorDisplay(nullptr);
    TDesktopNotifier notifier;
    notifier.Fallback = shown;
    SetErrorDisplay([shown, &notifier](const std::string& Text) {
        WriteErrorLine(Text);
        if (!MainWindowShown() && notifier.Notify(Text))
            return;
        shown(Text);
    });
    const TNoticeDisplay noticed = SetNoticeDisplay([&notifier](const std::string& Text) {
        if (!MainWindowShown())
            notifier.Notify(Text);
    });
    struct TRestoreDisplay {
        TErrorDisplay Display;
        TNoticeDisplay Notices;
        ~TRestoreDisplay()
        {
            SetErrorDisplay(Display);
            SetNoticeDisplay(Notices);
        }
    } restoreDisplay{shown, noticed};

    // Up before the main window: its creation may block for a while when
    // the port is busy, and a signal meanwhile must still end the program
    // through the main window, once the loop runs. After the loop, a signal
    // ends the wait for an error box.
    QPointer<TfrmMain> main;
    bool signalled = false;
    TCloseSignalBridge closingSignals([&main, &signalled] {
        signalled = true;
        if (main)
            main->close();
    });

    // Claimed with the signals already bridged: whoever sees this copy up
    // may end it with a signal at once.
    if (Instance && !Instance->Claim()) {
        std::printf("Velmarin already runs with the settings in %s; %s\n", std::filesystem::current_path().c_str(),
                    Instance->Raised() ? "its window has been brought up." : "it has been asked to come up.");
        return 0;
    }

    auto frmMain = std::make_unique<TfrmMain>();
    main = frmMain.get();
    auto frmSettings = std::make_unique<TfrmSettings>(*frmMain);
    auto frmAboutBox = std::make_unique<TfrmAboutBox>();
    frmMain->frmSettings = frmSettings.get();
    frmMain->frmAboutBox = frmAboutBox.get();
    if (Instance) {
        QObject::connect(Instance, &TSingleInstance::RaiseRequested, frmMain.get(),
                         [&frmMain] { Guarded([&] { frmMain->Restore(frmMain.get()); }); });
        Guarded([Instance] { Instance->Listen(); });
    }
    if (!StartUpProblem.empty())
        ShowError(StartUpProblem);
    // A new user is shown where the server goes.
    if (frmMain->FFirstStart && !frmMain->FStartUpFailed)
        Guarded([&] { frmMain->mnuFileSettingsClick(frmMain.get()); });
    const bool startUpFailed = frmMain->FStartUpFailed;

    // Connections waiting for the server's answer to a message get a few
    // seconds to receive it before the loop ends.
    QObject::connect(
        frmMain.get(), &TfrmMain::Closed, frmMain.get(),
        [&frmMain] { frmMain->Relay.Stop([] { TApplication::Terminate(); }); }, Qt::QueuedConnection);
    const int loopStatus = TApplication::Run();

    int shutdownErrors = 0;
    const bool answerable = SomeoneCanAnswer() && !signalled;
    SetNoticeDisplay(nullptr);
    SetErrorDisplay([&shutdownErrors, answerable, shown](const std::string& Text) {
        ++shutdownErrors;
        WriteErrorLine(Text);
        if (answerable)
            shown(Text);
    });
    frmMain->frmSettings = nullptr;
    frmMain->frmAboutBox = nullptr;
    frmAboutBox.reset();
    frmSettings.reset();
    frmMain.reset(); // FormDestroy: the settings are saved
    SetErrorDisplay(shown);

    while (answerable && shutdownErrors > 0 && !signalled && OpenErrorBoxes() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return shutdownErrors > 0 || startUpFailed ? 1 : loopStatus;
}

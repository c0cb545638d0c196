#pragma once

// The application object of the window program: the Qt application with
// the program's title, the error display that shows failures in a message
// box, and the bridge from the closing signals (SIGTERM, SIGINT, SIGHUP) to
// the event loop.

#include <QObject>

#include <csignal>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

class QApplication;
class QSocketNotifier;

class TApplication {
public:
    // Creates the Qt application and installs the message-box error
    // display. Hiding the main window to the tray leaves no window on
    // screen, so the loop does not end with the last window: it ends when
    // Terminate is called (the main window closing).
    TApplication(int& Argc, char** Argv);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // The title shown by the window system and on every error box.
    void SetTitle(const std::string& Title);
    std::string Title() const;

    // These act on the running Qt application, whoever created it (the
    // tests bring their own).
    // Runs the event loop until Terminate. The loop never shows the main
    // window by itself; start-up decides that.
    static int Run();
    // Ends the loop once control is back in it.
    static void Terminate();
    // Keeps the loop going while error boxes are still open, so that an
    // error shown while the program ends (a failed save at exit) is read
    // before the process goes.
    static void WaitForErrorBoxes();

private:
    std::unique_ptr<QApplication> FApp;
};

// Shows Text in a message box titled with the application's title. The box
// is not modal and frees itself when closed: it may be raised inside a
// socket handler, where a nested event loop would run further socket events
// on top of the one being handled. A text already shown in a box that is
// still open is not shown again.
void ShowErrorBox(const std::string& Text);

// How many error boxes are open now.
int OpenErrorBoxes();

// Turns SIGTERM, SIGINT and SIGHUP into a call of OnSignal from the event
// loop. The handler only writes a byte to a pipe (the one thing a signal
// handler may safely do); the loop reads it and calls OnSignal, guarded.
// One bridge at a time; the previous handlers are restored when it goes.
class TCloseSignalBridge : public QObject {
public:
    explicit TCloseSignalBridge(std::function<void()> OnSignal, QObject* Parent = nullptr);
    ~TCloseSignalBridge() override;
    TCloseSignalBridge(const TCloseSignalBridge&) = delete;
    TCloseSignalBridge& operator=(const TCloseSignalBridge&) = delete;

    static constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};

private:
    void Drain();

    std::function<void()> FOnSignal;
    int FReadFd = -1;
    int FWriteFd = -1;
    QSocketNotifier* FNotifier = nullptr;
    struct sigaction FPrevious[std::size(Signals)] = {};
};

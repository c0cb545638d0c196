#pragma once

// The main window: the hub of the program. It owns the relay (and with it
// the listener), the live settings, the settings list, the activity log,
// the tray icon and the menus; every menu, tray and start-up handler is one
// of its methods.

#include "platform/stringlist.h"
#include "relay/live_settings.h"
#include "relay/relay.h"
#include "settings/apply_settings.h"
#include "ui/TrayState.h"

#include <QMainWindow>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimeZone>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QListWidget;
class QLocale;
class QMenu;
class QMenuBar;
class TfrmAboutBox;
class TfrmSettings;

// What the close handler decides about a window being closed.
enum TCloseAction { caNone, caHide };

// The time-of-day format for the log: the locale's long time format
// (hours, minutes, seconds in the user's style) without its time zone.
QString LogTimeFormat(const QLocale& Locale);
// A time format with its time-zone fields ("t") and the blanks they leave
// taken out; quoted text stays as it is.
QString WithoutTimeZone(const QString& TimeFormat);

class TfrmMain : public QMainWindow, public TLiveSettings, private TApplyTarget {
    Q_OBJECT
public:
    // Constructs the window and runs FormCreate, as the program does.
    explicit TfrmMain(QWidget* Parent = nullptr);
    // Test hook: constructs the window without running FormCreate, so that
    // a test can point the relay at ports of its own, replace its waits and
    // the tray's availability first, then call FormCreate itself.
    struct TDeferFormCreate {};
    explicit TfrmMain(TDeferFormCreate, QWidget* Parent = nullptr);
    // Runs FormDestroy unless it has run already.
    ~TfrmMain() override;

    // The height of one line of the activity log, in pixels.
    static constexpr int LogItemHeight = 13;
    // New log lines wait at most this long before they are added to the
    // list, all at once, so that a burst costs one layout, not one a line.
    static constexpr int LogBatchMs = 100;
    // How often the tray host is looked for, so that a tray that comes up
    // after the program (or goes away) is followed.
    static constexpr int TrayWatchMs = 2000;
    // The log keeps this many of the most recent lines; older ones are
    // dropped as new ones come, so that a relay that runs for months does
    // not fill the memory with its log.
    static constexpr int LogMaxLines = 10000;

    // Components.
    QListWidget* Log = nullptr;
    TRelay Relay; // holds the listener Hook
    QMenuBar* MainMenu = nullptr;
    QMenu* mnuFile = nullptr;
    QAction* mnuFileEnabled = nullptr;
    QAction* mnuFileHideSender = nullptr;
    QAction* mnuFileSettings = nullptr;
    QAction* mnuFileClearLog = nullptr;
    QAction* mnuFileStartAtLogin = nullptr;
    QAction* mnuFileExit = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuHelpAbout = nullptr;
    QMenu* mnuPop = nullptr;
    // What to do on a first start, shown above the log while no server is
    // set.
    QLabel* Guide = nullptr;
    QAction* mnuPopEnabled = nullptr;
    QAction* mnuPopMaskSender = nullptr;
    QAction* mnuPopHide = nullptr;
    QAction* mnuPopShow = nullptr;
    QAction* mnuPopExit = nullptr;

    // The secondary windows; the program entry creates them after this one
    // and hands them over.
    TfrmSettings* frmSettings = nullptr;
    TfrmAboutBox* frmAboutBox = nullptr;

    // Fields (the live settings come from TLiveSettings).
    std::string FStartDir;
    std::unique_ptr<TStringList> FSettings;
    bool FWarnPending = false;
    QSystemTrayIcon* FTrayIcon = nullptr;
    // Whether the desktop has a tray to hide to, asked each time it
    // matters: a tray host may start after the program. Without one,
    // Minimise leaves the window on the taskbar. Tests replace it.
    std::function<bool()> TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // No settings file was there when the program started.
    bool FFirstStart = false;
    // Start-up showed an error: FormCreate ended with one, or the settings
    // file could not be read or held values that do not read (start-up
    // then went on). The program runs on, but its exit status says so.
    bool FStartUpFailed = false;

    // Start-up and shutdown.
    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void FormClose(QObject* Sender, TCloseAction& Action);

    // Appends a timestamped line to the log. The line is stamped now and
    // reaches the list with the next batch (at most LogBatchMs later).
    void LogMessage(const std::string& Text);
    // The same for something the user should look at: the line is marked
    // with a warning icon and colour.
    void LogWarning(const std::string& Text);
    // Something the user must know about even while the window is not on
    // screen (a message in which masking found no address): a warning in
    // the log, and a desktop notification while the window is hidden or
    // minimised (ShowNotice, ui/Notifications.h).
    void WarnUser(const std::string& Text);
    // Whether the log's line at Row was logged as a warning.
    bool IsWarningLine(int Row) const;
    // Adds the waiting lines to the list now, following the last line when
    // it was selected.
    void FlushLog();

    // The tray icon and its tip brought in line with the live state; called
    // after anything that may change it.
    TTrayState TrayState() const;
    void UpdateTrayState();
    // How many messages have had addresses deleted in this run: the tray's
    // tip says so after the state ("12 messages masked"); 0 says nothing.
    void SetMaskedCount(int Count);
    int MaskedCount() const { return FMaskedCount; }
    // Whether the window is on screen for the user to see: not hidden, not
    // minimised. Errors are shown in a box only then.
    bool WindowShown() const;
    // Notices a tray host that has come up or gone away since the last
    // look: a window waiting on the taskbar for a tray goes into it, and a
    // program hidden in a tray that has gone comes back on the taskbar.
    void FollowTrayHost();
    // The text the mail client needs: localhost, the listen port, no
    // encryption.
    std::string MailClientHint() const;
    static std::string MailClientHint(int ListenPort);

    // The settings list operations on this window's list and live values.
    void SaveAllSettings();
    // Applies the list. A value that does not read is thrown as
    // ESettingsError once everything else has taken effect (masking stays
    // on, the listener opens); callers show it and carry on.
    void ApplySettings();
    // What OK in the settings dialog does once the dialog has put the host,
    // the server's port and its security into the live fields: stores them,
    // saves, and applies with ListenPort as the new local port, so that the
    // listener moves there when it changed. A failed save is thrown and
    // nothing is applied, except in a run whose file could not be read at
    // start-up: its list is never saved, so the error is shown and the
    // settings take effect for this run.
    void ConfirmSettings(int ListenPort);

    // Tray.
    void TrayMessage(QSystemTrayIcon::ActivationReason Reason);
    void Minimise(QObject* Sender);
    void Restore(QObject* Sender);
    // Hidden to the tray: read from the window, no flag of our own.
    bool HiddenToTray() const;

    // Menu commands.
    void mnuFileEnabledClick(QObject* Sender);
    void mnuFileHideSenderClick(QObject* Sender);
    void mnuFileSettingsClick(QObject* Sender);
    void mnuFileClearLogClick(QObject* Sender);
    void mnuFileStartAtLoginClick(QObject* Sender);
    void mnuFileExitClick(QObject* Sender);
    void mnuHelpAboutClick(QObject* Sender);

    static constexpr const char* Caption = "E-mail address filter";
    static constexpr const char* TrayTip = "Velmarin";

signals:
    // The window has been closed: the program ends.
    void Closed();

protected:
    void closeEvent(QCloseEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void changeEvent(QEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    bool event(QEvent* Event) override;

private:
    void BuildWindow();
    void BuildMainMenu();
    void BuildPopupMenu();
    void RegisterTrayIcon();
    void RemoveTrayIcon();
    void FitOuterSize();
    void UpdateGuide();
    void MinimiseToTaskbar();
    QString LogTime();
    void LogSwitch(const char* What, bool On);
    void AppendLine(const std::string& Text, bool Warning);
    void SyncPopupMenu();
    // Log lines in words for what the relay is doing: where it listens and
    // where it relays to, each logged when it changes.
    void LogRelayPlaces();
    // What the relay logs, seen by the window on its way to the log: a
    // listener that could not be opened is also shown to the user.
    void RelayLogged(const std::string& Text);

    // The log's waiting lines and the time zone and format they are stamped
    // in; the zone is looked up once a minute at most, and at once when the
    // system says it changed.
    struct TPendingLine {
        QString Text;
        bool Warning;
    };
    std::deque<TPendingLine> FPendingLines;
    QTimer FLogBatch;
    QTimeZone FLogZone;
    QString FLogFormat;
    std::chrono::steady_clock::time_point FLogZoneRead{};
    bool FLogZoneValid = false;
    // The last batch moved the selection to the last line.
    bool FFollowingLastLine = false;
    QTimer FTrayWatch;
    bool FTrayWasAvailable = false;
    // Start-up or Hide wanted the tray but there was none yet.
    bool FWaitingForTray = false;
    TTrayState FShownTrayState{};
    bool FTrayStateShown = false;
    int FMaskedCount = 0;
    // What LogRelayPlaces said last, so that each is said once per change.
    std::string FLoggedListening;
    int FLoggedListeningPort = 0;
    std::string FLoggedRelayTarget;
    bool FLoggingPlaces = false;
    // The relay has said it cannot open its listener: its next line says
    // why, and that goes to the user as well.
    bool FListenFailureNext = false;
    // That reason was shown and the listener has not come up since.
    bool FListenFailureShown = false;

    // TApplyTarget
    void ActivateListener() override;
    bool ListenerActive() const override;
    bool MoveListener(int Port) override;
    void SetFileEnabledItem(bool Enabled, bool Checked) override;
    void SetFileHideSenderItem(bool Enabled, bool Checked) override;

    bool FDestroyPending = false;
    bool FOuterSizeFitted = false;
};

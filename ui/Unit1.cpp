#include "ui/Unit1.h"

#include "platform/errors.h"
#include "settings/setting_values.h"
#include "settings/settings_store.h"
#include "ui/Autostart.h"
#include "ui/FormStyle.h"
#include "ui/ProgramIcon.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"
#include "ui/Notifications.h"
#include "relay/header_filter.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr QPoint Place{-2, 104};
constexpr QSize OuterSize{616, 459};
// The log's margins in the client area, as it was placed in the original
// window: 8 pixels on the left, 6 on the right, none above and below.
constexpr QMargins LogMargins{8, 0, 6, 0};
// Log lines sit at least 13 pixels apart, and as far as the font needs:
// a larger desktop font gets taller rows, never clipped ones.
class TMinimumRowHeight : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(Option, Index);
        size.setHeight(std::max(TfrmMain::LogItemHeight, Option.fontMetrics.height()));
        return size;
    }
};

// A warning's colour in the log: the theme's own for links that were
// visited is too faint on some; this dark orange reads on light and dark
// backgrounds alike.
const QColor WarningColour(0xc0, 0x50, 0x00);
constexpr int WarningIconPixels = 12;

const char* SecurityWord(TSmtpSecurity Security)
{
    if (Security == TSmtpSecurity::StartTls)
        return "STARTTLS";
    if (Security == TSmtpSecurity::Tls)
        return "TLS";
    return "plain text";
}

// "127.0.0.1:2525 and [::1]:2525".
std::string AddressList(const std::vector<std::string>& Addresses, int Port)
{
    std::string text;
    for (std::size_t i = 0; i < Addresses.size(); ++i) {
        if (i > 0)
            text += i + 1 == Addresses.size() ? " and " : ", ";
        text += HostAndPort(Addresses[i], Port).toStdString();
    }
    return text;
}

QString FromBytes(const std::string& Text)
{
    return QString::fromLocal8Bit(Text.data(), static_cast<qsizetype>(Text.size()));
}

// The system's time zone is looked up again after this long, in case it
// changed without the system telling the program.
constexpr std::chrono::seconds LogZoneRecheck{60};

} // namespace

QString LogTimeFormat(const QLocale& Locale)
{
    return WithoutTimeZone(Locale.timeFormat(QLocale::LongFormat));
}

QString WithoutTimeZone(const QString& TimeFormat)
{
    QString format;
    bool quoted = false;
    for (const QChar c : TimeFormat) {
        if (c == u'\'')
            quoted = !quoted;
        if (quoted || c != u't')
            format += c;
    }
    // Dropping the zone leaves the blank that stood before or after it.
    while (format.contains(QStringLiteral("  ")))
        format.replace(QStringLiteral("  "), QStringLiteral(" "));
    return format.trimmed();
}

// ---------------------------------------------------------------------------
// Construction

TfrmMain::TfrmMain(QWidget* Parent)
    : TfrmMain(TDeferFormCreate{}, Parent)
{
    try {
        FormCreate(this);
    } catch (const std::exception& e) {
        FStartUpFailed = true;
        ShowError(e.what());
    } catch (...) {
        FStartUpFailed = true;
        ShowError("Unknown error");
    }
}

TfrmMain::TfrmMain(TDeferFormCreate, QWidget* Parent)
    : QMainWindow(Parent),
      Relay(*this, [this](const std::string& Text) { RelayLogged(Text); }, this),
      FStartDir(std::filesystem::current_path().string())
{
    BuildWindow();
    BuildMainMenu();
    BuildPopupMenu();
    // The listener may open on a later attempt, after ApplySettings has
    // set the menu item from its state.
    Relay.OnListening = [this] {
        SetFileEnabledItem(true, FHideEnabled);
        UpdateTrayState();
    };
    FLogBatch.setSingleShot(true);
    FLogBatch.setInterval(LogBatchMs);
    connect(&FLogBatch, &QTimer::timeout, this, [this] { Guarded([this] { FlushLog(); }); });
    FTrayWatch.setInterval(TrayWatchMs);
    connect(&FTrayWatch, &QTimer::timeout, this, [this] { Guarded([this] { FollowTrayHost(); }); });
}

TfrmMain::~TfrmMain()
{
    if (FDestroyPending)
        FormDestroy(this);
}

void TfrmMain::BuildWindow()
{
    setObjectName("frmMain");
    setWindowTitle(Caption);
    setWindowIcon(ProgramIcon());
    move(Place);
    resize(OuterSize);

    auto* client = new QWidget(this);
    setCentralWidget(client);
    auto* layout = new QVBoxLayout(client);
    layout->setContentsMargins(LogMargins);

    Guide = new QLabel(client);
    Guide->setObjectName("Guide");
    Guide->setWordWrap(true);
    Guide->setTextFormat(Qt::PlainText);
    Guide->setContentsMargins(0, 4, 0, 4);
    // The main window's layout does not ask a wrapped label how high it
    // must be for its width: the label says so itself whenever it resizes.
    Guide->installEventFilter(this);
    Guide->hide();
    layout->addWidget(Guide);

    Log = new QListWidget(client);
    Log->setObjectName("Log");
    Log->setSelectionMode(QAbstractItemView::SingleSelection);
    Log->setItemDelegate(new TMinimumRowHeight(Log));
    Log->setIconSize(QSize(WarningIconPixels, WarningIconPixels));
    // Every row is as high and laid out like the first: adding a row does
    // not measure the others again, however many there are.
    Log->setUniformItemSizes(true);
    // Laid out a thousand rows at a time from the loop, so that a batch
    // costs the same at the millionth line as at the first.
    Log->setLayoutMode(QListView::Batched);
    Log->setBatchSize(1000);
    // The rows' heights are known before their layout has caught up: the
    // scroll range grows as it does, and a log that follows its last line
    // keeps it in view.
    connect(Log->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int Maximum) {
        if (FFollowingLastLine)
            Log->verticalScrollBar()->setValue(Maximum);
    });
    // A line the user picks to read stops the following at once.
    connect(Log, &QListWidget::currentRowChanged, this,
            [this](int Row) { FFollowingLastLine = FFollowingLastLine && Row == Log->count() - 1; });
    layout->addWidget(Log, 1);
}

// A menu item runs its handler and does nothing else; a checkable QAction
// would flip its own check mark before the handler runs, and the handlers
// set the check marks themselves.
template <class Handler>
static void WireClick(TfrmMain* Form, QAction* Item, Handler OnClick)
{
    QObject::connect(Item, &QAction::triggered, Form, [Form, Item, OnClick] {
        if (Item->isCheckable())
            Item->setChecked(!Item->isChecked());
        Guarded([&] { (Form->*OnClick)(Item); });
    });
}

static QAction* AddItem(QMenu* Menu, const char* Name, const char* Caption)
{
    QAction* item = Menu->addAction(QString::fromLatin1(Caption));
    item->setObjectName(Name);
    return item;
}

static QAction* AddCheckItem(QMenu* Menu, const char* Name, const char* Caption, bool Checked)
{
    QAction* item = AddItem(Menu, Name, Caption);
    item->setCheckable(true);
    item->setChecked(Checked);
    return item;
}

void TfrmMain::BuildMainMenu()
{
    MainMenu = menuBar();
    MainMenu->setObjectName("MainMenu");

    mnuFile = MainMenu->addMenu(QStringLiteral("&File"));
    mnuFile->setObjectName("mnuFile");
    mnuFileEnabled = AddCheckItem(mnuFile, "mnuFileEnabled", "&Enabled", true);
    mnuFileHideSender = AddCheckItem(mnuFile, "mnuFileHideSender", "&Hide Sender", false);
    mnuFileSettings = AddItem(mnuFile, "mnuFileSettings", "&Settings");
    mnuFileClearLog = AddItem(mnuFile, "mnuFileClearLog", "Clear &Log");
    mnuFileStartAtLogin = AddCheckItem(mnuFile, "mnuFileStartAtLogin", "Start at lo&gin", false);
    mnuFileExit = AddItem(mnuFile, "mnuFileExit", "E&xit");
    mnuFileExit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));

    mnuHelp = MainMenu->addMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName("mnuHelp");
    mnuHelpAbout = AddItem(mnuHelp, "mnuHelpAbout", "&About");

    WireClick(this, mnuFileEnabled, &TfrmMain::mnuFileEnabledClick);
    WireClick(this, mnuFileHideSender, &TfrmMain::mnuFileHideSenderClick);
    WireClick(this, mnuFileSettings, &TfrmMain::mnuFileSettingsClick);
    WireClick(this, mnuFileClearLog, &TfrmMain::mnuFileClearLogClick);
    WireClick(this, mnuFileStartAtLogin, &TfrmMain::mnuFileStartAtLoginClick);
    // The file may come or go behind the program's back: the check mark
    // follows it whenever the menu opens.
    connect(mnuFile, &QMenu::aboutToShow, this,
            [this] { Guarded([this] { mnuFileStartAtLogin->setChecked(AutostartEnabled()); }); });
    WireClick(this, mnuFileExit, &TfrmMain::mnuFileExitClick);
    WireClick(this, mnuHelpAbout, &TfrmMain::mnuHelpAboutClick);
}

void TfrmMain::BuildPopupMenu()
{
    // The tray icon's own menu: the tray host opens it (an XEmbed tray on a
    // right click, a StatusNotifierItem host through its exported copy).
    mnuPop = new QMenu(this);
    mnuPop->setObjectName("mnuPop");
    mnuPopEnabled = AddCheckItem(mnuPop, "mnuPopEnabled", "Enabled", true);
    mnuPopMaskSender = AddCheckItem(mnuPop, "mnuPopMaskSender", "Mask sender", false);
    mnuPopHide = AddItem(mnuPop, "mnuPopHide", "Hide");
    mnuPopShow = AddItem(mnuPop, "mnuPopShow", "Show");
    mnuPopExit = AddItem(mnuPop, "mnuPopExit", "Exit");

    WireClick(this, mnuPopEnabled, &TfrmMain::mnuFileEnabledClick);
    WireClick(this, mnuPopMaskSender, &TfrmMain::mnuFileHideSenderClick);
    WireClick(this, mnuPopHide, &TfrmMain::Minimise);
    WireClick(this, mnuPopShow, &TfrmMain::Restore);
    WireClick(this, mnuPopExit, &TfrmMain::mnuFileExitClick);
    connect(mnuPop, &QMenu::aboutToShow, this, [this] { Guarded([this] { SyncPopupMenu(); }); });
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

void TfrmMain::FormCreate(QObject*)
{
    FDestroyPending = true;
    RegisterTrayIcon();
    mnuFileStartAtLogin->setChecked(AutostartEnabled());
    FSettings = std::make_unique<TStringList>();
    std::error_code ignored;
    FFirstStart = !std::filesystem::exists(std::filesystem::path(FStartDir) / SettingsFileName, ignored) &&
                  !std::filesystem::is_symlink(std::filesystem::path(FStartDir) / SettingsFileName, ignored);
    // A file that is there but cannot be read is shown; the program goes
    // on with the defaults and never writes over that file.
    try {
        LoadSettings(*FSettings);
    } catch (const ESettingsError& e) {
        FStartUpFailed = true;
        ShowError(e.what());
    }
    DefaultSettings(*FSettings);
    // Values that do not read are shown; everything else has taken effect,
    // and the warnings and the tray below follow it.
    try {
        ApplySettings();
    } catch (const ESettingsError& e) {
        FStartUpFailed = true;
        ShowError(e.what());
    }
    FWarnPending = false;
    if (FSMTPHost.empty()) {
        LogWarning("Warning: Server name not loaded.  Use File->Settings to fix.");
        Restore(this);
    } else if (FHideEnabled) {
        Minimise(this);
    } else {
        LogWarning("Warning: Address masking is NOT enabled.");
        FWarnPending = true;
        Restore(this);
    }
}

void TfrmMain::FormDestroy(QObject*)
{
    FDestroyPending = false;
    // Runs from the destructor: a failed save is shown, and the icon still
    // goes.
    Guarded([this] {
        if (!FSettings)
            return;
        try {
            SaveAllSettings();
        } catch (const std::exception& e) {
            // Read at exit, perhaps on a terminal or in a journal: say which
            // settings were lost.
            const std::string text = e.what();
            if (text.find(FStartDir) != std::string::npos)
                throw;
            throw std::runtime_error("The settings could not be saved in \"" + FStartDir + "\": " + text);
        }
    });
    FSettings.reset();
    FTrayWatch.stop();
    RemoveTrayIcon();
}

void TfrmMain::FormClose(QObject*, TCloseAction&)
{
    // Closing the main window ends the program; nothing to decide.
}

void TfrmMain::closeEvent(QCloseEvent* Event)
{
    TCloseAction action = caHide;
    Guarded([&] { FormClose(this, action); });
    if (action == caNone) {
        Event->ignore();
        return;
    }
    Event->accept();
    emit Closed();
}

void TfrmMain::showEvent(QShowEvent* Event)
{
    QMainWindow::showEvent(Event);
    FitOuterSize();
    KeepOnScreen(*this);
}

bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == Guide && Event->type() == QEvent::Resize) {
        const int needed = Guide->heightForWidth(Guide->width());
        if (needed > 0 && needed != Guide->minimumHeight())
            Guide->setMinimumHeight(needed);
    }
    return QMainWindow::eventFilter(Watched, Event);
}

void TfrmMain::changeEvent(QEvent* Event)
{
    // Lines stamped from now on use the new zone or format.
    if (Event->type() == QEvent::LocaleChange)
        FLogZoneValid = false;
    QMainWindow::changeEvent(Event);
}

bool TfrmMain::event(QEvent* Event)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    // Where Qt passes the system's word on, the zone is read again at once;
    // elsewhere the minute's recheck catches the change.
    if (Event->type() == QEvent::TimeZoneChange)
        FLogZoneValid = false;
#endif
    return QMainWindow::event(Event);
}

void TfrmMain::FitOuterSize()
{
    // The outer size includes the window manager's frame, known only once
    // the window is on screen; without a frame the client is the whole.
    if (FOuterSizeFitted)
        return;
    const QSize frame = frameGeometry().size() - size();
    if (frame.isEmpty())
        return;
    FOuterSizeFitted = true;
    resize(OuterSize - frame);
}

// ---------------------------------------------------------------------------
// Activity log

QString TfrmMain::LogTime()
{
    const auto now = std::chrono::steady_clock::now();
    if (!FLogZoneValid || now - FLogZoneRead >= LogZoneRecheck) {
        FLogZone = QTimeZone::systemTimeZone();
        FLogFormat = LogTimeFormat(QLocale::system());
        FLogZoneRead = now;
        FLogZoneValid = true;
    }
    const QDateTime local = QDateTime::currentDateTimeUtc().toTimeZone(FLogZone);
    return QLocale::system().toString(local.time(), FLogFormat);
}

void TfrmMain::LogMessage(const std::string& Text)
{
    AppendLine(Text, false);
}

void TfrmMain::LogWarning(const std::string& Text)
{
    AppendLine(Text, true);
}

void TfrmMain::WarnUser(const std::string& Text)
{
    LogWarning(Text);
    ShowNotice(Text);
}

bool TfrmMain::IsWarningLine(int Row) const
{
    const QListWidgetItem* item = Log->item(Row);
    return item && item->data(Qt::UserRole).toBool();
}

void TfrmMain::AppendLine(const std::string& Text, bool Warning)
{
    // A burst longer than the log keeps only what the log would keep.
    if (FPendingLines.size() >= static_cast<std::size_t>(LogMaxLines))
        FPendingLines.pop_front();
    FPendingLines.push_back({QLatin1Char('[') + LogTime() + QStringLiteral("]  ") + FromBytes(Text), Warning});
    if (!FLogBatch.isActive())
        FLogBatch.start();
    // Whatever happens in the relay is logged: a cheap moment to see
    // whether the listener came up or went.
    UpdateTrayState();
}

void TfrmMain::FlushLog()
{
    FLogBatch.stop();
    if (FPendingLines.empty())
        return;
    // Line by line, the rule is: after adding, select the new last line
    // when the one before it was selected (on an empty list nothing is,
    // index -1). For a batch that comes to: when the last line was selected
    // before the batch, the batch's last line is selected after it.
    const bool following = Log->currentRow() == Log->count() - 1;
    const QIcon warningIcon = style()->standardIcon(QStyle::SP_MessageBoxWarning);
    for (TPendingLine& line : FPendingLines) {
        auto* item = new QListWidgetItem(std::move(line.Text));
        if (line.Warning) {
            item->setData(Qt::UserRole, true);
            item->setIcon(warningIcon);
            item->setForeground(WarningColour);
        }
        Log->addItem(item);
    }
    FPendingLines.clear();
    // The oldest lines go, all in one step.
    const int excess = Log->count() - LogMaxLines;
    if (excess > 0)
        Log->model()->removeRows(0, excess);
    FFollowingLastLine = following;
    if (following) {
        Log->setCurrentRow(Log->count() - 1);
        Log->scrollToBottom();
    }
}

// ---------------------------------------------------------------------------
// Settings

void TfrmMain::SaveAllSettings()
{
    ::SaveAllSettings(*FSettings, *this, FStartDir);
}

void TfrmMain::ApplySettings()
{
    // The tray and the guide follow whatever part of it took effect.
    struct TAfter {
        TfrmMain* Form;
        ~TAfter()
        {
            Form->UpdateTrayState();
            Form->UpdateGuide();
        }
    } after{this};
    ::ApplySettings(*FSettings, *this, *this);
}

void TfrmMain::ConfirmSettings(int ListenPort)
{
    StoreSettings(*FSettings, *this);
    // The live port is left to applying, which moves the listener when it
    // sees the port change. An unchanged port is stored as always, so
    // that a line the user wrote that does not read stays as it is.
    if (ListenPort != FListenPort)
        SetSetting(*FSettings, ListenPortName, std::to_string(ListenPort));
    if (FSettings->SaveBlock().empty())
        ::SaveSettings(*FSettings, FStartDir);
    else
        ShowError(FSettings->SaveBlock());
    // Values in the file that do not read are shown; the rest, the
    // dialog's included, has taken effect.
    try {
        ApplySettings();
    } catch (const ESettingsError& e) {
        ShowError(e.what());
    }
}

void TfrmMain::ActivateListener()
{
    Relay.ActivateListener();
}

bool TfrmMain::ListenerActive() const
{
    return Relay.Hook.Active();
}

bool TfrmMain::MoveListener(int Port)
{
    return Relay.MoveListener(Port);
}

void TfrmMain::SetFileEnabledItem(bool Enabled, bool Checked)
{
    mnuFileEnabled->setEnabled(Enabled);
    mnuFileEnabled->setChecked(Checked);
}

void TfrmMain::SetFileHideSenderItem(bool Enabled, bool Checked)
{
    mnuFileHideSender->setEnabled(Enabled);
    mnuFileHideSender->setChecked(Checked);
}

// ---------------------------------------------------------------------------
// Tray icon and hiding

void TfrmMain::RegisterTrayIcon()
{
    FTrayIcon = new QSystemTrayIcon(ProgramIcon(), this);
    FTrayIcon->setObjectName("FTrayIcon");
    FTrayIcon->setToolTip(TrayTip);
    FTrayIcon->setContextMenu(mnuPop);
    connect(FTrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason Reason) { Guarded([&] { TrayMessage(Reason); }); });
    FTrayStateShown = false;
    UpdateTrayState();
    FTrayIcon->show();
    FTrayWasAvailable = TrayAvailable();
    FTrayWatch.start();
}

void TfrmMain::RemoveTrayIcon()
{
    delete FTrayIcon;
    FTrayIcon = nullptr;
}

TTrayState TfrmMain::TrayState() const
{
    if (!FSMTPHost.empty() && !IsKnownSecurity(FSMTPSecurity))
        return TTrayState::SecurityNotUnderstood;
    if (FSMTPHost.empty() || !Relay.Hook.Active())
        return TTrayState::NotRelaying;
    return FHideEnabled ? TTrayState::MaskingOn : TTrayState::MaskingOff;
}

void TfrmMain::UpdateTrayState()
{
    LogRelayPlaces();
    if (!FTrayIcon)
        return;
    SyncPopupMenu();
    const TTrayState state = TrayState();
    const QString tip = TrayStateTip(state, FSMTPHost, FSMTPPort, Relay.Hook.Port, FMaskedCount);
    if (!FTrayStateShown || state != FShownTrayState)
        FTrayIcon->setIcon(TrayStateIcon(state));
    if (FTrayIcon->toolTip() != tip)
        FTrayIcon->setToolTip(tip);
    FShownTrayState = state;
    FTrayStateShown = true;
}

void TfrmMain::SetMaskedCount(int Count)
{
    FMaskedCount = Count;
    UpdateTrayState();
}

bool TfrmMain::WindowShown() const
{
    return isVisible() && !isMinimized();
}

void TfrmMain::LogRelayPlaces()
{
    // Logging a line comes back here through the tray's update.
    if (FLoggingPlaces)
        return;
    FLoggingPlaces = true;
    struct TDone {
        bool& Flag;
        ~TDone() { Flag = false; }
    } done{FLoggingPlaces};

    // Asked of the system only when the port changed: this runs for every
    // line the relay logs.
    std::string listening;
    if (Relay.Hook.Active() && Relay.Hook.BoundPort() == FLoggedListeningPort && !FLoggedListening.empty())
        listening = FLoggedListening;
    else if (Relay.Hook.Active())
        listening = "Listening on " + AddressList(Relay.Hook.ListeningAddresses(), Relay.Hook.BoundPort());
    FLoggedListeningPort = Relay.Hook.Active() ? Relay.Hook.BoundPort() : 0;
    if (listening != FLoggedListening) {
        FLoggedListening = listening;
        if (!listening.empty())
            LogMessage(listening);
        // Told that the port could not be had, the user is told that it
        // now is.
        if (!listening.empty() && FListenFailureShown) {
            FListenFailureShown = false;
            ShowNotice(listening);
        }
    }
    // Said while the relay listens, once per server: a listener that
    // moves to another port does not say it again.
    std::string target;
    if (!FSMTPHost.empty() && IsKnownSecurity(FSMTPSecurity))
        target = "Relaying to " + HostAndPort(FSMTPHost, FSMTPPort).toStdString() + " (" +
                 SecurityWord(FSMTPSecurity) + ")";
    if (!listening.empty() && target != FLoggedRelayTarget) {
        FLoggedRelayTarget = target;
        if (!target.empty())
            LogMessage(target);
    }
}

void TfrmMain::RelayLogged(const std::string& Text)
{
    const bool listenFailure = FListenFailureNext || Text == "Can't open server socket";
    const TSummaryKind summary = SummaryKindOf(Text);
    AppendLine(Text, listenFailure || summary == TSummaryKind::NothingFound);
    if (summary == TSummaryKind::Removed)
        SetMaskedCount(FMaskedCount + 1);
    else if (summary == TSummaryKind::NothingFound)
        ShowNotice(Text); // masking that found nothing must not go unseen
    if (FListenFailureNext) {
        // The reason, with what to do about it.
        FListenFailureNext = false;
        FListenFailureShown = true;
        ShowError(Text);
    } else if (Text == "Can't open server socket") {
        FListenFailureNext = true;
    }
}

void TfrmMain::SyncPopupMenu()
{
    mnuPopEnabled->setChecked(FHideEnabled);
    mnuPopMaskSender->setEnabled(FHideEnabled);
    mnuPopMaskSender->setChecked(FHideEnabled && FHideSender);
}

void TfrmMain::FollowTrayHost()
{
    const bool available = TrayAvailable();
    if (available == FTrayWasAvailable)
        return;
    FTrayWasAvailable = available;
    if (available) {
        // Docks the icon in the new tray, and puts a window that waited on
        // the taskbar for it where it was meant to go.
        if (FTrayIcon) {
            FTrayIcon->hide();
            FTrayIcon->show();
        }
        if (FWaitingForTray && isMinimized())
            Minimise(this);
    } else if (HiddenToTray()) {
        // Hidden in a tray that is gone, the program could not be reached.
        FWaitingForTray = true;
        MinimiseToTaskbar();
    }
}

std::string TfrmMain::MailClientHint(int ListenPort)
{
    return "Outgoing server: localhost, port " + std::to_string(ListenPort) +
           ", no encryption; user name and password: your provider's";
}

std::string TfrmMain::MailClientHint() const
{
    return MailClientHint(Relay.Hook.Port);
}

void TfrmMain::UpdateGuide()
{
    if (!FSMTPHost.empty()) {
        Guide->hide();
        return;
    }
    Guide->setText(QStringLiteral("To start, choose File \u2192 Settings and enter the outgoing (SMTP) server "
                                  "your e-mail provider gives you, with its port and security.\n"
                                  "Then set up your mail program to send through this one: ") +
                   FromBytes(MailClientHint()) + u'.');
    Guide->show();
}

void TfrmMain::TrayMessage(QSystemTrayIcon::ActivationReason Reason)
{
    switch (Reason) {
    case QSystemTrayIcon::Trigger:
        // A window minimised to the taskbar is not on screen either: the
        // click brings it up.
        if (WindowShown())
            Minimise(this);
        else
            Restore(this);
        break;
    case QSystemTrayIcon::Context:
        // The tray host opens the icon's own menu; its items are set from
        // the live settings first.
        SyncPopupMenu();
        break;
    default:
        break;
    }
}

bool TfrmMain::HiddenToTray() const
{
    return isHidden();
}

void TfrmMain::Minimise(QObject*)
{
    // With no tray to come back from, the taskbar is the way back; the
    // window goes into the tray once one comes up.
    FWaitingForTray = !TrayAvailable();
    FTrayWasAvailable = !FWaitingForTray;
    if (FWaitingForTray)
        MinimiseToTaskbar();
    else
        hide();
}

void TfrmMain::MinimiseToTaskbar()
{
    // Some window managers map a window that asks to start minimised as a
    // normal one: it is mapped first, then minimised once it is there.
    if (!isVisible() && QGuiApplication::platformName() == QStringLiteral("xcb")) {
        showNormal();
        // A minimise that arrives before the window manager has mapped the
        // window can be lost: it is asked again until it has taken, unless
        // the user has brought the window up meanwhile (Restore).
        for (const int delayMs : {0, 250, 1000, 2500})
            QTimer::singleShot(delayMs, this, [this] {
                if (FWaitingForTray && !isMinimized())
                    showMinimized();
            });
        return;
    }
    showMinimized();
}

void TfrmMain::Restore(QObject*)
{
    FWaitingForTray = false;
    showNormal();
    raise();
    activateWindow();
}

// ---------------------------------------------------------------------------
// Menu commands

void TfrmMain::mnuFileEnabledClick(QObject*)
{
    mnuFileEnabled->setChecked(!mnuFileEnabled->isChecked());
    mnuFileHideSender->setEnabled(mnuFileEnabled->isChecked());
    FHideEnabled = mnuFileEnabled->isChecked();
    // The switch has changed whether the save below works or not: the log
    // and the tray say so at once.
    if (FWarnPending && FHideEnabled) {
        LogMessage("Address masking enabled.");
        FWarnPending = false;
    } else {
        LogSwitch("Address masking", FHideEnabled);
    }
    UpdateTrayState();
    SaveAllSettings();
}

void TfrmMain::mnuFileHideSenderClick(QObject*)
{
    mnuFileHideSender->setChecked(!mnuFileHideSender->isChecked());
    FHideSender = mnuFileHideSender->isChecked();
    LogSwitch("Sender masking", FHideSender);
    SaveAllSettings();
}

void TfrmMain::LogSwitch(const char* What, bool On)
{
    LogMessage(std::string(What) + (On ? " switched on." : " switched off."));
}

void TfrmMain::mnuFileStartAtLoginClick(QObject*)
{
    // The check mark says what the file is, whatever happened.
    struct TFollowFile {
        QAction* Item;
        ~TFollowFile() { Item->setChecked(AutostartEnabled()); }
    } follow{mnuFileStartAtLogin};
    if (AutostartEnabled()) {
        DisableAutostart();
        LogMessage("Start at login switched off.");
    } else {
        EnableAutostart(ProgramPath(), FStartDir);
        LogMessage("Start at login switched on.");
    }
}

void TfrmMain::mnuFileSettingsClick(QObject*)
{
    if (!frmSettings)
        return;
    frmSettings->Fill(*this);
    CentreOn(*frmSettings, *this);
    frmSettings->show();
    frmSettings->raise();
    frmSettings->activateWindow();
}

void TfrmMain::mnuFileClearLogClick(QObject*)
{
    FLogBatch.stop();
    FPendingLines.clear();
    FFollowingLastLine = false;
    Log->clear();
}

void TfrmMain::mnuFileExitClick(QObject*)
{
    close();
}

void TfrmMain::mnuHelpAboutClick(QObject*)
{
    if (!frmAboutBox)
        return;
    CentreOn(*frmAboutBox, *this);
    frmAboutBox->show();
    frmAboutBox->raise();
    frmAboutBox->activateWindow();
}

#include "ui/Unit1.h"

#include "platform/errors.h"
#include "settings/settings_store.h"
#include "ui/FormStyle.h"
#include "ui/ProgramIcon.h"
#include "ui/Unit2.h"
#include "ui/Unit3.h"

#include <QCloseEvent>
#include <QCursor>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QStyledItemDelegate>
#include <QTime>

#include <filesystem>

namespace {

constexpr QPoint Place{-2, 104};
constexpr QSize OuterSize{616, 459};
constexpr QRect LogPlace{8, 0, 594, 406};
// The pop-up menu opens up and to the left of the cursor, so that it does
// not cover the tray icon it belongs to.
constexpr QPoint PopupOffset{80, 100};

// Log lines sit 13 pixels apart whatever the style would make of the font,
// so that the log shows as many lines as it was laid out for.
class TFixedRowHeight : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(Option, Index);
        size.setHeight(TfrmMain::LogItemHeight);
        return size;
    }
};

QString FromBytes(const std::string& Text)
{
    return QString::fromLocal8Bit(Text.data(), static_cast<qsizetype>(Text.size()));
}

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
    Guarded([this] { FormCreate(this); });
}

TfrmMain::TfrmMain(TDeferFormCreate, QWidget* Parent)
    : QMainWindow(Parent),
      Relay(*this, [this](const std::string& Text) { LogMessage(Text); }, this),
      FStartDir(std::filesystem::current_path().string()),
      FTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable())
{
    BuildWindow();
    BuildMainMenu();
    BuildPopupMenu();
    // The listener may open on a later attempt, after ApplySettings has
    // set the menu item from its state.
    Relay.OnListening = [this] { SetFileEnabledItem(true, FHideEnabled); };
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
    setFont(FormFont(FormFontPixels));
    move(Place);
    resize(OuterSize);

    auto* client = new QWidget(this);
    setCentralWidget(client);
    Log = new QListWidget(client);
    Log->setObjectName("Log");
    Log->setGeometry(LogPlace);
    Log->setSelectionMode(QAbstractItemView::SingleSelection);
    Log->setItemDelegate(new TFixedRowHeight(Log));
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
    mnuFileExit = AddItem(mnuFile, "mnuFileExit", "E&xit");
    mnuFileExit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));

    mnuHelp = MainMenu->addMenu(QStringLiteral("&Help"));
    mnuHelp->setObjectName("mnuHelp");
    mnuHelpAbout = AddItem(mnuHelp, "mnuHelpAbout", "&About");

    WireClick(this, mnuFileEnabled, &TfrmMain::mnuFileEnabledClick);
    WireClick(this, mnuFileHideSender, &TfrmMain::mnuFileHideSenderClick);
    WireClick(this, mnuFileSettings, &TfrmMain::mnuFileSettingsClick);
    WireClick(this, mnuFileClearLog, &TfrmMain::mnuFileClearLogClick);
    WireClick(this, mnuFileExit, &TfrmMain::mnuFileExitClick);
    WireClick(this, mnuHelpAbout, &TfrmMain::mnuHelpAboutClick);
}

void TfrmMain::BuildPopupMenu()
{
    // Opened only by TrayMessage, never by a click of its own.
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
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

void TfrmMain::FormCreate(QObject*)
{
    FDestroyPending = true;
    RegisterTrayIcon();
    FSettings = std::make_unique<TStringList>();
    LoadSettings(*FSettings);
    DefaultSettings(*FSettings);
    ApplySettings();
    FWarnPending = false;
    if (FSMTPHost.empty()) {
        LogMessage("Warning: Server name not loaded.  Use File->Settings to fix.");
        Restore(this);
    } else if (FHideEnabled) {
        Minimise(this);
    } else {
        LogMessage("Warning: Address masking is NOT enabled.");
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
        if (FSettings)
            SaveAllSettings();
    });
    FSettings.reset();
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

void TfrmMain::LogMessage(const std::string& Text)
{
    const QLocale locale = QLocale::system();
    const QString time = locale.toString(QTime::currentTime(), LogTimeFormat(locale));
    Log->addItem(QLatin1Char('[') + time + QStringLiteral("]  ") + FromBytes(Text));
    // Follow new lines while the last one is selected; leave an earlier
    // line the user picked alone.
    if (Log->count() == Log->currentRow() + 2) {
        Log->setCurrentRow(Log->count() - 1);
        Log->scrollToItem(Log->currentItem());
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
    ::ApplySettings(*FSettings, *this, *this);
}

void TfrmMain::ActivateListener()
{
    Relay.ActivateListener();
}

bool TfrmMain::ListenerActive() const
{
    return Relay.Hook.Active();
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
    connect(FTrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason Reason) { Guarded([&] { TrayMessage(Reason); }); });
    FTrayIcon->show();
}

void TfrmMain::RemoveTrayIcon()
{
    delete FTrayIcon;
    FTrayIcon = nullptr;
}

void TfrmMain::TrayMessage(QSystemTrayIcon::ActivationReason Reason)
{
    switch (Reason) {
    case QSystemTrayIcon::Trigger:
        if (HiddenToTray())
            Restore(this);
        else
            Minimise(this);
        break;
    case QSystemTrayIcon::Context: {
        const QPoint at = QCursor::pos() - PopupOffset;
        mnuPopEnabled->setChecked(FHideEnabled);
        mnuPopMaskSender->setEnabled(FHideEnabled);
        mnuPopMaskSender->setChecked(FHideEnabled && FHideSender);
        mnuPop->popup(at);
        break;
    }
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
    // With no tray to come back from, the taskbar is the way back.
    if (FTrayAvailable)
        hide();
    else
        showMinimized();
}

void TfrmMain::Restore(QObject*)
{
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
    SaveAllSettings();
    if (FWarnPending && FHideEnabled) {
        LogMessage("Address masking enabled.");
        FWarnPending = false;
    }
}

void TfrmMain::mnuFileHideSenderClick(QObject*)
{
    mnuFileHideSender->setChecked(!mnuFileHideSender->isChecked());
    FHideSender = mnuFileHideSender->isChecked();
    SaveAllSettings();
}

void TfrmMain::mnuFileSettingsClick(QObject*)
{
    if (!frmSettings)
        return;
    frmSettings->SMTPName->setText(FromBytes(FSMTPHost));
    frmSettings->show();
    frmSettings->raise();
    frmSettings->activateWindow();
}

void TfrmMain::mnuFileClearLogClick(QObject*)
{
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
    frmAboutBox->show();
    frmAboutBox->raise();
    frmAboutBox->activateWindow();
}

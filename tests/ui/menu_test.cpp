// The menu commands, from the main menu and from the tray's pop-up menu.

#include "tests/ui/ui_fixture.h"

#include <QLineEdit>
#include <QMenu>
#include <QTest>

#include <algorithm>
#include <ostream>

namespace {

using namespace uitest;

// Both texts have a host and CRLF line ends; the first starts with masking on, the second with
// masking off, each with sender hiding off.
const char* const HostOnMaskingOn = "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n";
const char* const HostMaskingOff = "SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=0\r\n";

std::string IniFor(bool HideEnabled, bool HideSender)
{
    // The file as the program must write it after a toggle: the three lines with these switches,
    // followed by LaterDefaultLines. IniFor(true, false) gives "HideEnabled=1" and "HideSender=0".
    return std::string("SMTPHost=127.0.0.1\r\nHideEnabled=") + (HideEnabled ? "1" : "0") +
           "\r\nHideSender=" + (HideSender ? "1" : "0") + "\r\n" + LaterDefaultLines;
}

class Menus : public TWindowTest {
protected:
    // Opens the tray icon's menu as a right click on the icon does (the
    // tray host opens the icon's own menu) and clicks Item in it.
    void OpenPopup()
    {
        // The pop-up is opened without a real click, so this checks first that the tray icon's own
        // menu is mnuPop.
        ASSERT_EQ(frmMain->FTrayIcon->contextMenu(), frmMain->mnuPop);
        // Reports a right click on the icon and then emits aboutToShow as a menu about to appear
        // does, so whatever refreshes the items on each opening runs.
        frmMain->TrayMessage(QSystemTrayIcon::Context);
        emit frmMain->mnuPop->aboutToShow();
    }
    void ClickInPopup(QAction* Item)
    {
        OpenPopup();
        Item->trigger();
    }

    void ExpectMainMenuFollows(const char* Step)
    {
        SCOPED_TRACE(Step);
        TfrmMain& m = *frmMain;
        // The main Hide Sender item is enabled only while masking is on, but keeps its check mark
        // either way.
        EXPECT_EQ(m.mnuFileEnabled->isChecked(), m.FHideEnabled);
        EXPECT_EQ(m.mnuFileHideSender->isEnabled(), m.FHideEnabled);
        EXPECT_EQ(m.mnuFileHideSender->isChecked(), m.FHideSender);
        // Every toggle is written at once.
        EXPECT_EQ(ReadIni(), IniFor(m.FHideEnabled, m.FHideSender));
    }
};

enum class Via { MainMenu, Popup };
enum class Switch { Masking, Sender };

struct ToggleStep {
    Via From;
    Switch What;
    bool HideEnabledAfter;
    bool HideSenderAfter;
};

TEST_F(Menus, BothMenusKeepChecksEnabledStatesAndFileInStep)
{
    WriteIni(HostOnMaskingOn);
    TfrmMain& m = Start();
    ASSERT_TRUE(m.mnuFileEnabled->isEnabled());

    // Starting from masking on and sender hiding off, each step flips one switch from one of the
    // two menus; step 1 turns masking off while sender hiding keeps its true value for step 2.
    const ToggleStep steps[] = {
        {Via::MainMenu, Switch::Sender, true, true},
        {Via::MainMenu, Switch::Masking, false, true}, // sender keeps its mark while disabled
        {Via::Popup, Switch::Masking, true, true},
        {Via::Popup, Switch::Sender, true, false},
        {Via::Popup, Switch::Masking, false, false},
        {Via::MainMenu, Switch::Masking, true, false},
        {Via::Popup, Switch::Sender, true, true},
    };
    int index = 0;
    for (const ToggleStep& step : steps) {
        const bool popup = step.From == Via::Popup;
        QAction* item = step.What == Switch::Masking ? (popup ? m.mnuPopEnabled : m.mnuFileEnabled)
                                                     : (popup ? m.mnuPopMaskSender : m.mnuFileHideSender);
        if (popup)
            ClickInPopup(item);
        else
            item->trigger();
        EXPECT_EQ(m.FHideEnabled, step.HideEnabledAfter) << "step " << index;
        EXPECT_EQ(m.FHideSender, step.HideSenderAfter) << "step " << index;
        ExpectMainMenuFollows(("step " + std::to_string(index)).c_str());
        ++index;
    }
    // Every toggle wrote the file without a reported error.
    EXPECT_TRUE(Errors.empty());
}

struct PopupCase {
    bool HideEnabled;
    bool HideSender;
    bool EnabledChecked;
    bool MaskSenderEnabled;
    bool MaskSenderChecked;
};

// The switches are set directly, bypassing both menus, so the pop-up can only be right if it reads
// the live values each time it opens.
TEST_F(Menus, PopupItemsFollowTheLiveSettingsOnEveryOpening)
{
    WriteIni(HostOnMaskingOn);
    TfrmMain& m = Start();
    const PopupCase cases[] = {
        {true, false, true, true, false},
        {true, true, true, true, true},
        {false, true, false, false, false}, // masking off: sender masking shown off
        {false, false, false, false, false},
        {true, true, true, true, true},
    };
    for (const PopupCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "HideEnabled=" << c.HideEnabled << " HideSender=" << c.HideSender);
        m.FHideEnabled = c.HideEnabled;
        m.FHideSender = c.HideSender;
        OpenPopup();
        EXPECT_EQ(m.mnuPopEnabled->isChecked(), c.EnabledChecked);
        EXPECT_EQ(m.mnuPopMaskSender->isEnabled(), c.MaskSenderEnabled);
        EXPECT_EQ(m.mnuPopMaskSender->isChecked(), c.MaskSenderChecked);
    }
}

TEST_F(Menus, PopupFollowsChangesMadeInTheMainMenu)
{
    WriteIni(HostOnMaskingOn);
    TfrmMain& m = Start();
    m.mnuFileHideSender->trigger();
    m.TrayMessage(QSystemTrayIcon::Context);
    EXPECT_TRUE(m.mnuPopMaskSender->isChecked());
    // Closes the pop-up before the next opening.
    m.mnuPop->hide();

    m.mnuFileEnabled->trigger();
    m.TrayMessage(QSystemTrayIcon::Context);
    EXPECT_FALSE(m.mnuPopEnabled->isChecked());
    EXPECT_FALSE(m.mnuPopMaskSender->isEnabled());
    EXPECT_FALSE(m.mnuPopMaskSender->isChecked());
    m.mnuPop->hide();
}

TEST_F(Menus, MaskingEnabledLineComesOnceAndOnlyAfterTheWarning)
{
    struct Case {
        const char* Ini;
        int ExpectedLines;
    } cases[] = {{HostMaskingOff, 1}, {HostOnMaskingOn, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ini);
        WriteIni(c.Ini);
        TfrmMain& m = Start();
        for (int i = 0; i < 4; ++i)
            (i % 2 ? m.mnuPopEnabled : m.mnuFileEnabled)->trigger();
        const auto texts = LogTexts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), MaskingEnabled), c.ExpectedLines);
        EXPECT_FALSE(m.FWarnPending);
        // Ends this run before the next case starts its own.
        Stop();
    }
}

TEST_F(Menus, PopupEnabledWorksWhileTheMainItemIsDisabled)
{
    TfrmMain& m = Start(); // no host: no listener
    ASSERT_FALSE(m.mnuFileEnabled->isEnabled());
    ASSERT_TRUE(m.FHideEnabled);

    // QAction::trigger does nothing on a disabled action, so the switch must stay on.
    m.mnuFileEnabled->trigger(); // a disabled item cannot be clicked
    EXPECT_TRUE(m.FHideEnabled);

    ClickInPopup(m.mnuPopEnabled);
    EXPECT_FALSE(m.FHideEnabled);
    EXPECT_FALSE(m.mnuFileEnabled->isChecked());
    // Without a host the file is still saved, with an empty SMTPHost and masking now off.
    EXPECT_EQ(ReadIni(), "SMTPHost=\r\nHideEnabled=0\r\nHideSender=0\r\n" + LaterDefaultLines);
}

TEST_F(Menus, FailedSaveIsShownAndTheSwitchStaysChanged)
{
    WriteIni(HostOnMaskingOn);
    TfrmMain& m = Start();
    // A directory that does not exist makes the next save fail; exactly one error is reported and
    // the switch and its check mark keep the new value.
    m.FStartDir = Dir() + "/gone";
    m.mnuFileHideSender->trigger();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_TRUE(m.FHideSender);
    EXPECT_TRUE(m.mnuFileHideSender->isChecked());
}

TEST_F(Menus, ClearLogThenTheNextLineIsSelected)
{
    TfrmMain& m = Start();
    m.LogMessage("one");
    m.FlushLog();
    m.mnuFileClearLog->trigger();
    EXPECT_EQ(m.Log->count(), 0);
    m.LogMessage("two");
    m.FlushLog();
    EXPECT_EQ(m.Log->currentRow(), 0);
}

TEST_F(Menus, SettingsAndAboutOpenWithoutBlockingTheMainWindow)
{
    WriteIni(HostMaskingOff);
    TfrmMain& m = Start();
    // Stale text in the settings form must be replaced by the loaded host when the form opens.
    frmSettings->SMTPName->setText("stale");

    m.mnuFileSettings->trigger();
    EXPECT_TRUE(frmSettings->isVisible());
    EXPECT_FALSE(frmSettings->isModal());
    EXPECT_EQ(frmSettings->SMTPName->text(), "127.0.0.1");

    m.mnuHelpAbout->trigger();
    EXPECT_TRUE(frmAboutBox->isVisible());
    EXPECT_FALSE(frmAboutBox->isModal());
    // Neither window is modal, so no widget blocks input to the main window.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The main window still takes commands.
    m.mnuFileEnabled->trigger();
    // Masking started off here, so one toggle turns it on.
    EXPECT_TRUE(m.FHideEnabled);
}

TEST_F(Menus, ExitHasCtrlQ)
{
    TfrmMain& m = Start();
    EXPECT_EQ(m.mnuFileExit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    int closed = 0;
    QObject::connect(&m, &TfrmMain::Closed, [&closed] { ++closed; });
    // The window is made active so the Ctrl+Q shortcut reaches it; Closed must be emitted exactly
    // once.
    QApplication::setActiveWindow(&m);
    QTest::keyClick(&m, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(closed, 1);
}

struct CaptionCase {
    const char* Object;
    const char* Caption;
};

TEST_F(Menus, CaptionsAndInitialStates)
{
    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    const CaptionCase cases[] = {
        {"mnuFile", "&File"},          {"mnuFileEnabled", "&Enabled"}, {"mnuFileHideSender", "&Hide Sender"},
        {"mnuFileSettings", "&Settings"}, {"mnuFileClearLog", "Clear &Log"}, {"mnuFileExit", "E&xit"},
        {"mnuFileStartAtLogin", "Start at lo&gin"},
        {"mnuHelp", "&Help"},          {"mnuHelpAbout", "&About"},     {"mnuPopEnabled", "Enabled"},
        {"mnuPopMaskSender", "Mask sender"}, {"mnuPopHide", "Hide"},   {"mnuPopShow", "Show"},
        {"mnuPopExit", "Exit"},
    };
    for (const CaptionCase& c : cases) {
        SCOPED_TRACE(c.Object);
        // Each name is tried first as a menu, whose caption is its title, then as an action, whose
        // caption is its text; "&" marks the mnemonic letter.
        if (auto* menu = frmMain->findChild<QMenu*>(c.Object)) {
            EXPECT_EQ(menu->title(), c.Caption);
        } else if (auto* item = frmMain->findChild<QAction*>(c.Object)) {
            EXPECT_EQ(item->text(), c.Caption);
        } else {
            ADD_FAILURE() << "missing";
        }
    }
    EXPECT_TRUE(frmMain->mnuFileEnabled->isChecked());
    EXPECT_FALSE(frmMain->mnuFileHideSender->isChecked());
    EXPECT_TRUE(frmMain->mnuPopEnabled->isChecked());
    EXPECT_FALSE(frmMain->mnuPopMaskSender->isChecked());
    // The order of the main menu's and the pop-up's items.
    QStringList order;
    for (QAction* a : frmMain->mnuFile->actions())
        order << a->objectName();
    for (QAction* a : frmMain->mnuPop->actions())
        order << a->objectName();
    // Any unnamed action in either menu would add an empty name and a doubled comma, so this order
    // also rules out such entries.
    EXPECT_EQ(order.join(','), "mnuFileEnabled,mnuFileHideSender,mnuFileSettings,mnuFileClearLog,mnuFileStartAtLogin,mnuFileExit,"
                               "mnuPopEnabled,mnuPopMaskSender,mnuPopHide,mnuPopShow,mnuPopExit");
}

} // namespace

// The tray icon, clicks on it, and hiding to the tray.

#include "tests/ui/ui_fixture.h"

#include "ui/ProgramIcon.h"
#include "ui/TrayState.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

#include <ostream>

namespace {

using namespace uitest;

class Tray : public TWindowTest {};

TEST_F(Tray, IconHasTheProgramIconAndThePopupMenuAsItsOwn)
{
    TfrmMain& m = Start();
    ASSERT_NE(m.FTrayIcon, nullptr);
    EXPECT_FALSE(m.FTrayIcon->icon().isNull());
    // A QIcon that is not null can still fail to draw at a given size, so a pixmap at tray size is
    // asked for as well.
    EXPECT_FALSE(m.FTrayIcon->icon().pixmap(16, 16).isNull());
    EXPECT_FALSE(m.windowIcon().isNull());
    // Given to the icon, so that a StatusNotifierItem host gets it over
    // D-Bus and an XEmbed tray opens it on a right click.
    ASSERT_NE(m.FTrayIcon->contextMenu(), nullptr);
    EXPECT_EQ(m.FTrayIcon->contextMenu(), m.mnuPop);
    // Separators would show up here as empty captions, so the expected list also pins that the
    // menu holds exactly these five items in this order.
    std::vector<std::string> captions;
    for (const QAction* item : m.FTrayIcon->contextMenu()->actions())
        captions.push_back(item->text().toStdString());
    EXPECT_EQ(captions, (std::vector<std::string>{"Enabled", "Mask sender", "Hide", "Show", "Exit"}));
}

TEST_F(Tray, TheMenusItemsFollowTheLiveSettingsBeforeItOpens)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=1\r\n");
    TfrmMain& m = Start();
    EXPECT_TRUE(m.mnuPopEnabled->isChecked());
    EXPECT_TRUE(m.mnuPopMaskSender->isChecked());
    // Changed from the main menu: the tray's copy follows at once (a
    // StatusNotifierItem host may show its copy without asking first).
    m.mnuFileEnabled->trigger();
    EXPECT_FALSE(m.mnuPopEnabled->isChecked());
    EXPECT_FALSE(m.mnuPopMaskSender->isEnabled());
    EXPECT_FALSE(m.mnuPopMaskSender->isChecked());
    // Switching back brings the sender item's check back, so turning address masking off only
    // greys the sender item and leaves HideSender as it was.
    m.mnuFileEnabled->trigger();
    EXPECT_TRUE(m.mnuPopMaskSender->isEnabled());
    EXPECT_TRUE(m.mnuPopMaskSender->isChecked());
    // And when it opens.
    m.FHideEnabled = false;
    emit m.mnuPop->aboutToShow();
    EXPECT_FALSE(m.mnuPopEnabled->isChecked());
}

TEST_F(Tray, TheTipCountsTheMessagesMasked)
{
    WriteIni("SMTPHost=mail.example.org\r\nHideEnabled=1\r\nSMTPPort=465\r\nSMTPSecurity=tls\r\n");
    TfrmMain& m = Start();
    ASSERT_EQ(m.FTrayIcon->toolTip(), "Masking on: mail.example.org:465");
    // With no count set the tip ends at the port; a count of 1 adds the singular wording after a
    // comma, and 12 adds the plural.
    m.SetMaskedCount(1);
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Masking on: mail.example.org:465, 1 message masked");
    m.SetMaskedCount(12);
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Masking on: mail.example.org:465, 12 messages masked");
    m.mnuFileEnabled->trigger();
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Masking off: mail.example.org:465, 12 messages masked");
}

TEST_F(Tray, ASecuritySettingThatDidNotReadIsNotRelaying)
{
    WriteIni("SMTPHost=mail.example.org\r\nHideEnabled=1\r\n");
    TfrmMain& m = Start();
    ASSERT_EQ(m.TrayState(), TTrayState::MaskingOn);
    // What the settings store leaves in the live value for a setting it
    // cannot read: none of the kinds it knows.
    m.FSMTPSecurity = static_cast<TSmtpSecurity>(3);
    // The field was written directly, so the tray is refreshed by hand before its state is read.
    m.UpdateTrayState();
    EXPECT_EQ(m.TrayState(), TTrayState::SecurityNotUnderstood);
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Not relaying: the security setting is not understood");
    // The dialog shows no choice for it, and will not take none.
    m.mnuFileSettingsClick(&m);
    // The value 3 matches no entry in the combo box, so nothing is selected and the index is -1.
    EXPECT_EQ(frmSettings->SMTPSecurity->currentIndex(), -1);
    frmSettings->ButtonOK->click();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("Choose the security"), std::string::npos) << Errors[0];
    // The refusal keeps the dialog open, which lets the next lines pick a kind and confirm again.
    EXPECT_TRUE(frmSettings->isVisible());
    frmSettings->SMTPSecurity->setCurrentIndex(2);
    frmSettings->ButtonOK->click();
    // Index 2 of the combo box is Tls, and accepting the dialog also refreshes the tray state
    // without a separate call.
    EXPECT_EQ(m.FSMTPSecurity, TSmtpSecurity::Tls);
    EXPECT_EQ(m.TrayState(), TTrayState::MaskingOn);
}

// Compares icons by what they draw: both are rendered at one size and converted to one pixel
// format, so two icons match when their pixels do.
QImage ImageOf(const QIcon& Icon)
{
    return Icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

struct StateCase {
    const char* Name;
    const char* Ini; // nullptr: no file
    // When true, a loopback socket is held open on the listen port before start-up, so the
    // listener cannot bind it.
    bool BusyPort;
    TTrayState State;
    const char* Tip; // %1: the listen port
};

void PrintTo(const StateCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class TrayState : public TWindowTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(TrayState, IconAndTipSayTheStateInWords)
{
    const StateCase& c = GetParam();
    if (c.Ini)
        WriteIni(c.Ini);
    testsupport::Listening busy;
    if (c.BusyPort)
        busy = testsupport::ListenLoopback();

    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    frmMain->Relay.Hook.Port = c.BusyPort ? busy.Port : testsupport::FreePort();
    frmMain->Relay.Wait = [](int) {};
    frmMain->TrayAvailable = [] { return true; };
    frmMain->FormCreate(frmMain.get());

    EXPECT_EQ(frmMain->TrayState(), c.State);
    QString tip = QString::fromLatin1(c.Tip);
    // Only the PortTaken tip holds %1; it becomes the listen port the window was given, so the
    // expected tip follows the free or busy port chosen at run time.
    if (tip.contains(QStringLiteral("%1")))
        tip = tip.arg(frmMain->Relay.Hook.Port);
    EXPECT_EQ(frmMain->FTrayIcon->toolTip(), tip);
    // The icon must be the one TrayStateIcon draws for the same state, compared pixel by pixel.
    EXPECT_EQ(ImageOf(frmMain->FTrayIcon->icon()), ImageOf(TrayStateIcon(c.State)));
    if (c.BusyPort)
        testsupport::CloseFd(busy.Fd);
}

// AddressLiteral shows an IPv6 host in brackets before the port, and every case without SMTPPort
// shows the default 25; NoServer has no file at all, so no host is set.
INSTANTIATE_TEST_SUITE_P(
    States, TrayState,
    ::testing::Values(
        StateCase{"MaskingOn", "SMTPHost=mail.example.org\r\nHideEnabled=1\r\n", false, TTrayState::MaskingOn,
                  "Masking on: mail.example.org:25"},
        StateCase{"MaskingOff", "SMTPHost=mail.example.org\r\nHideEnabled=0\r\n", false, TTrayState::MaskingOff,
                  "Masking off: mail.example.org:25"},
        StateCase{"AddressLiteral", "SMTPHost=::1\r\nHideEnabled=1\r\n", false, TTrayState::MaskingOn,
                  "Masking on: [::1]:25"},
        StateCase{"NoServer", nullptr, false, TTrayState::NotRelaying, "Not relaying: no server set"},
        StateCase{"PortTaken", "SMTPHost=mail.example.org\r\nHideEnabled=1\r\n", true, TTrayState::NotRelaying,
                  "Not relaying: cannot listen on port %1"}),
    [](const ::testing::TestParamInfo<StateCase>& Info) { return std::string(Info.param.Name); });

TEST(TrayStateIcons, EachStateLooksDifferentAndMaskingOnIsTheProgramIcon)
{
    const QImage on = ImageOf(TrayStateIcon(TTrayState::MaskingOn));
    const QImage off = ImageOf(TrayStateIcon(TTrayState::MaskingOff));
    const QImage idle = ImageOf(TrayStateIcon(TTrayState::NotRelaying));
    // Masking on draws exactly the program's own icon; the other two states must differ from it
    // and from each other.
    EXPECT_EQ(on, ImageOf(ProgramIcon()));
    EXPECT_NE(on, off);
    EXPECT_NE(on, idle);
    EXPECT_NE(off, idle);
}

TEST(TrayStateTips, TheServerIsNamedWithItsPort)
{
    // The third argument supplies the server's port, joined to the host with a colon; the fourth,
    // 25, appears in neither tip.
    EXPECT_EQ(TrayStateTip(TTrayState::MaskingOn, "mail.example.org", 465, 25), "Masking on: mail.example.org:465");
    EXPECT_EQ(TrayStateTip(TTrayState::MaskingOff, "2001:db8::5", 587, 25), "Masking off: [2001:db8::5]:587");
}

TEST_F(Tray, EachSwitchChangeIsLoggedAndShownAtOnce)
{
    WriteIni("SMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\n");
    TfrmMain& m = Start();
    ASSERT_EQ(m.TrayState(), TTrayState::MaskingOn);
    // Start-up writes its own lines first; counting them here lets the check below see only the
    // lines the four switches add.
    const size_t before = LogTexts().size();

    m.mnuFileEnabled->trigger();
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Masking off: mail.example.org:25");
    EXPECT_EQ(ImageOf(m.FTrayIcon->icon()), ImageOf(TrayStateIcon(TTrayState::MaskingOff)));
    m.mnuPopEnabled->trigger();
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Masking on: mail.example.org:25");
    m.mnuFileHideSender->trigger();
    // Each switch is flipped from one menu and back from the other, and each flip adds exactly one
    // line, in order.
    m.mnuPopMaskSender->trigger();

    const std::vector<std::string> all = LogTexts();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Address masking switched off.", "Address masking switched on.",
                                               "Sender masking switched on.", "Sender masking switched off."}));
}

TEST_F(Tray, AServerSetInTheDialogShowsInTheTrayAtOnce)
{
    TfrmMain& m = Start();
    ASSERT_EQ(m.FTrayIcon->toolTip(), "Not relaying: no server set");
    m.mnuFileSettings->trigger();
    frmSettings->SMTPName->setText("127.0.0.1");
    frmSettings->ButtonOK->click();
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Masking on: 127.0.0.1:25");
}

// The desktop's tray host comes up after the program, as it often does at
// login.
TEST_F(Tray, ALateTrayHostIsFollowed)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n");
    bool trayUp = false;
    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    frmMain->Relay.Hook.Port = testsupport::FreePort();
    frmMain->Relay.Wait = [](int) {};
    // TrayAvailable reads trayUp each time it is called, so flipping the flag below changes what
    // the window sees at its next check.
    frmMain->TrayAvailable = [&trayUp] { return trayUp; };
    frmMain->FormCreate(frmMain.get());
    TfrmMain& m = *frmMain;
    // No tray yet: the program waits on the taskbar.
    EXPECT_TRUE(m.isVisible());
    EXPECT_TRUE(m.isMinimized());

    trayUp = true;
    // FollowTrayHost is called by hand after each change of trayUp; the test sends the window
    // nothing else.
    m.FollowTrayHost();
    EXPECT_FALSE(m.isVisible()) << "into the tray, where start-up meant it to be";
    // A Trigger first brings the hidden window up and restores it from minimised; the next Trigger
    // hides it to the tray again.
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(m.isVisible());
    EXPECT_FALSE(m.isMinimized());
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(m.isVisible());

    // The tray host goes away while the program is in it: back to the
    // taskbar, and into the tray again when a host returns.
    trayUp = false;
    m.FollowTrayHost();
    EXPECT_TRUE(m.isVisible());
    EXPECT_TRUE(m.isMinimized());
    trayUp = true;
    m.FollowTrayHost();
    EXPECT_FALSE(m.isVisible());
}

TEST_F(Tray, AWindowWaitingMinimisedForTheTrayComesUpOnAClickThenHidesToIt)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n");
    bool trayUp = false;
    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    frmMain->Relay.Hook.Port = testsupport::FreePort();
    frmMain->Relay.Wait = [](int) {};
    frmMain->TrayAvailable = [&trayUp] { return trayUp; };
    frmMain->FormCreate(frmMain.get());
    TfrmMain& m = *frmMain;
    ASSERT_TRUE(m.isMinimized());
    // Only the flag changes here; FollowTrayHost is not called, so the window is still minimised
    // when the click arrives.
    trayUp = true;
    // Minimised, the window is not on screen: the click brings it up
    // rather than hiding what the user cannot see.
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(m.isVisible());
    EXPECT_FALSE(m.isMinimized());
    // The next click asks for the tray at that moment: it is there now.
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(m.isVisible());
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(m.isVisible());
}

TEST_F(Tray, LeftClicksToggleBetweenTrayAndWindow)
{
    TfrmMain& m = Start(); // no host: starts shown
    ASSERT_TRUE(m.isVisible());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The icon's activated signal is emitted instead of calling TrayMessage, so the connection
        // from the icon to the handler is tested too; the second round shows that the toggle does
        // not drift.
        emit m.FTrayIcon->activated(QSystemTrayIcon::Trigger);
        EXPECT_FALSE(m.isVisible());
        EXPECT_TRUE(m.HiddenToTray());

        emit m.FTrayIcon->activated(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(m.isVisible());
        EXPECT_FALSE(m.isMinimized());
        EXPECT_FALSE(m.HiddenToTray());
    }
}

TEST_F(Tray, LeftClickOnTheMinimisedWindowBringsItUp)
{
    TfrmMain& m = Start();
    m.showMinimized();
    ASSERT_TRUE(m.isVisible()); // to Qt a minimised window is visible
    // WindowShown is false here although isVisible is true, which is how a click tells a minimised
    // window from one on screen.
    EXPECT_FALSE(m.WindowShown());
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(m.isVisible());
    EXPECT_FALSE(m.isMinimized());
    EXPECT_TRUE(m.WindowShown());
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(m.isVisible());
}

TEST_F(Tray, OtherClicksDoNothing)
{
    TfrmMain& m = Start();
    for (auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
        m.TrayMessage(reason);
        EXPECT_TRUE(m.isVisible());
        EXPECT_FALSE(m.mnuPop->isVisible());
    }
}

TEST_F(Tray, RightClickLeavesTheMenuToTheTrayAndItsHideAndShowWork)
{
    TfrmMain& m = Start();
    m.FHideEnabled = false;
    // A Context activation still refreshes the menu's checks from the live settings, as the
    // Enabled item turning unchecked shows.
    emit m.FTrayIcon->activated(QSystemTrayIcon::Context);
    // The tray host opens the icon's menu; the program only sets it.
    EXPECT_FALSE(m.mnuPop->isVisible());
    EXPECT_FALSE(m.mnuPopEnabled->isChecked());
    m.mnuPopHide->trigger();
    EXPECT_FALSE(m.isVisible());

    m.mnuPopShow->trigger();
    EXPECT_TRUE(m.isVisible());
}

TEST_F(Tray, WithoutATrayHidingMinimisesToTheTaskbar)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n");
    TfrmMain& m = Start(/*HaveTray=*/false);
    // Start-up with masking on would hide; with no tray the window stays
    // reachable.
    EXPECT_TRUE(m.isVisible());
    EXPECT_TRUE(m.isMinimized());

    m.mnuPopShow->trigger();
    EXPECT_FALSE(m.isMinimized());
    m.mnuPopHide->trigger();
    // Without a tray, Hide minimises instead of hiding, so the window stays visible to Qt and on
    // the taskbar.
    EXPECT_TRUE(m.isVisible());
    EXPECT_TRUE(m.isMinimized());
}

} // namespace

// The tray icon, clicks on it, and hiding to the tray.

#include "tests/ui/ui_fixture.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace {

using namespace uitest;

class Tray : public TWindowTest {};

TEST_F(Tray, IconHasTheProgramIconTheTipAndNoMenuOfItsOwn)
{
    TfrmMain& m = Start();
    ASSERT_NE(m.FTrayIcon, nullptr);
    EXPECT_EQ(m.FTrayIcon->toolTip(), "Velmarin");
    EXPECT_FALSE(m.FTrayIcon->icon().isNull());
    EXPECT_FALSE(m.FTrayIcon->icon().pixmap(16, 16).isNull());
    EXPECT_EQ(m.FTrayIcon->contextMenu(), nullptr);
    EXPECT_FALSE(m.windowIcon().isNull());
}

TEST_F(Tray, LeftClicksToggleBetweenTrayAndWindow)
{
    TfrmMain& m = Start(); // no host: starts shown
    ASSERT_TRUE(m.isVisible());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        emit m.FTrayIcon->activated(QSystemTrayIcon::Trigger);
        EXPECT_FALSE(m.isVisible());
        EXPECT_TRUE(m.HiddenToTray());

        emit m.FTrayIcon->activated(QSystemTrayIcon::Trigger);
        EXPECT_TRUE(m.isVisible());
        EXPECT_FALSE(m.isMinimized());
        EXPECT_FALSE(m.HiddenToTray());
    }
}

TEST_F(Tray, LeftClickOnTheMinimisedWindowHidesItToTheTray)
{
    TfrmMain& m = Start();
    m.showMinimized();
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(m.isVisible());
    m.TrayMessage(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(m.isVisible());
    EXPECT_FALSE(m.isMinimized());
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

TEST_F(Tray, RightClickOpensThePopupWhoseHideAndShowWork)
{
    TfrmMain& m = Start();
    emit m.FTrayIcon->activated(QSystemTrayIcon::Context);
    ASSERT_TRUE(m.mnuPop->isVisible());
    m.mnuPopHide->trigger();
    m.mnuPop->hide();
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
    EXPECT_TRUE(m.isVisible());
    EXPECT_TRUE(m.isMinimized());
}

} // namespace

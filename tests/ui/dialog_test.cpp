// The settings dialog and the About box.

#include "tests/ui/ui_fixture.h"

#include <QApplication>
#include <QFontInfo>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <functional>
#include <ostream>

namespace {

using namespace uitest;

// The four ways the settings dialog can be answered. The instantiation below pairs the first two
// with confirming and the last two with discarding.
enum class Answer { EnterInEditBox, ClickOK, EscInEditBox, ClickCancel };

// One parameter of the SettingsDialog suite. Name labels the generated test and its printed
// parameter, How picks the action, and Confirms selects which set of expectations the test checks.
struct AnswerCase {
    const char* Name;
    Answer How;
    bool Confirms;
};

// googletest calls PrintTo to show a parameter in its output; printing only the name gives
// readable output instead of a raw dump of the struct's bytes.
void PrintTo(const AnswerCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class SettingsDialog : public TWindowTest, public ::testing::WithParamInterface<AnswerCase> {
protected:
    // Performs one answer to the open dialog. The key cases send Return or Escape to the SMTPName
    // edit box, so they check that these keys work while the edit box has focus; the mouse cases
    // click the buttons. The parameter is written ::Answer because, inside this class, the plain
    // name Answer means this method.
    void Answer(::Answer How)
    {
        switch (How) {
        case Answer::EnterInEditBox:
            QTest::keyClick(frmSettings->SMTPName, Qt::Key_Return);
            break;
        case Answer::ClickOK:
            QTest::mouseClick(frmSettings->ButtonOK, Qt::LeftButton);
            break;
        case Answer::EscInEditBox:
            QTest::keyClick(frmSettings->SMTPName, Qt::Key_Escape);
            break;
        case Answer::ClickCancel:
            QTest::mouseClick(frmSettings->ButtonCancel, Qt::LeftButton);
            break;
        }
    }

    // Counts whole log lines equal to "Settings updated", so a line that only contains the phrase
    // does not count. The result is 1 after one confirm and 0 when the dialog was discarded.
    long SettingsUpdatedLines() const
    {
        const auto texts = LogTexts();
        return std::count(texts.begin(), texts.end(), "Settings updated");
    }
};

TEST_P(SettingsDialog, FirstHostConfirmedOpensTheListenerOtherwiseNothingChanges)
{
    const AnswerCase& c = GetParam();
    TfrmMain& m = Start(); // no host yet
    ASSERT_FALSE(m.Relay.Hook.Active());
    m.mnuFileSettings->trigger();
    ASSERT_TRUE(frmSettings->isVisible());
    // keyClicks adds to what the box already holds, and with no host yet that is nothing. The box
    // ends up with a leading space, which the confirming cases expect to find unchanged in the
    // stored host.
    QTest::keyClicks(frmSettings->SMTPName, " 127.0.0.1");

    Answer(c.How);

    // Every answer, confirming or not, must close the dialog without reporting an error.
    EXPECT_FALSE(frmSettings->isVisible());
    EXPECT_TRUE(Errors.empty());
    if (c.Confirms) {
        // As typed: no trimming.
        EXPECT_EQ(m.FSMTPHost, " 127.0.0.1");
        EXPECT_EQ(SettingsUpdatedLines(), 1);
        // The host is written exactly as typed, space included after the "=", followed by the two
        // flags and then the fixture's LaterDefaultLines.
        EXPECT_EQ(ReadIni(), "SMTPHost= 127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n" + LaterDefaultLines);
        // Before the answer the listener was inactive; confirming the first host is what opens it
        // and enables the Enabled menu item.
        EXPECT_TRUE(m.Relay.Hook.Active());
        EXPECT_TRUE(m.mnuFileEnabled->isEnabled());
    } else {
        EXPECT_EQ(m.FSMTPHost, "");
        EXPECT_EQ(SettingsUpdatedLines(), 0);
        EXPECT_EQ(ReadIni(), "<none>");
        EXPECT_FALSE(m.Relay.Hook.Active());
    }
}

// The lambda names each generated test after its case, for example
// Answers/SettingsDialog.FirstHostConfirmedOpensTheListenerOtherwiseNothingChanges/ClickOK. These
// names contain only letters, which googletest requires.
INSTANTIATE_TEST_SUITE_P(Answers, SettingsDialog,
                         ::testing::Values(AnswerCase{"EnterInEditBox", Answer::EnterInEditBox, true},
                                           AnswerCase{"ClickOK", Answer::ClickOK, true},
                                           AnswerCase{"EscInEditBox", Answer::EscInEditBox, false},
                                           AnswerCase{"ClickCancel", Answer::ClickCancel, false}),
                         [](const ::testing::TestParamInfo<AnswerCase>& Info) {
                             return std::string(Info.param.Name);
                         });

class SettingsConfirm : public TWindowTest {};

TEST_F(SettingsConfirm, TheLogSaysInWordsWhereItListensAndRelaysEachTimeThatChanges)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n");
    TfrmMain& m = Start();
    ASSERT_TRUE(m.Relay.Hook.Active());
    // Counts exact matches against the current log. It is a lambda capturing this so that each
    // call reads the log afresh.
    const auto count = [this](const std::string& Line) {
        const auto texts = LogTexts();
        return std::count(texts.begin(), texts.end(), Line);
    };
    // The Listening line names both loopback addresses with the same port, so the expected text is
    // built from the port the hook actually bound.
    const int oldPort = m.Relay.Hook.BoundPort();
    const std::string oldListening =
        "Listening on 127.0.0.1:" + std::to_string(oldPort) + " and [::1]:" + std::to_string(oldPort);
    EXPECT_EQ(count(oldListening), 1);

    const int newPort = testsupport::FreePort();
    m.mnuFileSettings->trigger();
    frmSettings->SMTPName->setText(QStringLiteral("smtp.example.org"));
    frmSettings->SMTPPort->setText(QStringLiteral("587"));
    // The combo index comes from casting the enum, so this only selects StartTls if the combo's
    // item order matches TSmtpSecurity's enumerator order. The choice shows as "(STARTTLS)" in the
    // Relaying line.
    frmSettings->SMTPSecurity->setCurrentIndex(static_cast<int>(TSmtpSecurity::StartTls));
    frmSettings->ListenPort->setText(QString::number(newPort));
    frmSettings->ButtonOK->click();
    // googletest evaluates the streamed Errors[0] only when the assertion fails, and then Errors
    // is not empty.
    ASSERT_TRUE(Errors.empty()) << Errors[0];
    ASSERT_EQ(m.Relay.Hook.BoundPort(), newPort);
    EXPECT_EQ(count("Listening on 127.0.0.1:" + std::to_string(newPort) + " and [::1]:" + std::to_string(newPort)), 1);
    EXPECT_EQ(count("Relaying to smtp.example.org:587 (STARTTLS)"), 1);
    // Nothing changed: nothing more is said.
    m.mnuFileSettings->trigger();
    // Confirming again with nothing changed must add no Relaying line and no Listening line. Both
    // counts stay at 1, and the old Listening line, logged once at start, is not repeated.
    frmSettings->ButtonOK->click();
    EXPECT_EQ(count("Relaying to smtp.example.org:587 (STARTTLS)"), 1);
    EXPECT_EQ(count(oldListening), 1);
}

TEST_F(SettingsConfirm, EmptyHostIsStoredAndTheOpenListenerStaysOpen)
{
    // Start reads HideEnabled=0 and HideSender=1 from this file; those values must come back
    // unchanged in the rewritten file and in the menu.
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=1\r\n");
    TfrmMain& m = Start();
    const int port = m.Relay.Hook.BoundPort();
    ASSERT_TRUE(m.Relay.Hook.Active());

    m.mnuFileSettings->trigger();
    frmSettings->SMTPName->clear();
    // Confirming an empty host stores it but leaves the listener on its old port.
    frmSettings->ButtonOK->click();

    EXPECT_FALSE(frmSettings->isVisible());
    EXPECT_EQ(ReadIni(), "SMTPHost=\r\nHideEnabled=0\r\nHideSender=1\r\n" + LaterDefaultLines);
    EXPECT_TRUE(m.Relay.Hook.Active());
    EXPECT_EQ(m.Relay.Hook.BoundPort(), port);
    EXPECT_TRUE(m.mnuFileEnabled->isEnabled());
    // With masking off, the Hide sender item is disabled yet stays checked, because its stored
    // value is still 1.
    EXPECT_FALSE(m.mnuFileHideSender->isEnabled());
    EXPECT_TRUE(m.mnuFileHideSender->isChecked());
}

TEST_F(SettingsConfirm, SameHostAgainStillLogsAndRewritesTheFile)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n; note\r\n");
    TfrmMain& m = Start();
    // The file is deleted after start, so the file checked below is written from the settings read
    // at start-up. The "; note" line reappears, which shows that such a line is kept from the read
    // and written back.
    std::filesystem::remove(IniPath());

    m.mnuFileSettings->trigger();
    frmSettings->ButtonOK->click();

    // "Settings updated" is logged on every confirm, even with the same host, unlike the Relaying
    // line, which is logged only when the target changes.
    EXPECT_EQ(LogTexts().back(), "Settings updated");
    EXPECT_EQ(ReadIni(), "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n; note\r\n" + LaterDefaultLines);
    EXPECT_EQ(m.FSMTPHost, "127.0.0.1");
}

TEST_F(SettingsConfirm, FailedSaveKeepsTheDialogOpenWithTheErrorShown)
{
    TfrmMain& m = Start();
    // Points the start directory at a path that does not exist, so saving the settings file fails;
    // the error must name that path.
    m.FStartDir = Dir() + "/gone";
    m.mnuFileSettings->trigger();
    frmSettings->SMTPName->setText("127.0.0.1");

    QTest::keyClick(frmSettings->SMTPName, Qt::Key_Return);

    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("gone"), std::string::npos) << Errors[0];
    EXPECT_TRUE(frmSettings->isVisible());
    // The host went live before the save; the apply did not run.
    EXPECT_EQ(m.FSMTPHost, "127.0.0.1");
    EXPECT_EQ(LogTexts().back(), "Settings updated");
    // The listener stays closed: start-up had no host, and the apply step did not run.
    EXPECT_FALSE(m.Relay.Hook.Active());
}

// A value in the file that does not read is the file's problem, not the
// dialog's: it is shown again, the confirmed settings take effect, masking
// stays on, the dialog closes and the user's text stays in the file.
TEST_F(SettingsConfirm, AValueThatDoesNotReadIsShownAndTheRestTakesEffect)
{
    // "yes" is not a value HideEnabled accepts. Start reports one error and still leaves masking
    // on.
    WriteIni("SMTPHost=\r\nHideEnabled=yes\r\nHideSender=0\r\n");
    TfrmMain& m = Start();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_TRUE(m.FHideEnabled);

    m.mnuFileSettings->trigger();
    frmSettings->SMTPName->setText("127.0.0.1");
    frmSettings->ButtonOK->click();

    // The confirm reports the bad value a second time, quoted, and yet closes the dialog and opens
    // the listener.
    ASSERT_EQ(Errors.size(), 2u);
    EXPECT_NE(Errors[1].find("\"yes\""), std::string::npos) << Errors[1];
    EXPECT_FALSE(frmSettings->isVisible());
    EXPECT_TRUE(m.Relay.Hook.Active());
    EXPECT_TRUE(m.FHideEnabled);
    EXPECT_TRUE(m.mnuFileEnabled->isChecked());
    // Only the host changes in the file; the user's unreadable "yes" is kept as written.
    EXPECT_EQ(ReadIni(), "SMTPHost=127.0.0.1\r\nHideEnabled=yes\r\nHideSender=0\r\n" + LaterDefaultLines);
}

// Return and Escape are handled by the dialog; ordinary typing and Backspace must still edit the
// box and leave the dialog open.
TEST_F(SettingsConfirm, OtherKeysReachTheEditBox)
{
    Start();
    frmMain->mnuFileSettings->trigger();
    frmSettings->SMTPName->clear();
    QTest::keyClicks(frmSettings->SMTPName, "mail.example");
    QTest::keyClick(frmSettings->SMTPName, Qt::Key_Backspace);
    EXPECT_EQ(frmSettings->SMTPName->text(), "mail.exampl");
    EXPECT_TRUE(frmSettings->isVisible());
}

class AboutBox : public TWindowTest {};

TEST_F(AboutBox, TextToTheByteThenTheVersion)
{
    // Built directly, without Start, since only the box's own widgets are checked.
    TfrmAboutBox box;
    EXPECT_EQ(box.AboutBoxLabel->text().toStdString(),
              "Velmarin is a filter program that deletes e-mail addresses (in To, Cc and Bcc fields) when the "
              "e-mail is being sent to the SMTP server to avoid the disclosure of recipient addresses.  "
              "Sender address masking is optional.");
    EXPECT_TRUE(box.AboutBoxLabel->wordWrap());
    EXPECT_EQ(box.AboutBoxLabel->alignment(), Qt::AlignCenter);
    // A little larger than the application's font.
    EXPECT_GT(QFontInfo(box.AboutBoxLabel->font()).pixelSize(), QFontInfo(QApplication::font()).pixelSize());
    EXPECT_EQ(box.AboutBoxLabel->font().family(), QApplication::font().family());
    EXPECT_TRUE(box.AboutBoxLabel->autoFillBackground());
    // The version from the build, below the text.
    EXPECT_EQ(box.AboutBoxVersion->text().toStdString(), std::string("Version ") + TfrmAboutBox::Version);
    // The build must supply a version; "unknown" means none was supplied.
    EXPECT_NE(std::string(TfrmAboutBox::Version), "unknown");
    box.show();
    // show() lays the box out; before that the geometries are not final.
    EXPECT_GE(box.AboutBoxVersion->geometry().top(), box.AboutBoxLabel->geometry().bottom());
}

TEST_F(AboutBox, TextAndBackgroundComeFromTheThemeInLightAndDark)
{
    struct Theme {
        const char* Name;
        QColor Base;
        QColor Text;
    } themes[] = {{"light", Qt::white, Qt::black}, {"dark", QColor(0x20, 0x20, 0x20), QColor(0xee, 0xee, 0xee)}};
    for (const Theme& t : themes) {
        SCOPED_TRACE(t.Name);
        TfrmAboutBox box;
        QPalette palette = box.palette();
        palette.setColor(QPalette::Base, t.Base);
        palette.setColor(QPalette::Text, t.Text);
        // Base and Window get the same colour, as do Text and WindowText, so the checks hold
        // whichever role the label paints with.
        palette.setColor(QPalette::Window, t.Base);
        palette.setColor(QPalette::WindowText, t.Text);
        box.setPalette(palette);
        box.show();
        const QImage image = box.AboutBoxLabel->grab().toImage();
        // The field's corner is the background, and some pixel of the text
        // is far from it.
        EXPECT_EQ(image.pixelColor(1, 1), t.Base);
        bool textSeen = false;
        // Stops at the first pixel whose lightness differs from the background by more than 100
        // (of 0 to 255). The differences here are 206 (dark) and 255 (light), so text pixels clear
        // that threshold easily.
        for (int y = 0; y < image.height() && !textSeen; ++y)
            for (int x = 0; x < image.width() && !textSeen; ++x)
                textSeen = std::abs(image.pixelColor(x, y).lightness() - t.Base.lightness()) > 100;
        EXPECT_TRUE(textSeen);
    }
}

TEST_F(AboutBox, OkAndEscHideIt)
{
    Start();
    // One closer clicks the box's OK button; the other sends Escape to the box itself.
    const std::function<void()> closers[] = {
        [this] { QTest::mouseClick(frmAboutBox->AboutBoxButton, Qt::LeftButton); },
        [this] { QTest::keyClick(frmAboutBox.get(), Qt::Key_Escape); },
    };
    for (const auto& close : closers) {
        frmMain->mnuHelpAbout->trigger();
        ASSERT_TRUE(frmAboutBox->isVisible());
        close();
        EXPECT_FALSE(frmAboutBox->isVisible());
    }
    // Shown and hidden, never recreated.
    frmMain->mnuHelpAbout->trigger();
    EXPECT_TRUE(frmAboutBox->isVisible());
}

// Object is the object name looked up in the windows; Caption is the text expected on that widget.
struct GeometryCase {
    const char* Object;
    const char* Caption;
    QRect Place;
};

class Layout : public TWindowTest {};

TEST_F(Layout, CaptionsPlacesAndStartingSizes)
{
    // The windows are built here directly, not through Start, and none is shown yet, so the checks
    // see the sizes set when the windows were constructed.
    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    frmSettings = std::make_unique<TfrmSettings>(*frmMain);
    frmAboutBox = std::make_unique<TfrmAboutBox>();
    const GeometryCase captions[] = {
        {"Label1", "SMTP server", {}},
        {"ButtonOK", "OK", {}},
        {"ButtonCancel", "Cancel", {}},
        {"AboutBoxButton", "OK", {}},
    };
    const QList<QWidget*> windows{frmMain.get(), frmSettings.get(), frmAboutBox.get()};
    for (const GeometryCase& c : captions) {
        SCOPED_TRACE(c.Object);
        QWidget* w = nullptr;
        // Searches the windows in order, and the first match wins. ButtonOK is found in the
        // settings dialog and AboutBoxButton in the About box.
        for (QWidget* window : windows)
            if (!w)
                w = window->findChild<QWidget*>(c.Object);
        ASSERT_NE(w, nullptr);
        // A widget that is neither a button nor a label passes once it is found.
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(button->text(), c.Caption);
            EXPECT_GE(button->width(), 75);
        }
        if (auto* label = qobject_cast<QLabel*>(w)) {
            EXPECT_EQ(label->text(), c.Caption);
        }
    }

    EXPECT_EQ(frmMain->windowTitle(), "E-mail address filter");
    EXPECT_EQ(frmMain->pos(), QPoint(-2, 104));
    EXPECT_EQ(frmMain->frameGeometry().size(), QSize(616, 459));
    // The windows' font is the application's (the desktop's).
    EXPECT_EQ(frmMain->font(), QApplication::font());
    EXPECT_EQ(frmSettings->font(), QApplication::font());
    // The log starts 8 pixels in, at the top of the client area, and fills
    // the rest but for a narrow margin on the right.
    frmMain->show();
    const QRect log = frmMain->Log->geometry();
    const QSize client = frmMain->centralWidget()->size();
    EXPECT_EQ(log.topLeft(), QPoint(8, 0));
    // QRect::right() is left + width - 1, so the right margin is client width - right - 1. For
    // example, a client width of 600 and a log right edge of 593 give a margin of 6.
    EXPECT_EQ(client.width() - log.right() - 1, 6);
    EXPECT_EQ(client.height() - log.bottom() - 1, 0);

    struct DialogCase {
        QWidget* Dialog;
        const char* Caption;
        QSize Client;
    } dialogs[] = {
        {frmSettings.get(), "Settings", {303, 86}},
        {frmAboutBox.get(), "About Velmarin", {263, 175}},
    };
    for (const DialogCase& d : dialogs) {
        SCOPED_TRACE(d.Caption);
        EXPECT_EQ(d.Dialog->windowTitle(), d.Caption);
        // At least the original size, more where the contents need it;
        // fixed, no title-bar buttons.
        EXPECT_GE(d.Dialog->width(), d.Client.width());
        EXPECT_GE(d.Dialog->height(), d.Client.height());
        // A minimum and maximum size both equal to the current size mean the user cannot resize
        // the dialog.
        EXPECT_EQ(d.Dialog->minimumSize(), d.Dialog->size());
        EXPECT_EQ(d.Dialog->maximumSize(), d.Dialog->size());
        const Qt::WindowFlags flags = d.Dialog->windowFlags();
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowMinMaxButtonsHint));
        EXPECT_FALSE(d.Dialog->isVisible());
    }
    // The About text keeps its place: the top of the box, its full width.
    EXPECT_EQ(frmAboutBox->AboutBoxLabel->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(frmAboutBox->AboutBoxLabel->width(), frmAboutBox->width());
    EXPECT_GE(frmAboutBox->AboutBoxLabel->height(), 121);
    // The dialog is not shown, so hasFocus() may be false; focusWidget() still names the widget
    // that will get focus.
    EXPECT_TRUE(frmSettings->SMTPName->hasFocus() || frmSettings->focusWidget() == frmSettings->SMTPName);
}

TEST_F(Layout, TheWindowsFollowTheApplicationsFont)
{
    const QFont original = QApplication::font();
    // The destructor restores the application font when the test ends, whatever its outcome, so
    // later tests start from the original font.
    struct TRestore {
        QFont Font;
        ~TRestore() { QApplication::setFont(Font); }
    } restore{original};
    Start();
    const int aboutHeight = frmAboutBox->height();
    const int settingsHeight = frmSettings->height();

    // A larger desktop font, as a theme sets it.
    QFont large(QStringLiteral("DejaVu Serif"));
    large.setPointSize(14);
    QApplication::setFont(large);
    // Lets the font-change events reach every widget before they are checked.
    QCoreApplication::processEvents();
    for (const QWidget* w : std::initializer_list<const QWidget*>{frmMain.get(), frmMain->Log, frmSettings.get(),
                                                                  frmSettings->SMTPName, frmAboutBox.get()}) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_EQ(w->font().family(), "DejaVu Serif");
        EXPECT_EQ(w->font().pointSize(), 14);
    }
    EXPECT_EQ(frmAboutBox->AboutBoxLabel->font().family(), "DejaVu Serif");
    // The About text keeps a size above the new application font, as it does above the original
    // font.
    EXPECT_GT(frmAboutBox->AboutBoxLabel->font().pointSizeF(), 14.0);
    // The windows make room for it.
    EXPECT_GT(frmAboutBox->height(), aboutHeight);
    EXPECT_GT(frmSettings->height(), settingsHeight);
}

TEST_F(Layout, TheLogGrowsWithTheWindow)
{
    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    TfrmMain& m = *frmMain;
    m.show();
    QCoreApplication::processEvents();
    const QSize before = m.Log->size();
    m.resize(m.size() + QSize(200, 150));
    QCoreApplication::processEvents();
    // The log grows by exactly the amount the window grew, so it is tied to every edge of the
    // client area.
    EXPECT_EQ(m.Log->size(), before + QSize(200, 150));
}

TEST_F(Layout, DialogsOpenCentredOnTheMainWindow)
{
    TfrmMain& m = Start();
    m.move(200, 150);
    for (QAction* item : {m.mnuFileSettings, m.mnuHelpAbout}) {
        SCOPED_TRACE(item->objectName().toStdString());
        item->trigger();
        QWidget* dialog = item == m.mnuFileSettings ? static_cast<QWidget*>(frmSettings.get())
                                                    : static_cast<QWidget*>(frmAboutBox.get());
        ASSERT_TRUE(dialog->isVisible());
        // Compares the frame centres. The check allows a Manhattan length of up to 4; an offset of
        // (2, -2), for example, is 4 and passes.
        const QPoint offset = dialog->frameGeometry().center() - m.frameGeometry().center();
        // Within the rounding of odd sizes.
        EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
        // Hidden before the next item is triggered, so only one dialog is open at a time.
        dialog->hide();
    }
}

} // namespace

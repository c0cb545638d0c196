// The settings dialog and the About box.

#include "tests/ui/ui_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <functional>
#include <ostream>

namespace {

using namespace uitest;

enum class Answer { EnterInEditBox, ClickOK, EscInEditBox, ClickCancel };

struct AnswerCase {
    const char* Name;
    Answer How;
    bool Confirms;
};

void PrintTo(const AnswerCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

class SettingsDialog : public TWindowTest, public ::testing::WithParamInterface<AnswerCase> {
protected:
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
    QTest::keyClicks(frmSettings->SMTPName, " 127.0.0.1");

    Answer(c.How);

    EXPECT_FALSE(frmSettings->isVisible());
    EXPECT_TRUE(Errors.empty());
    if (c.Confirms) {
        // As typed: no trimming.
        EXPECT_EQ(m.FSMTPHost, " 127.0.0.1");
        EXPECT_EQ(SettingsUpdatedLines(), 1);
        EXPECT_EQ(ReadIni(), "SMTPHost= 127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n");
        EXPECT_TRUE(m.Relay.Hook.Active());
        EXPECT_TRUE(m.mnuFileEnabled->isEnabled());
    } else {
        EXPECT_EQ(m.FSMTPHost, "");
        EXPECT_EQ(SettingsUpdatedLines(), 0);
        EXPECT_EQ(ReadIni(), "<none>");
        EXPECT_FALSE(m.Relay.Hook.Active());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, SettingsDialog,
                         ::testing::Values(AnswerCase{"EnterInEditBox", Answer::EnterInEditBox, true},
                                           AnswerCase{"ClickOK", Answer::ClickOK, true},
                                           AnswerCase{"EscInEditBox", Answer::EscInEditBox, false},
                                           AnswerCase{"ClickCancel", Answer::ClickCancel, false}),
                         [](const ::testing::TestParamInfo<AnswerCase>& Info) {
                             return std::string(Info.param.Name);
                         });

class SettingsConfirm : public TWindowTest {};

TEST_F(SettingsConfirm, EmptyHostIsStoredAndTheOpenListenerStaysOpen)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=0\r\nHideSender=1\r\n");
    TfrmMain& m = Start();
    const int port = m.Relay.Hook.BoundPort();
    ASSERT_TRUE(m.Relay.Hook.Active());

    m.mnuFileSettings->trigger();
    frmSettings->SMTPName->clear();
    frmSettings->ButtonOK->click();

    EXPECT_FALSE(frmSettings->isVisible());
    EXPECT_EQ(ReadIni(), "SMTPHost=\r\nHideEnabled=0\r\nHideSender=1\r\n");
    EXPECT_TRUE(m.Relay.Hook.Active());
    EXPECT_EQ(m.Relay.Hook.BoundPort(), port);
    EXPECT_TRUE(m.mnuFileEnabled->isEnabled());
    EXPECT_FALSE(m.mnuFileHideSender->isEnabled());
    EXPECT_TRUE(m.mnuFileHideSender->isChecked());
}

TEST_F(SettingsConfirm, SameHostAgainStillLogsAndRewritesTheFile)
{
    WriteIni("SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n; note\r\n");
    TfrmMain& m = Start();
    std::filesystem::remove(IniPath());

    m.mnuFileSettings->trigger();
    frmSettings->ButtonOK->click();

    EXPECT_EQ(LogTexts().back(), "Settings updated");
    EXPECT_EQ(ReadIni(), "SMTPHost=127.0.0.1\r\nHideEnabled=1\r\nHideSender=0\r\n; note\r\n");
    EXPECT_EQ(m.FSMTPHost, "127.0.0.1");
}

TEST_F(SettingsConfirm, FailedSaveKeepsTheDialogOpenWithTheErrorShown)
{
    TfrmMain& m = Start();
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
    EXPECT_FALSE(m.Relay.Hook.Active());
}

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

TEST_F(AboutBox, TextToTheByte)
{
    TfrmAboutBox box;
    EXPECT_EQ(box.AboutBoxLabel->text().toStdString(),
              "Velmarin is a filter program that deletes e-mail addresses (in To: and Cc: fields) when the "
              "e-mail is being sent to the SMTP server to avoid the disclosure of recipient addresses.  "
              "Sender address masking is optional.");
    EXPECT_TRUE(box.AboutBoxLabel->wordWrap());
    EXPECT_EQ(box.AboutBoxLabel->alignment(), Qt::AlignCenter);
    EXPECT_EQ(box.AboutBoxLabel->font().pixelSize(), 13);
    EXPECT_TRUE(box.AboutBoxLabel->autoFillBackground());
    EXPECT_EQ(box.AboutBoxLabel->palette().color(QPalette::Window), QColor(Qt::white));
}

TEST_F(AboutBox, OkAndEscHideIt)
{
    Start();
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

struct GeometryCase {
    const char* Object;
    const char* Caption;
    QRect Place;
};

class Layout : public TWindowTest {};

TEST_F(Layout, CaptionsPlacesAndSizes)
{
    frmMain = std::make_unique<TfrmMain>(TfrmMain::TDeferFormCreate{});
    frmSettings = std::make_unique<TfrmSettings>(*frmMain);
    frmAboutBox = std::make_unique<TfrmAboutBox>();
    const GeometryCase cases[] = {
        {"Log", "", {8, 0, 594, 406}},
        {"Label1", "SMTP server", {10, 12, 62, 13}},
        {"SMTPName", "", {80, 11, 209, 21}},
        {"ButtonOK", "OK", {62, 48, 75, 25}},
        {"ButtonCancel", "Cancel", {166, 48, 75, 25}},
        {"AboutBoxLabel", "", {0, 0, 263, 121}},
        {"AboutBoxButton", "OK", {94, 136, 75, 25}},
    };
    const QList<QWidget*> windows{frmMain.get(), frmSettings.get(), frmAboutBox.get()};
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.Object);
        QWidget* w = nullptr;
        for (QWidget* window : windows)
            if (!w)
                w = window->findChild<QWidget*>(c.Object);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), c.Place);
        if (auto* button = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(button->text(), c.Caption);
        }
        if (auto* label = qobject_cast<QLabel*>(w); label && *c.Caption) {
            EXPECT_EQ(label->text(), c.Caption);
        }
    }

    EXPECT_EQ(frmMain->windowTitle(), "E-mail address filter");
    EXPECT_EQ(frmMain->pos(), QPoint(-2, 104));
    EXPECT_EQ(frmMain->frameGeometry().size(), QSize(616, 459));
    EXPECT_EQ(frmMain->font().family(), "MS Sans Serif");
    EXPECT_EQ(frmMain->font().pixelSize(), 11);

    struct DialogCase {
        QWidget* Dialog;
        const char* Caption;
        QPoint Place;
        QSize Client;
    } dialogs[] = {
        {frmSettings.get(), "Settings", {47, 150}, {303, 86}},
        {frmAboutBox.get(), "About Box", {95, 181}, {263, 175}},
    };
    for (const DialogCase& d : dialogs) {
        SCOPED_TRACE(d.Caption);
        EXPECT_EQ(d.Dialog->windowTitle(), d.Caption);
        EXPECT_EQ(d.Dialog->pos(), d.Place);
        EXPECT_EQ(d.Dialog->size(), d.Client);
        // Fixed size, no title-bar buttons.
        EXPECT_EQ(d.Dialog->minimumSize(), d.Client);
        EXPECT_EQ(d.Dialog->maximumSize(), d.Client);
        const Qt::WindowFlags flags = d.Dialog->windowFlags();
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowMinMaxButtonsHint));
        EXPECT_FALSE(d.Dialog->isVisible());
    }
    EXPECT_TRUE(frmSettings->SMTPName->hasFocus() || frmSettings->focusWidget() == frmSettings->SMTPName);
}

} // namespace

// The settings dialog's server port, security and local port.

#include "tests/ui/ui_fixture.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

using namespace uitest;

// Each test starts the main window through the fixture; Open also opens the dialog from the menu
// action.
class SettingsFields : public TWindowTest {
protected:
    // Returns the dialog that frmSettings points to after the menu action has opened it.
    TfrmSettings& Open()
    {
        Start();
        frmMain->mnuFileSettings->trigger();
        return *frmSettings;
    }
    void Choose(TSmtpSecurity Security)
    {
        // As the user picks it: the activated signal, not a programmatic
        // change.
        const int index = static_cast<int>(Security);
        // The index relies on the enum's order matching the combo's items, which
        // TheChoicesAreTheThreeKindsInOrder pins down.
        frmSettings->SMTPSecurity->setCurrentIndex(index);
        emit frmSettings->SMTPSecurity->activated(index);
    }
};

// The dialog shows the main window's fields as they are set here, not what was saved. The hint is
// built from the local port.
TEST_F(SettingsFields, ShowTheLiveValues)
{
    TfrmMain& m = Start();
    m.FSMTPHost = "mail.example.org";
    m.FSMTPPort = 587;
    m.FSMTPSecurity = TSmtpSecurity::StartTls;
    m.FListenPort = 2525;
    m.mnuFileSettings->trigger();
    EXPECT_EQ(frmSettings->SMTPName->text(), "mail.example.org");
    EXPECT_EQ(frmSettings->SMTPPort->text(), "587");
    EXPECT_EQ(frmSettings->SMTPSecurity->currentText(), "STARTTLS");
    EXPECT_EQ(frmSettings->ListenPort->text(), "2525");
    EXPECT_EQ(frmSettings->MailClientHint->text().toStdString(),
              "Outgoing server: localhost, port 2525, no encryption; user name and password: your provider's");
}

TEST_F(SettingsFields, TheChoicesAreTheThreeKindsInOrder)
{
    TfrmSettings& d = Open();
    ASSERT_EQ(d.SMTPSecurity->count(), 3);
    EXPECT_EQ(d.SMTPSecurity->itemText(0), "None");
    EXPECT_EQ(d.SMTPSecurity->itemText(1), "STARTTLS");
    EXPECT_EQ(d.SMTPSecurity->itemText(2), "TLS");
}

// The proposals run None→25, TLS→465 and STARTTLS→587. A port typed by the user blocks them;
// emptying the field makes them apply again.
TEST_F(SettingsFields, SecurityProposesItsPortUntilTheUserTypesOne)
{
    TfrmSettings& d = Open();
    EXPECT_EQ(d.SMTPPort->text(), "25");
    Choose(TSmtpSecurity::Tls);
    EXPECT_EQ(d.SMTPPort->text(), "465");
    Choose(TSmtpSecurity::StartTls);
    EXPECT_EQ(d.SMTPPort->text(), "587");
    Choose(TSmtpSecurity::None);
    EXPECT_EQ(d.SMTPPort->text(), "25");

    // selectAll then typing replaces the whole text through key events, so the port counts as
    // typed by the user.
    d.SMTPPort->selectAll();
    QTest::keyClicks(d.SMTPPort, "2465");
    Choose(TSmtpSecurity::Tls);
    EXPECT_EQ(d.SMTPPort->text(), "2465") << "a typed port is the user's";

    // A port typed away and left empty gets a proposal again.
    d.SMTPPort->selectAll();
    // With all the text selected, one Backspace leaves the field empty.
    QTest::keyClick(d.SMTPPort, Qt::Key_Backspace);
    Choose(TSmtpSecurity::StartTls);
    EXPECT_EQ(d.SMTPPort->text(), "587");
}

// The reverse direction: typing 465, 587 or 25 picks that port's usual security until the user
// chooses one.
TEST_F(SettingsFields, APortProposesItsSecurityUntilTheUserChoosesOne)
{
    TfrmSettings& d = Open();
    const auto type = [&d](const char* Port) {
        d.SMTPPort->selectAll();
        QTest::keyClicks(d.SMTPPort, Port);
    };
    const auto security = [&d] { return d.SMTPSecurity->currentText().toStdString(); };
    ASSERT_EQ(security(), "None");
    type("465");
    EXPECT_EQ(security(), "TLS");
    type("587");
    EXPECT_EQ(security(), "STARTTLS");
    type("25");
    EXPECT_EQ(security(), "None");
    type("2525");
    EXPECT_EQ(security(), "None") << "a port with no usual security changes nothing";

    // Choosing STARTTLS leaves the typed 2525 alone, and from then on typing 465 no longer
    // switches the security.
    Choose(TSmtpSecurity::StartTls);
    EXPECT_EQ(d.SMTPPort->text(), "2525") << "the typed port stays";
    type("465");
    EXPECT_EQ(security(), "STARTTLS") << "a chosen security is the user's";
}

// A stored security that differs from what the stored port would propose counts as the user's
// choice.
TEST_F(SettingsFields, ASecurityOfTheUsersFromBeforeIsKeptOnANewPort)
{
    TfrmMain& m = Start();
    m.FSMTPPort = 465;
    m.FSMTPSecurity = TSmtpSecurity::StartTls; // not what 465 would propose
    m.mnuFileSettings->trigger();
    frmSettings->SMTPPort->selectAll();
    QTest::keyClicks(frmSettings->SMTPPort, "25");
    EXPECT_EQ(frmSettings->SMTPSecurity->currentText(), "STARTTLS");
}

// Focus moved away before Cancel is back on SMTPName when the dialog is opened again.
TEST_F(SettingsFields, EachOpeningStartsAtTheFirstField)
{
    TfrmSettings& d = Open();
    d.show();
    d.activateWindow();
    d.ListenPort->setFocus();
    ASSERT_EQ(d.focusWidget(), d.ListenPort);
    d.ButtonCancel->click();
    frmMain->mnuFileSettings->trigger();
    EXPECT_EQ(d.focusWidget(), d.SMTPName);
}

TEST_F(SettingsFields, FieldsAreNamedByTheirLabelsNotTheirValues)
{
    TfrmSettings& d = Open();
    EXPECT_EQ(d.SMTPName->accessibleName(), "SMTP server");
    EXPECT_EQ(d.SMTPPort->accessibleName(), "Server port");
    EXPECT_EQ(d.SMTPSecurity->accessibleName(), "Security");
    EXPECT_EQ(d.SMTPCAFile->accessibleName(), "CA file");
    EXPECT_EQ(d.ListenPort->accessibleName(), "Local port");
}

// The chooser is found by its object name. Emitting fileSelected stands for the user picking a
// file, and reject then closes the chooser without undoing the choice.
TEST_F(SettingsFields, TheCAFileIsChosenShownAndSaved)
{
    TfrmMain& m = Start();
    m.FSMTPCAFile = "/etc/ssl/company-ca.pem";
    m.mnuFileSettings->trigger();
    TfrmSettings& d = *frmSettings;
    EXPECT_EQ(d.SMTPCAFile->text(), "/etc/ssl/company-ca.pem");
    d.ButtonCAFile->click();
    auto* chooser = d.findChild<QFileDialog*>("CAFileChooser");
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(chooser->isVisible());
    emit chooser->fileSelected(QStringLiteral("/srv/ca/own.pem"));
    chooser->reject();
    EXPECT_EQ(d.SMTPCAFile->text(), "/srv/ca/own.pem");
    d.SMTPName->setText(QStringLiteral("mail.example.org"));
    d.ButtonOK->click();
    // OK applies the chosen path to the main window and writes it to the ini as its own line.
    EXPECT_EQ(m.FSMTPCAFile, "/srv/ca/own.pem");
    EXPECT_NE(ReadIni().find("SMTPCAFile=/srv/ca/own.pem\r\n"), std::string::npos) << ReadIni();
    EXPECT_TRUE(Errors.empty());
}

// A stored non-standard port blocks the port proposal when a security is chosen.
TEST_F(SettingsFields, APortOfTheUsersFromBeforeIsKeptOnAChoice)
{
    TfrmMain& m = Start();
    m.FSMTPPort = 2525;
    m.mnuFileSettings->trigger();
    Choose(TSmtpSecurity::Tls);
    EXPECT_EQ(frmSettings->SMTPPort->text(), "2525");
}

// Each pass opens a fresh window and dialog, and Stop ends it. Choosing TLS moves the default 25
// to 465. A free local port lets the relay rebind, which BoundPort confirms.
TEST_F(SettingsFields, EnterInAnyEditBoxConfirmsAllFields)
{
    for (const char* field : {"SMTPName", "SMTPPort", "ListenPort"}) {
        SCOPED_TRACE(field);
        TfrmSettings& d = Open();
        // The listener moves there: a port nobody else has.
        const int listenPort = testsupport::FreePort();
        d.SMTPName->setText("mail.example.org");
        Choose(TSmtpSecurity::Tls);
        d.ListenPort->setText(QString::number(listenPort));
        QTest::keyClick(d.findChild<QLineEdit*>(field), Qt::Key_Return);
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(frmMain->FSMTPHost, "mail.example.org");
        EXPECT_EQ(frmMain->FSMTPPort, 465);
        EXPECT_EQ(frmMain->FSMTPSecurity, TSmtpSecurity::Tls);
        EXPECT_EQ(frmMain->FListenPort, listenPort);
        EXPECT_EQ(frmMain->Relay.Hook.BoundPort(), listenPort);
        // The whole ini is compared, so the order of its keys and the empty SMTPCAFile are part of
        // what is expected.
        EXPECT_EQ(ReadIni(), "SMTPHost=mail.example.org\r\nHideEnabled=1\r\nHideSender=0\r\nSMTPPort=465\r\n"
                             "SMTPSecurity=tls\r\nSMTPCAFile=\r\nListenPort=" + std::to_string(listenPort) + "\r\n");
        EXPECT_TRUE(Errors.empty());
        Stop();
    }
}

// Esc closes the dialog, and the port stays at the default 25.
TEST_F(SettingsFields, EscCancelsAndChangesNothing)
{
    TfrmSettings& d = Open();
    d.SMTPPort->setText("2525");
    QTest::keyClick(d.SMTPPort, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
    EXPECT_EQ(frmMain->FSMTPPort, 25);
}

struct BadPortCase {
    const char* Field;
    const char* Text;
};

// Empty and 0 each fail for both port fields with one error mentioning "1 to 65535". The dialog
// stays open and neither the main window nor the ini changes. Errors is cleared and the window
// stopped, so each case starts afresh.
TEST_F(SettingsFields, ABadPortIsAClearErrorAndNothingChanges)
{
    const BadPortCase cases[] = {{"SMTPPort", ""}, {"SMTPPort", "0"}, {"ListenPort", ""}, {"ListenPort", "0"}};
    for (const BadPortCase& c : cases) {
        SCOPED_TRACE(std::string(c.Field) + "=" + c.Text);
        TfrmSettings& d = Open();
        d.SMTPName->setText("mail.example.org");
        d.findChild<QLineEdit*>(c.Field)->setText(QString::fromLatin1(c.Text));
        const std::string before = ReadIni();
        d.ButtonOK->click();
        ASSERT_EQ(Errors.size(), 1u);
        EXPECT_NE(Errors[0].find("1 to 65535"), std::string::npos) << Errors[0];
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(frmMain->FSMTPHost, "");
        EXPECT_EQ(ReadIni(), before);
        Errors.clear();
        Stop();
    }
}

// The hint follows the local port as it is typed. A height for its width below two line spacings
// means the hint fits on one line.
TEST_F(SettingsFields, TheHintFollowsTheLocalPort)
{
    TfrmSettings& d = Open();
    EXPECT_EQ(d.MailClientHint->text().toStdString(),
              "Outgoing server: localhost, port 25, no encryption; user name and password: your provider's");
    d.ListenPort->setText("10025");
    EXPECT_TRUE(d.MailClientHint->text().contains(QStringLiteral("port 10025,")));
    // At the usual font the dialog is wide enough for the hint on one line.
    QCoreApplication::processEvents();
    EXPECT_LT(d.MailClientHint->heightForWidth(d.MailClientHint->width()),
              2 * d.MailClientHint->fontMetrics().lineSpacing());
}

} // namespace

#pragma once

// The settings dialog: the SMTP server (host name, port, security) and the
// local port the mail client connects to. Created hidden at start, shown
// and hidden for as long as the program runs, never modal.

#include "relay/live_settings.h"
#include "ui/ServerCheck.h"

#include <QDialog>

#include <optional>

class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class TfrmMain;

class TfrmSettings : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSettings(TfrmMain& Main);

    QLabel* Label1 = nullptr;
    QLineEdit* SMTPName = nullptr;
    QLabel* LabelPort = nullptr;
    QLineEdit* SMTPPort = nullptr;
    QLabel* LabelSecurity = nullptr;
    QComboBox* SMTPSecurity = nullptr;
    QLabel* LabelCAFile = nullptr;
    // A PEM file of certificates trusted beside the system's, and the
    // button that opens a file chooser for it.
    QLineEdit* SMTPCAFile = nullptr;
    QPushButton* ButtonCAFile = nullptr;
    QLabel* LabelListenPort = nullptr;
    QLineEdit* ListenPort = nullptr;
    // How to set up the mail client, for the local port in the field.
    QLabel* MailClientHint = nullptr;
    // Tries the server in the fields as the relay would; the finding shows
    // in CheckResult.
    QPushButton* ButtonCheck = nullptr;
    QLabel* CheckResult = nullptr;
    QPushButton* ButtonOK = nullptr;
    QPushButton* ButtonCancel = nullptr;
    TServerCheck Checker;

    // Puts the live settings into the fields.
    void Fill(const TLiveSettings& Live);

    // Confirms: the host as typed and the ports and security go live, are
    // saved and applied (a changed local port moves the listener), and the
    // dialog hides. A port that is not a number from 1 to 65535 is shown as
    // an error and nothing changes; a failed save leaves the dialog open
    // with nothing applied. A value in the file that does not read is shown
    // and the rest takes effect (see TfrmMain::ConfirmSettings).
    void ButtonOKClick(QObject* Sender);
    void ButtonCancelClick(QObject* Sender);
    // Starts a check of the server in the fields; the result replaces
    // CheckResult's text when it comes (within Checker.TotalMs).
    void ButtonCheckClick(QObject* Sender);
    void ButtonCAFileClick(QObject* Sender);
    // Whether the last check's result said all is well.
    bool CheckSucceeded() const { return FCheckOk; }
    // Enter in an edit box confirms; Key is set to 0 when the key is used
    // up, so that the dialog does not press a button with it as well.
    void SMTPNameKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);

    static constexpr const char* Caption = "Settings";
    // The port a server usually takes for each kind of security, in the
    // order of the choice: none, STARTTLS, TLS.
    static int DefaultPort(TSmtpSecurity Security);
    // The security a port usually goes with (465: TLS, 587: STARTTLS, 25:
    // none); nullopt for any other port.
    static std::optional<TSmtpSecurity> ProposedSecurity(int Port);

    // Esc (and a close from the window manager) press "Cancel".
    void reject() override;

protected:
    void hideEvent(QHideEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    // A new font may need more room: the dialog grows to fit it.
    void changeEvent(QEvent* Event) override;

private:
    void SecurityChosen();
    void PortTyped();
    void CheckDone(const TServerCheckResult& Result);
    void ShowHint();
    void Fit();

    TfrmMain& FMain;
    // The user has typed a server port since the dialog was filled: a new
    // choice of security no longer proposes one.
    bool FPortTyped = false;
    // The user has chosen a security, here or before (one that is not what
    // the port would propose): a new port no longer proposes one.
    bool FSecurityChosen = false;
    bool FCheckOk = false;
    QFileDialog* FCAFileChooser = nullptr;
};

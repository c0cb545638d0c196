#pragma once

// The settings dialog: the SMTP server's host name. Created hidden at start,
// shown and hidden for as long as the program runs, never modal.

#include <QDialog>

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
    QPushButton* ButtonOK = nullptr;
    QPushButton* ButtonCancel = nullptr;

    // Confirms: the host as typed goes live, is saved and applied, and the
    // dialog hides. A failure in the save or the apply leaves it open.
    void ButtonOKClick(QObject* Sender);
    void ButtonCancelClick(QObject* Sender);
    // Enter in the edit box confirms; Key is set to 0 when the key is used
    // up, so that the dialog does not press a button with it as well.
    void SMTPNameKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);

    static constexpr const char* Caption = "Settings";

    // Esc (and a close from the window manager) press "Cancel".
    void reject() override;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    TfrmMain& FMain;
};

#pragma once

// The About box: what the program does. Created hidden at start, shown and
// hidden for as long as the program runs, never modal.

#include <QDialog>

class QLabel;
class QPushButton;

class TfrmAboutBox : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAboutBox(QWidget* Parent = nullptr);

    QLabel* AboutBoxLabel = nullptr;
    // "Version " and the program's version, below the text.
    QLabel* AboutBoxVersion = nullptr;
    QPushButton* AboutBoxButton = nullptr;

    // The version the program was built as.
    static const char* const Version;

    void AboutBoxButtonClick(QObject* Sender);

    static constexpr const char* Caption = "About Velmarin";
    static constexpr const char* AboutText =
        "Velmarin is a filter program that deletes e-mail addresses (in To, Cc and Bcc fields) when the "
        "e-mail is being sent to the SMTP server to avoid the disclosure of recipient addresses.  "
        "Sender address masking is optional.";

    // Esc (and a close from the window manager) press "OK".
    void reject() override;

protected:
    // A new font may need more room: the box grows to fit it.
    void changeEvent(QEvent* Event) override;
};

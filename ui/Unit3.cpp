/*
 * A non-modal settings dialog edits the SMTP host, port, security and CA file, and the local
 * listening port. Fill copies the live settings from the main form into the fields and resets the
 * check state. OK validates every field first, then writes the values into that form and calls
 * ConfirmSettings. The port and security fields propose each other until the user has set one
 * deliberately, which FPortTyped and FSecurityChosen record. Check runs Checker, and its OnDone
 * callback (CheckDone) colours and shows the result; hiding the dialog cancels a running check,
 * and Fit resizes the fixed dialog whenever the hint, the result or the font changes.
 */
#include "ui/Unit3.h"

#include "platform/errors.h"
#include "ui/FormStyle.h"
#include "ui/TrayState.h"
#include "ui/Unit1.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace {

constexpr QPoint Place{47, 150};
constexpr QSize ClientSize{303, 86};
constexpr int ButtonWidth = 75;

// Decodes with the local 8-bit encoding, the same one used when the fields are written back with
// toLocal8Bit.
QString FromBytes(const std::string& Text)
{
    return QString::fromLocal8Bit(Text.data(), static_cast<qsizetype>(Text.size()));
}

QLineEdit* PortEdit(QWidget* Parent, const char* Name)
{
    auto* edit = new QLineEdit(Parent);
    edit->setObjectName(Name);
    // The validator still lets intermediate text such as an empty field through, so PortOf checks
    // again before a value is used.
    edit->setValidator(new QIntValidator(1, 65535, edit));
    edit->setMaxLength(5);
    return edit;
}

QLabel* FieldLabel(const char* Name, const char* Caption, QWidget* Buddy, QWidget* Parent)
{
    auto* label = new QLabel(QString::fromLatin1(Caption), Parent);
    label->setObjectName(Name);
    label->setBuddy(Buddy);
    return label;
}

// The port in Edit, or an error naming the field.
int PortOf(const QLineEdit& Edit, const char* Field)
{
    // Example: " 0587 " trims to "0587" and gives 587; an empty field fails toInt and throws "The
    // server port must be a number from 1 to 65535, not """. The message quotes the untrimmed
    // text.
    bool ok = false;
    const int port = Edit.text().trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw std::runtime_error(std::string(Field) + " must be a number from 1 to 65535, not \"" +
                                 Edit.text().toStdString() + "\"");
    return port;
}

} // namespace

// Any value other than StartTls or Tls, None or an unrecognised one alike, gives 25.
int TfrmSettings::DefaultPort(TSmtpSecurity Security)
{
    if (Security == TSmtpSecurity::StartTls)
        return 587;
    if (Security == TSmtpSecurity::Tls)
        return 465;
    return 25;
}

std::optional<TSmtpSecurity> TfrmSettings::ProposedSecurity(int Port)
{
    if (Port == 465)
        return TSmtpSecurity::Tls;
    if (Port == 587)
        return TSmtpSecurity::StartTls;
    if (Port == 25)
        return TSmtpSecurity::None;
    return std::nullopt;
}

TfrmSettings::TfrmSettings(TfrmMain& Main)
    : QDialog(nullptr, FixedDialogFlags), FMain(Main)
{
    SetUpFixedDialog(*this, "frmSettings", Caption, Place, ClientSize);
    setModal(false);
    // Set before anything can start a check, so every result reaches CheckDone.
    Checker.OnDone = [this](const TServerCheckResult& Result) { CheckDone(Result); };

    SMTPName = new QLineEdit(this);
    SMTPName->setObjectName("SMTPName");
    SMTPName->setMinimumWidth(209);
    Label1 = FieldLabel("Label1", "SMTP server", SMTPName, this);

    SMTPPort = PortEdit(this, "SMTPPort");
    LabelPort = FieldLabel("LabelPort", "Server port", SMTPPort, this);

    SMTPSecurity = new QComboBox(this);
    SMTPSecurity->setObjectName("SMTPSecurity");
    // In the order of TSmtpSecurity.
    SMTPSecurity->addItems({QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("TLS")});
    LabelSecurity = FieldLabel("LabelSecurity", "Security", SMTPSecurity, this);

    SMTPCAFile = new QLineEdit(this);
    SMTPCAFile->setObjectName("SMTPCAFile");
    SMTPCAFile->setPlaceholderText(QStringLiteral("none: the system's certificates only"));
    ButtonCAFile = new QPushButton(QStringLiteral("&Browse..."), this);
    ButtonCAFile->setObjectName("ButtonCAFile");
    LabelCAFile = FieldLabel("LabelCAFile", "CA file", SMTPCAFile, this);

    ListenPort = PortEdit(this, "ListenPort");
    LabelListenPort = FieldLabel("LabelListenPort", "Local port", ListenPort, this);

    MailClientHint = new QLabel(this);
    MailClientHint->setObjectName("MailClientHint");
    MailClientHint->setTextFormat(Qt::PlainText);
    // One line where the screen is wide enough, wrapped where it is not.
    MailClientHint->setWordWrap(true);

    ButtonCheck = new QPushButton(QStringLiteral("&Check"), this);
    ButtonCheck->setObjectName("ButtonCheck");
    ButtonCheck->setMinimumWidth(ButtonWidth);
    CheckResult = new QLabel(this);
    CheckResult->setObjectName("CheckResult");
    CheckResult->setTextFormat(Qt::PlainText);
    CheckResult->setWordWrap(true);
    CheckResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until the first check, so it takes no room.
    CheckResult->hide();

    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonOK->setObjectName("ButtonOK");
    ButtonOK->setMinimumWidth(ButtonWidth);
    ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    ButtonCancel->setObjectName("ButtonCancel");
    ButtonCancel->setMinimumWidth(ButtonWidth);

    auto* fields = new QFormLayout;
    fields->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    fields->addRow(Label1, SMTPName);
    fields->addRow(LabelPort, SMTPPort);
    fields->addRow(LabelSecurity, SMTPSecurity);
    auto* caFile = new QHBoxLayout;
    caFile->addWidget(SMTPCAFile, 1);
    caFile->addWidget(ButtonCAFile);
    fields->addRow(LabelCAFile, caFile);
    fields->addRow(LabelListenPort, ListenPort);

    auto* check = new QHBoxLayout;
    check->addWidget(ButtonCheck, 0, Qt::AlignTop);
    check->addWidget(CheckResult, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonOK);
    buttons->addSpacing(29);
    buttons->addWidget(ButtonCancel);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addLayout(fields);
    layout->addLayout(check);
    layout->addWidget(MailClientHint);
    layout->addLayout(buttons);

    setTabOrder(SMTPName, SMTPPort);
    setTabOrder(SMTPPort, SMTPSecurity);
    setTabOrder(SMTPSecurity, SMTPCAFile);
    setTabOrder(SMTPCAFile, ButtonCAFile);
    setTabOrder(ButtonCAFile, ListenPort);
    setTabOrder(ListenPort, ButtonCheck);
    setTabOrder(ButtonCheck, ButtonOK);
    setTabOrder(ButtonOK, ButtonCancel);
    SMTPName->setFocus();
    // The filter lets Enter in any of the four edits confirm the dialog.
    for (QLineEdit* edit : {SMTPName, SMTPPort, SMTPCAFile, ListenPort})
        edit->installEventFilter(this);
    // Screen readers name each field by its label, not by its value.
    for (QLabel* label : {Label1, LabelPort, LabelSecurity, LabelCAFile, LabelListenPort})
        label->buddy()->setAccessibleName(label->text());

    connect(ButtonOK, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonOKClick(ButtonOK); }); });
    connect(ButtonCancel, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonCancelClick(ButtonCancel); }); });
    // textEdited fires only on user edits, not on setText, so Fill and SecurityChosen can write
    // the port without marking it as typed.
    connect(SMTPPort, &QLineEdit::textEdited, this, [this] { Guarded([this] { PortTyped(); }); });
    connect(ButtonCheck, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonCheckClick(ButtonCheck); }); });
    connect(ButtonCAFile, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonCAFileClick(ButtonCAFile); }); });
    // activated fires only for a user's choice, not for setCurrentIndex in Fill or PortTyped.
    connect(SMTPSecurity, &QComboBox::activated, this, [this] { Guarded([this] { SecurityChosen(); }); });
    // textChanged also fires for setText, so the hint follows Fill as well as typing.
    connect(ListenPort, &QLineEdit::textChanged, this, [this] { ShowHint(); });
    // FMain serves as the TLiveSettings source.
    Fill(FMain);
}

void TfrmSettings::Fill(const TLiveSettings& Live)
{
    SMTPName->setText(FromBytes(Live.FSMTPHost));
    SMTPPort->setText(QString::number(Live.FSMTPPort));
    // A security that did not read is no choice at all: the user must make
    // one.
    SMTPSecurity->setCurrentIndex(IsKnownSecurity(Live.FSMTPSecurity) ? static_cast<int>(Live.FSMTPSecurity) : -1);
    SMTPCAFile->setText(FromBytes(Live.FSMTPCAFile));
    ListenPort->setText(QString::number(Live.FListenPort));
    // A port that is not the one the security would propose was chosen by
    // someone: keep it. The same for a security the port would not propose.
    FPortTyped = Live.FSMTPPort != DefaultPort(Live.FSMTPSecurity);
    const auto proposed = ProposedSecurity(Live.FSMTPPort);
    FSecurityChosen = IsKnownSecurity(Live.FSMTPSecurity) && proposed && *proposed != Live.FSMTPSecurity;
    // Cancels any check still running from an earlier opening and clears its result, so the
    // refilled fields start with no finding.
    Checker.Cancel();
    CheckResult->clear();
    CheckResult->hide();
    ButtonCheck->setEnabled(true);
    FCheckOk = false;
    // Each opening starts at the first field.
    SMTPName->setFocus();
    ShowHint();
}

void TfrmSettings::SecurityChosen()
{
    FSecurityChosen = true;
    // A typed port is kept, but an emptied one is refilled. Example: 2525 typed, then TLS chosen:
    // 2525 stays. Field cleared, then TLS chosen: 465 is written and the port counts as untyped
    // again.
    if (FPortTyped && !SMTPPort->text().trimmed().isEmpty())
        return;
    SMTPPort->setText(QString::number(DefaultPort(static_cast<TSmtpSecurity>(SMTPSecurity->currentIndex()))));
    FPortTyped = false;
}

void TfrmSettings::PortTyped()
{
    FPortTyped = true;
    // A chosen security blocks proposals only while one is shown; with the box blank, a typed port
    // still proposes one. Example: 465 selects TLS; 4650 has no proposal and changes nothing.
    if (FSecurityChosen && SMTPSecurity->currentIndex() >= 0)
        return;
    bool ok = false;
    const auto proposed = ProposedSecurity(SMTPPort->text().trimmed().toInt(&ok));
    if (ok && proposed)
        SMTPSecurity->setCurrentIndex(static_cast<int>(*proposed));
}

void TfrmSettings::ButtonCheckClick(QObject*)
{
    TServerCheckSettings settings;
    // The check trims the host; OK stores it as typed.
    settings.Host = SMTPName->text().trimmed().toLocal8Bit().toStdString();
    // Both validations throw before any state or display changes.
    settings.Port = PortOf(*SMTPPort, "The server port");
    if (SMTPSecurity->currentIndex() < 0)
        throw std::runtime_error("Choose the security first: None, STARTTLS or TLS");
    settings.Security = static_cast<TSmtpSecurity>(SMTPSecurity->currentIndex());
    settings.CaFile = SMTPCAFile->text().toLocal8Bit().toStdString();
    FCheckOk = false;
    // The default palette drops the colour of the previous result while the check runs.
    CheckResult->setPalette(QPalette());
    CheckResult->setText(QStringLiteral("Checking ") + HostAndPort(settings.Host, settings.Port) +
                         QStringLiteral("..."));
    CheckResult->show();
    // Stays disabled until CheckDone or hideEvent re-enables it, so the button starts only one
    // check at a time.
    ButtonCheck->setEnabled(false);
    Fit();
    Checker.Start(settings);
}

void TfrmSettings::CheckDone(const TServerCheckResult& Result)
{
    FCheckOk = Result.Ok;
    ButtonCheck->setEnabled(true);
    QPalette palette;
    // Green for a result that reports success, red otherwise.
    palette.setColor(QPalette::WindowText, Result.Ok ? QColor(0x1a, 0x7f, 0x37) : QColor(0xb0, 0x10, 0x10));
    CheckResult->setPalette(palette);
    CheckResult->setText(FromBytes(Result.Text));
    CheckResult->show();
    Fit();
}

void TfrmSettings::ButtonCAFileClick(QObject*)
{
    // Opened, not run: no nested loop runs the relay's events on top of
    // this handler while the chooser is up.
    if (!FCAFileChooser) {
        // Created once and parented to the dialog, so the fileSelected connection is made only
        // once and the chooser keeps its directory between openings.
        FCAFileChooser = new QFileDialog(this, QStringLiteral("CA file"));
        FCAFileChooser->setObjectName("CAFileChooser");
        FCAFileChooser->setFileMode(QFileDialog::ExistingFile);
        FCAFileChooser->setNameFilters(
            {QStringLiteral("Certificates (*.pem *.crt *.cer)"), QStringLiteral("All files (*)")});
        connect(FCAFileChooser, &QFileDialog::fileSelected, this,
                [this](const QString& File) { SMTPCAFile->setText(File); });
    }
    const QString current = SMTPCAFile->text().trimmed();
    // Preselects the current path so the chooser opens where it points.
    if (!current.isEmpty())
        FCAFileChooser->selectFile(current);
    FCAFileChooser->open();
}

void TfrmSettings::hideEvent(QHideEvent* Event)
{
    // Without this, a check cancelled by hiding would leave the button disabled the next time the
    // dialog is shown.
    Checker.Cancel();
    ButtonCheck->setEnabled(true);
    QDialog::hideEvent(Event);
}

void TfrmSettings::ShowHint()
{
    bool ok = false;
    int port = ListenPort->text().trimmed().toInt(&ok);
    // An invalid local port falls back to the live FListenPort, so the hint always names a usable
    // port; an empty field shows the current one.
    if (!ok || port < 1 || port > 65535)
        port = FMain.FListenPort;
    MailClientHint->setText(QString::fromStdString(TfrmMain::MailClientHint(port)));
    Fit();
}

void TfrmSettings::Fit()
{
    // Fit can be reached before the constructor has installed the layout, for example by a font
    // change; nothing is measured then.
    QLayout* box = layout();
    if (!box)
        return;
    // Wide enough for the hint on one line, with the margins around it.
    const QMargins margins = box->contentsMargins();
    // Example: a hint 400 pixels wide with the 10-pixel margins set above and the label's default
    // zero margin gives 400 + 10 + 10 + 0 + 4 = 424.
    const int oneLine = MailClientHint->fontMetrics().horizontalAdvance(MailClientHint->text()) + margins.left() +
                        margins.right() + 2 * MailClientHint->margin() + 4;
    FitFixedDialog(*this, ClientSize, oneLine);
}

void TfrmSettings::changeEvent(QEvent* Event)
{
    QDialog::changeEvent(Event);
    if (Event->type() == QEvent::FontChange)
        Fit();
}

void TfrmSettings::ButtonOKClick(QObject*)
{
    // Every field is checked before anything changes.
    const int serverPort = PortOf(*SMTPPort, "The server port");
    const int listenPort = PortOf(*ListenPort, "The local port");
    if (SMTPSecurity->currentIndex() < 0)
        throw std::runtime_error("Choose the security: None, STARTTLS or TLS");
    // Written only after all three checks have passed; hide() is reached only if ConfirmSettings
    // returns normally.
    FMain.FSMTPHost = SMTPName->text().toLocal8Bit().toStdString();
    FMain.FSMTPPort = serverPort;
    FMain.FSMTPSecurity = static_cast<TSmtpSecurity>(SMTPSecurity->currentIndex());
    FMain.FSMTPCAFile = SMTPCAFile->text().toLocal8Bit().toStdString();
    FMain.LogMessage("Settings updated");
    FMain.ConfirmSettings(listenPort);
    hide();
}

void TfrmSettings::ButtonCancelClick(QObject*)
{
    hide();
}

void TfrmSettings::SMTPNameKeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers)
{
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
        // Key is cleared before ButtonOKClick, so Enter is consumed even when the confirmation
        // throws.
        Key = 0;
        ButtonOKClick(Sender);
    }
}

void TfrmSettings::reject()
{
    // Esc goes through Cancel's clicked connection, which hides the dialog.
    ButtonCancel->click();
}

bool TfrmSettings::eventFilter(QObject* Watched, QEvent* Event)
{
    // Other events, and key presses in other widgets, take the normal path.
    if (Event->type() != QEvent::KeyPress ||
        (Watched != SMTPName && Watched != SMTPPort && Watched != SMTPCAFile && Watched != ListenPort))
        return QDialog::eventFilter(Watched, Event);
    auto* press = static_cast<QKeyEvent*>(Event);
    int key = press->key();
    Guarded([&] { SMTPNameKeyDown(Watched, key, press->modifiers()); });
    // Returning true stops Enter from reaching the edit and from pressing a default button a
    // second time.
    return key == 0;
}

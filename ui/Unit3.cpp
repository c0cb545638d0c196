#include "ui/Unit3.h"

#include "platform/errors.h"
#include "ui/FormStyle.h"
#include "ui/Unit1.h"

#include <QComboBox>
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

QString FromBytes(const std::string& Text)
{
    return QString::fromLocal8Bit(Text.data(), static_cast<qsizetype>(Text.size()));
}

QLineEdit* PortEdit(QWidget* Parent, const char* Name)
{
    auto* edit = new QLineEdit(Parent);
    edit->setObjectName(Name);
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
    bool ok = false;
    const int port = Edit.text().trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw std::runtime_error(std::string(Field) + " must be a number from 1 to 65535, not \"" +
                                 Edit.text().toStdString() + "\"");
    return port;
}

} // namespace

int TfrmSettings::DefaultPort(TSmtpSecurity Security)
{
    switch (Security) {
    case TSmtpSecurity::StartTls:
        return 587;
    case TSmtpSecurity::Tls:
        return 465;
    case TSmtpSecurity::None:
    case TSmtpSecurity::Invalid:
        break;
    }
    return 25;
}

TfrmSettings::TfrmSettings(TfrmMain& Main)
    : QDialog(nullptr, FixedDialogFlags), FMain(Main)
{
    SetUpFixedDialog(*this, "frmSettings", Caption, Place, ClientSize);
    setModal(false);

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

    ListenPort = PortEdit(this, "ListenPort");
    LabelListenPort = FieldLabel("LabelListenPort", "Local port", ListenPort, this);

    MailClientHint = new QLabel(this);
    MailClientHint->setObjectName("MailClientHint");
    MailClientHint->setTextFormat(Qt::PlainText);
    // One line where the screen is wide enough, wrapped where it is not.
    MailClientHint->setWordWrap(true);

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
    fields->addRow(LabelListenPort, ListenPort);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ButtonOK);
    buttons->addSpacing(29);
    buttons->addWidget(ButtonCancel);
    buttons->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addLayout(fields);
    layout->addWidget(MailClientHint);
    layout->addLayout(buttons);

    setTabOrder(SMTPName, SMTPPort);
    setTabOrder(SMTPPort, SMTPSecurity);
    setTabOrder(SMTPSecurity, ListenPort);
    setTabOrder(ListenPort, ButtonOK);
    setTabOrder(ButtonOK, ButtonCancel);
    SMTPName->setFocus();
    for (QLineEdit* edit : {SMTPName, SMTPPort, ListenPort})
        edit->installEventFilter(this);

    connect(ButtonOK, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonOKClick(ButtonOK); }); });
    connect(ButtonCancel, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonCancelClick(ButtonCancel); }); });
    connect(SMTPPort, &QLineEdit::textEdited, this, [this] { FPortTyped = true; });
    connect(SMTPSecurity, &QComboBox::activated, this, [this] { Guarded([this] { SecurityChosen(); }); });
    connect(ListenPort, &QLineEdit::textChanged, this, [this] { ShowHint(); });
    Fill(FMain);
}

void TfrmSettings::Fill(const TLiveSettings& Live)
{
    SMTPName->setText(FromBytes(Live.FSMTPHost));
    SMTPPort->setText(QString::number(Live.FSMTPPort));
    SMTPSecurity->setCurrentIndex(static_cast<int>(Live.FSMTPSecurity));
    ListenPort->setText(QString::number(Live.FListenPort));
    // A port that is not the one the security would propose was chosen by
    // someone: keep it.
    FPortTyped = Live.FSMTPPort != DefaultPort(Live.FSMTPSecurity);
    ShowHint();
}

void TfrmSettings::SecurityChosen()
{
    if (FPortTyped && !SMTPPort->text().trimmed().isEmpty())
        return;
    SMTPPort->setText(QString::number(DefaultPort(static_cast<TSmtpSecurity>(SMTPSecurity->currentIndex()))));
    FPortTyped = false;
}

void TfrmSettings::ShowHint()
{
    bool ok = false;
    int port = ListenPort->text().trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        port = FMain.FListenPort;
    MailClientHint->setText(QString::fromStdString(TfrmMain::MailClientHint(port)));
    Fit();
}

void TfrmSettings::Fit()
{
    QLayout* box = layout();
    if (!box)
        return;
    // Wide enough for the hint on one line, with the margins around it.
    const QMargins margins = box->contentsMargins();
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
    FMain.FSMTPHost = SMTPName->text().toLocal8Bit().toStdString();
    FMain.FSMTPPort = serverPort;
    FMain.FSMTPSecurity = static_cast<TSmtpSecurity>(SMTPSecurity->currentIndex());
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
        Key = 0;
        ButtonOKClick(Sender);
    }
}

void TfrmSettings::reject()
{
    ButtonCancel->click();
}

bool TfrmSettings::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Event->type() != QEvent::KeyPress ||
        (Watched != SMTPName && Watched != SMTPPort && Watched != ListenPort))
        return QDialog::eventFilter(Watched, Event);
    auto* press = static_cast<QKeyEvent*>(Event);
    int key = press->key();
    Guarded([&] { SMTPNameKeyDown(Watched, key, press->modifiers()); });
    return key == 0;
}

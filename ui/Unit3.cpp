#include "ui/Unit3.h"

#include "platform/errors.h"
#include "ui/FormStyle.h"
#include "ui/Unit1.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

constexpr QPoint Place{47, 150};
constexpr QSize ClientSize{303, 86};

} // namespace

TfrmSettings::TfrmSettings(TfrmMain& Main)
    : QDialog(nullptr, FixedDialogFlags), FMain(Main)
{
    SetUpFixedDialog(*this, "frmSettings", Caption, Place, ClientSize);
    setModal(false);

    Label1 = new QLabel(QStringLiteral("SMTP server"), this);
    Label1->setObjectName("Label1");
    Label1->setGeometry(10, 12, 62, 13);

    SMTPName = new QLineEdit(this);
    SMTPName->setObjectName("SMTPName");
    SMTPName->setGeometry(80, 11, 209, 21);
    SMTPName->installEventFilter(this);

    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonOK->setObjectName("ButtonOK");
    ButtonOK->setGeometry(62, 48, 75, 25);

    ButtonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    ButtonCancel->setObjectName("ButtonCancel");
    ButtonCancel->setGeometry(166, 48, 75, 25);

    setTabOrder(SMTPName, ButtonOK);
    setTabOrder(ButtonOK, ButtonCancel);
    SMTPName->setFocus();

    connect(ButtonOK, &QPushButton::clicked, this, [this] { Guarded([this] { ButtonOKClick(ButtonOK); }); });
    connect(ButtonCancel, &QPushButton::clicked, this,
            [this] { Guarded([this] { ButtonCancelClick(ButtonCancel); }); });
}

void TfrmSettings::ButtonOKClick(QObject*)
{
    FMain.FSMTPHost = SMTPName->text().toLocal8Bit().toStdString();
    FMain.LogMessage("Settings updated");
    FMain.SaveAllSettings();
    FMain.ApplySettings();
    hide();
}

void TfrmSettings::ButtonCancelClick(QObject*)
{
    hide();
}

void TfrmSettings::SMTPNameKeyDown(QObject*, int& Key, Qt::KeyboardModifiers)
{
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) {
        Key = 0;
        ButtonOKClick(SMTPName);
    }
}

void TfrmSettings::reject()
{
    ButtonCancel->click();
}

bool TfrmSettings::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched != SMTPName || Event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(Watched, Event);
    auto* press = static_cast<QKeyEvent*>(Event);
    int key = press->key();
    Guarded([&] { SMTPNameKeyDown(SMTPName, key, press->modifiers()); });
    return key == 0;
}

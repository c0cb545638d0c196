#include "ui/Unit2.h"

#include "platform/errors.h"
#include "ui/FormStyle.h"

#include <QLabel>
#include <QPushButton>

namespace {

constexpr QPoint Place{95, 181};
constexpr QSize ClientSize{263, 175};

} // namespace

TfrmAboutBox::TfrmAboutBox(QWidget* Parent)
    : QDialog(Parent, FixedDialogFlags)
{
    SetUpFixedDialog(*this, "frmAboutBox", Caption, Place, ClientSize);
    setModal(false);

    AboutBoxLabel = new QLabel(QString::fromLatin1(AboutText), this);
    AboutBoxLabel->setObjectName("AboutBoxLabel");
    AboutBoxLabel->setGeometry(0, 0, ClientSize.width(), 121);
    AboutBoxLabel->setAlignment(Qt::AlignCenter);
    AboutBoxLabel->setWordWrap(true);
    AboutBoxLabel->setAutoFillBackground(true);
    QPalette palette = AboutBoxLabel->palette();
    palette.setColor(QPalette::Window, Qt::white);
    AboutBoxLabel->setPalette(palette);
    AboutBoxLabel->setFont(FormFont(13));

    AboutBoxButton = new QPushButton(QStringLiteral("OK"), this);
    AboutBoxButton->setObjectName("AboutBoxButton");
    AboutBoxButton->setGeometry(94, 136, 75, 25);
    connect(AboutBoxButton, &QPushButton::clicked, this,
            [this] { Guarded([this] { AboutBoxButtonClick(AboutBoxButton); }); });
}

void TfrmAboutBox::AboutBoxButtonClick(QObject*)
{
    hide();
}

void TfrmAboutBox::reject()
{
    AboutBoxButton->click();
}

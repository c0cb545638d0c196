/*
 * Builds the about box: a centred, wrapped description label in the theme's base and text colours,
 * a version line, and an OK button that only hides the dialog, so one instance can be shown again
 * and again. Esc and a window-manager close are routed through that button, so every way out ends
 * in hide(). When the application font changes, the description is re-scaled and the fixed size is
 * fitted again.
 */
#include "ui/Unit2.h"

#include "platform/errors.h"
#include "ui/FormStyle.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#ifndef VELMARIN_VERSION
// When the build supplies no version, the version line reads "Version unknown".
#define VELMARIN_VERSION "unknown"
#endif

namespace {

constexpr QPoint Place{95, 181};
constexpr QSize ClientSize{263, 175};
constexpr int LabelHeight = 121;
constexpr double AboutTextScale = 13.0 / 11.0;

} // namespace

TfrmAboutBox::TfrmAboutBox(QWidget* Parent)
    : QDialog(Parent, FixedDialogFlags)
{
    SetUpFixedDialog(*this, "frmAboutBox", Caption, Place, ClientSize);
    setModal(false);

    AboutBoxLabel = new QLabel(QString::fromLatin1(AboutText), this);
    AboutBoxLabel->setObjectName("AboutBoxLabel");
    AboutBoxLabel->setAlignment(Qt::AlignCenter);
    AboutBoxLabel->setWordWrap(true);
    AboutBoxLabel->setMinimumHeight(LabelHeight);
    AboutBoxLabel->setMargin(4);
    // Text and background from the same pair of the theme's colours, so
    // that a dark theme gives light text on a dark field.
    AboutBoxLabel->setAutoFillBackground(true);
    AboutBoxLabel->setBackgroundRole(QPalette::Base);
    AboutBoxLabel->setForegroundRole(QPalette::Text);
    // A little larger than the rest, as the box was drawn (13 pixels to
    // the windows' 11); it follows the application's font when that
    // changes.
    AboutBoxLabel->setFont(ScaledAppFont(AboutTextScale));

    AboutBoxVersion = new QLabel(QStringLiteral("Version ") + QString::fromLatin1(Version), this);
    AboutBoxVersion->setObjectName("AboutBoxVersion");
    AboutBoxVersion->setAlignment(Qt::AlignCenter);

    AboutBoxButton = new QPushButton(QStringLiteral("OK"), this);
    AboutBoxButton->setObjectName("AboutBoxButton");
    AboutBoxButton->setMinimumSize(75, 25);
    connect(AboutBoxButton, &QPushButton::clicked, this,
            [this] { Guarded([this] { AboutBoxButtonClick(AboutBoxButton); }); });

    auto* button = new QHBoxLayout;
    button->addStretch(1);
    button->addWidget(AboutBoxButton);
    button->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    // Only the bottom margin is non-zero, so the label's filled background reaches the dialog's
    // top and sides.
    layout->setContentsMargins(0, 0, 0, 14);
    layout->setSpacing(4);
    // Stretch 1 gives the label any extra height when the dialog is fitted larger.
    layout->addWidget(AboutBoxLabel, 1);
    layout->addWidget(AboutBoxVersion);
    layout->addLayout(button);
    FitFixedDialog(*this, ClientSize);
}

const char* const TfrmAboutBox::Version = VELMARIN_VERSION;

void TfrmAboutBox::AboutBoxButtonClick(QObject*)
{
    hide();
}

void TfrmAboutBox::reject()
{
    // click() emits clicked, so Esc runs the same guarded handler as OK instead of
    // QDialog::reject.
    AboutBoxButton->click();
}

void TfrmAboutBox::changeEvent(QEvent* Event)
{
    QDialog::changeEvent(Event);
    // Until the constructor installs the layout, AboutBoxLabel may still be null; a font change
    // arriving before then is ignored.
    if (Event->type() == QEvent::FontChange && layout()) {
        AboutBoxLabel->setFont(ScaledAppFont(AboutTextScale));
        FitFixedDialog(*this, ClientSize);
    }
}

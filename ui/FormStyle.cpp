#include "ui/FormStyle.h"

QFont FormFont(int PixelSize)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(PixelSize);
    return font;
}

void SetUpFixedDialog(QWidget& Dialog, const char* Name, const char* Caption, QPoint Place, QSize ClientSize)
{
    Dialog.setObjectName(Name);
    Dialog.setWindowTitle(QString::fromLatin1(Caption));
    Dialog.setFont(FormFont(FormFontPixels));
    Dialog.setFixedSize(ClientSize);
    Dialog.move(Place);
}

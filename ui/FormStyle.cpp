/*
 * Helpers shared by the program's windows: a scaled copy of the application font, set-up and
 * sizing of fixed-size dialogs, and placing windows inside the available area of a screen. A
 * dialog is set up, given its layout, and then fitted, since fitting measures that layout.
 * CentreOn finishes with KeepOnScreen, and both find their screen through ScreenOf.
 */
#include "ui/FormStyle.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

#include <algorithm>

QFont ScaledAppFont(double Factor)
{
    QFont font = QGuiApplication::font();
    // A font set in pixels reports a point size of -1, so its pixel size is scaled instead,
    // rounded and at least 1: 13 px at 1.2 gives 16.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * Factor);
    else
        font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * Factor + 0.5)));
    return font;
}

void SetUpFixedDialog(QWidget& Dialog, const char* Name, const char* Caption, QPoint Place, QSize ClientSize)
{
    Dialog.setObjectName(Name);
    Dialog.setWindowTitle(QString::fromLatin1(Caption));
    Dialog.resize(ClientSize);
    Dialog.move(Place);
}

static QScreen* ScreenOf(const QWidget& Window);

void FitFixedDialog(QWidget& Dialog, QSize ClientSize, int PreferredWidth)
{
    QLayout* layout = Dialog.layout();
    if (!layout) {
        Dialog.setFixedSize(ClientSize);
        return;
    }
    // Activated first so that the minimum sizes reflect the current contents and font.
    layout->activate();
    int width = std::max(ClientSize.width(), layout->totalMinimumSize().width());
    if (PreferredWidth > width) {
        const QScreen* screen = ScreenOf(Dialog);
        // The preferred width is capped at nine tenths of the screen's available width but never
        // goes below the minimum: a preferred 1000 on a 1024-wide screen gives 921.
        const int room = screen ? screen->availableGeometry().width() * 9 / 10 : PreferredWidth;
        width = std::max(width, std::min(PreferredWidth, room));
    }
    int height = std::max(ClientSize.height(), layout->totalMinimumSize().height());
    // Word-wrapped text needs more lines when the font grows.
    if (layout->hasHeightForWidth())
        height = std::max(height, layout->totalHeightForWidth(width));
    Dialog.setFixedSize(width, height);
}

static QScreen* ScreenOf(const QWidget& Window)
{
    if (QScreen* screen = Window.screen())
        return screen;
    // A window not yet placed on a screen falls back to the primary one; this can be null when no
    // screen exists.
    return QGuiApplication::primaryScreen();
}

void KeepOnScreen(QWidget& Window)
{
    const QScreen* screen = ScreenOf(Window);
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = Window.frameGeometry();
    // The window decoration: frame size minus client size.
    const QSize border = frame.size() - Window.size();
    // A window larger than the screen shrinks to it (its minimum size
    // permitting), then moves in.
    const QSize fitting(std::min(frame.width(), area.width()), std::min(frame.height(), area.height()));
    if (fitting != frame.size() && Window.minimumSize().width() <= fitting.width() - border.width() &&
        Window.minimumSize().height() <= fitting.height() - border.height())
        Window.resize(fitting - border);
    // Read again, since the resize above may have changed the frame.
    const QSize size = Window.frameGeometry().size();
    // A frame 800 wide at x=1500 on a screen 0 to 1919 moves to x=1120; max() keeps the bounds
    // ordered when the frame is still wider than the area, pinning it to the left edge.
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width()));
    const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
    if (QPoint(x, y) != frame.topLeft())
        Window.move(x, y);
}

void CentreOn(QWidget& Dialog, const QWidget& Owner)
{
    // Polished first so the frame size used for centring reflects the style.
    Dialog.ensurePolished();
    const QRect owner = Owner.isVisible() ? Owner.frameGeometry() : ScreenOf(Owner)->availableGeometry();
    QRect place(QPoint(), Dialog.frameGeometry().size());
    place.moveCenter(owner.center());
    Dialog.move(place.topLeft());
    KeepOnScreen(Dialog);
}

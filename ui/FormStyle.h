#pragma once

// What the program's windows share in looks.

#include <QFont>
#include <QWidget>

// The application's font (the desktop's, which the windows use), its size
// scaled by Factor: for text meant to stand out a little.
QFont ScaledAppFont(double Factor);

// A secondary window with a caption and no title-bar buttons.
inline constexpr Qt::WindowFlags FixedDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

// Names, captions and places a secondary window. Its layout decides its
// size: at least ClientSize, and never less than its contents need, so
// that nothing is clipped at any font or scale; the user cannot resize it.
void SetUpFixedDialog(QWidget& Dialog, const char* Name, const char* Caption, QPoint Place, QSize ClientSize);
// Fixes the dialog's size once its layout is complete: ClientSize or what
// the contents need, whichever is larger, and as wide as PreferredWidth
// where the screen has room for it (wrapped text then takes fewer lines).
void FitFixedDialog(QWidget& Dialog, QSize ClientSize, int PreferredWidth = 0);

// Moves Window so that its frame lies inside the available area of the
// screen it is on (shrinking it where it is larger than that area).
void KeepOnScreen(QWidget& Window);

// Places Dialog centred on Owner's frame (on Owner's screen when Owner is
// not shown), kept on screen.
void CentreOn(QWidget& Dialog, const QWidget& Owner);

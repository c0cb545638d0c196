#pragma once

// What the program's windows share in looks.

#include <QFont>
#include <QWidget>

// The windows' typeface at a pixel height; the system falls back to a
// similar face where this one is missing.
QFont FormFont(int PixelSize);
inline constexpr int FormFontPixels = 11;

// A secondary window with a caption and no title-bar buttons.
inline constexpr Qt::WindowFlags FixedDialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;

// Names, captions, places and fixes the client size of a secondary window.
void SetUpFixedDialog(QWidget& Dialog, const char* Name, const char* Caption, QPoint Place, QSize ClientSize);

#pragma once

#include <QIcon>

// The program's own icon, from the resources built into the program: the
// window icon and the tray icon.
QIcon ProgramIcon();

#include "ui/ProgramIcon.h"

// The resources live in a static library; without this call the linker may
// leave their registration out of the program.
static void RegisterResources()
{
    Q_INIT_RESOURCE(velmarin);
}

QIcon ProgramIcon()
{
    static const bool registered = (RegisterResources(), true);
    (void)registered;
    return QIcon(QStringLiteral(":/velmarin/velmarin.png"));
}

#include "platform/application.h"
#include "platform/errors.h"
#include "ui/Program.h"

int main(int argc, char** argv)
{
    TApplication Application(argc, argv);
    Application.SetTitle("Velmarin");
    Guarded([] { RunProgram(); });
    TApplication::WaitForErrorBoxes();
    return 0;
}

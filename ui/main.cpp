#include "platform/application.h"
#include "ui/Program.h"

#include <QCoreApplication>

#include <exception>

int main(int argc, char** argv)
{
    TApplication Application(argc, argv);
    Application.SetTitle("Velmarin");
    try {
        return RunFromCommandLine(QCoreApplication::arguments());
    } catch (const std::exception& e) {
        WriteErrorLine(e.what());
    } catch (...) {
        WriteErrorLine("Unknown error");
    }
    return 1;
}

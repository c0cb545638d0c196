#include "platform/application.h"
#include "platform/descriptors.h"
#include "ui/CommandLine.h"
#include "ui/Program.h"

#include <QCoreApplication>

#include <exception>

int main(int argc, char** argv)
{
    if (const auto answered = HelpOrVersion(argc, argv))
        return *answered;
    // Before any thread exists, so that every one of them (Qt's look-up
    // threads among them) can open what it needs however many clients
    // there are.
    RaiseDescriptorLimit();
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

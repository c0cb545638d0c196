// Renders the main window as it comes up on a first start (no server set
// yet) into a PNG, for the documentation:
//   xvfb-run -a ./velmarin_screenshot docs/main-window.png
// It starts in a scratch directory of its own, so no settings file of the
// user's is read or written, and with no server set it opens no port.
//   ./velmarin_screenshot --screen OUTPUT.png
// saves the whole X screen instead (the desktop session test takes the
// running program with its tray icon so).

#include "platform/errors.h"
#include "ui/Unit1.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    const bool wholeScreen = argc == 3 && std::string(argv[1]) == "--screen";
    if (argc != 2 && !wholeScreen) {
        std::fprintf(stderr, "usage: %s [--screen] OUTPUT.png\n", argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    if (wholeScreen) {
        const QString file = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[2]));
        return QGuiApplication::primaryScreen()->grabWindow(0).save(file) ? 0 : 1;
    }
    const QString output = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir scratch;
    std::filesystem::current_path(scratch.path().toStdString());

    bool saved = false;
    {
        TfrmMain frmMain(TfrmMain::TDeferFormCreate{});
        frmMain.TrayAvailable = [] { return true; };
        Guarded([&] { frmMain.FormCreate(&frmMain); });
        frmMain.move(0, 0);
        QTimer::singleShot(500, [&] {
            saved = frmMain.grab().save(output);
            QCoreApplication::quit();
        });
        QApplication::exec();
        // The scratch directory goes; nothing needs to be kept.
        frmMain.FStartDir = scratch.path().toStdString();
    }
    std::filesystem::current_path("/");
    return saved ? 0 : 1;
}

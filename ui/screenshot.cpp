// Renders the main window as it comes up on a first start (no server set
// yet) into a PNG, for the documentation:
//   xvfb-run -a ./velmarin_screenshot docs/main-window.png
// It starts in a scratch directory of its own, so no settings file of the
// user's is read or written, and with no server set it opens no port.
//   ./velmarin_screenshot --screen OUTPUT.png [WxH+X+Y]
// saves the whole X screen (or that part of it) instead (the desktop
// session test takes the running program with its tray icon so).
//   ./velmarin_screenshot --check OUTPUT.png HOST PORT none|starttls|tls [CAFILE]
// renders the settings dialog after its Check of that server.

#include "platform/errors.h"
#include "ui/Unit1.h"
#include "ui/Unit3.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// The settings dialog once its Check of Host has answered (bounded by the
// check's own 15 s).
bool SaveCheck(const QString& Output, char** Server, int Count)
{
    const std::string security = Server[2];
    const int index = security == "none" ? 0 : security == "starttls" ? 1 : security == "tls" ? 2 : -1;
    if (index < 0)
        return false;
    TfrmMain frmMain(TfrmMain::TDeferFormCreate{});
    frmMain.TrayAvailable = [] { return true; };
    TfrmSettings frmSettings(frmMain);
    frmSettings.SMTPName->setText(QString::fromLocal8Bit(Server[0]));
    frmSettings.SMTPPort->setText(QString::fromLocal8Bit(Server[1]));
    frmSettings.SMTPSecurity->setCurrentIndex(index);
    if (Count > 3)
        frmSettings.SMTPCAFile->setText(QString::fromLocal8Bit(Server[3]));
    frmSettings.move(20, 20);
    frmSettings.show();
    bool saved = false;
    frmSettings.Checker.OnDone = [&, done = frmSettings.Checker.OnDone](const TServerCheckResult& Result) {
        done(Result);
        QTimer::singleShot(300, [&] {
            saved = frmSettings.grab().save(Output);
            QCoreApplication::quit();
        });
    };
    Guarded([&] { frmSettings.ButtonCheckClick(&frmSettings); });
    QApplication::exec();
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    const bool wholeScreen = (argc == 3 || argc == 4) && std::string(argv[1]) == "--screen";
    const bool check = (argc == 6 || argc == 7) && std::string(argv[1]) == "--check";
    if (argc != 2 && !wholeScreen && !check) {
        std::fprintf(stderr,
                     "usage: %s OUTPUT.png\n"
                     "       %s --screen OUTPUT.png [WxH+X+Y]\n"
                     "       %s --check OUTPUT.png HOST PORT none|starttls|tls [CAFILE]\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    QApplication app(argc, argv);
    if (check) {
        const QString file = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[2]));
        QTemporaryDir scratch;
        std::filesystem::current_path(scratch.path().toStdString());
        const bool saved = SaveCheck(file, argv + 3, argc - 3);
        std::filesystem::current_path("/");
        return saved ? 0 : 1;
    }
    if (wholeScreen) {
        const QString file = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[2]));
        int x = 0;
        int y = 0;
        int width = -1;
        int height = -1;
        if (argc == 4 && std::sscanf(argv[3], "%dx%d+%d+%d", &width, &height, &x, &y) != 4)
            return 2;
        return QGuiApplication::primaryScreen()->grabWindow(0, x, y, width, height).save(file) ? 0 : 1;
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

#include "platform/application.h"

#include "platform/errors.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

std::string& TitleText()
{
    static std::string title = "Velmarin";
    return title;
}

std::vector<QPointer<QMessageBox>>& ErrorBoxes()
{
    static std::vector<QPointer<QMessageBox>> boxes;
    return boxes;
}

void ForgetClosedBoxes()
{
    auto& boxes = ErrorBoxes();
    boxes.erase(std::remove_if(boxes.begin(), boxes.end(),
                               [](const QPointer<QMessageBox>& Box) { return Box.isNull() || !Box->isVisible(); }),
                boxes.end());
}

} // namespace

TApplication::TApplication(int& Argc, char** Argv)
    : FApp(std::make_unique<QApplication>(Argc, Argv))
{
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName("velmarin");
    SetErrorDisplay(ShowErrorBox);
}

TApplication::~TApplication()
{
    SetErrorDisplay(nullptr);
}

void TApplication::SetTitle(const std::string& Title)
{
    TitleText() = Title;
    // The application name, not the display name: Qt appends the display
    // name to every window caption, and the captions are the windows' own.
    QCoreApplication::setApplicationName(QString::fromStdString(Title));
}

std::string TApplication::Title() const
{
    return TitleText();
}

int TApplication::Run()
{
    return QApplication::exec();
}

void TApplication::Terminate()
{
    QCoreApplication::quit();
}

void TApplication::WaitForErrorBoxes()
{
    while (OpenErrorBoxes() > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void ShowErrorBox(const std::string& Text)
{
    // A failure that repeats (a mail client retrying against a server that
    // is down) is shown once while its box is open: a box per attempt would
    // pile up and take the focus each time.
    ForgetClosedBoxes();
    const QString text = QString::fromLocal8Bit(Text);
    for (const QPointer<QMessageBox>& open : ErrorBoxes()) {
        if (open->text() == text)
            return;
    }
    auto* box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(TitleText()),
                                text, QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    ForgetClosedBoxes();
    ErrorBoxes().emplace_back(box);
    box->show();
}

int OpenErrorBoxes()
{
    ForgetClosedBoxes();
    return static_cast<int>(ErrorBoxes().size());
}

// ---------------------------------------------------------------------------
// Closing signals

namespace {

// The pipe's write end for the handler; -1 while no bridge exists.
volatile std::sig_atomic_t SignalWriteFd = -1;

extern "C" void OnClosingSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a pending wake-up; the byte may be lost.
    [[maybe_unused]] ssize_t written = ::write(SignalWriteFd, &byte, 1);
    errno = savedErrno;
}

} // namespace

TCloseSignalBridge::TCloseSignalBridge(std::function<void()> OnSignal, QObject* Parent)
    : QObject(Parent), FOnSignal(std::move(OnSignal))
{
    if (SignalWriteFd != -1)
        throw std::logic_error("Only one closing-signal bridge may exist");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("Cannot create the signal pipe");
    FReadFd = fds[0];
    FWriteFd = fds[1];
    SignalWriteFd = FWriteFd;

    FNotifier = new QSocketNotifier(FReadFd, QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, [this] { Drain(); });

    struct sigaction action = {};
    action.sa_handler = OnClosingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &action, &FPrevious[i]);
}

TCloseSignalBridge::~TCloseSignalBridge()
{
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &FPrevious[i], nullptr);
    SignalWriteFd = -1;
    delete FNotifier;
    ::close(FReadFd);
    ::close(FWriteFd);
}

void TCloseSignalBridge::Drain()
{
    char bytes[64];
    while (::read(FReadFd, bytes, sizeof bytes) > 0) {
    }
    Guarded([this] { FOnSignal(); });
}

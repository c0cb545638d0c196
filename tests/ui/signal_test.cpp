// The closing signals, and the whole program from start to end.

#include "platform/application.h"
#include "tests/support/loop.h"
#include "tests/ui/ui_fixture.h"
#include "ui/Program.h"

#include <QApplication>
#include <QTimer>

#include <csignal>
#include <functional>
#include <ostream>

namespace {

using namespace uitest;
using namespace std::chrono_literals;

// For each of the bridge's signals, the callback runs only once the loop does, and exactly once
// per signal.
TEST(CloseSignalBridge, EachClosingSignalReachesTheLoop)
{
    int calls = 0;
    TCloseSignalBridge bridge([&calls] { ++calls; });
    int expected = 0;
    for (int signal : TCloseSignalBridge::Signals) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(std::raise(signal), 0);
        // Nothing runs inside the handler itself.
        EXPECT_EQ(calls, expected);
        EXPECT_TRUE(testsupport::RunLoopUntil([&] { return calls == expected + 1; }, 5s));
        ++expected;
    }
}

// An exception from the callback reaches the error display as its message text. The earlier
// display that SetErrorDisplay returned is put back after the bridge is destroyed.
TEST(CloseSignalBridge, AnErrorInTheCallbackIsShownNotThrown)
{
    std::vector<std::string> errors;
    TErrorDisplay previous = SetErrorDisplay([&errors](const std::string& Text) { errors.push_back(Text); });
    {
        TCloseSignalBridge bridge([] { throw std::runtime_error("no way"); });
        std::raise(SIGHUP);
        EXPECT_TRUE(testsupport::RunLoopUntil([&] { return !errors.empty(); }, 5s));
    }
    SetErrorDisplay(previous);
    EXPECT_EQ(errors, std::vector<std::string>{"no way"});
}

// Does nothing; its address marks a handler as the test's own.
extern "C" void CountingHandler(int) {}

// Installs CountingHandler for the first three signals. A second bridge while one lives throws
// logic_error, and once the bridge is gone each handler is CountingHandler again.
TEST(CloseSignalBridge, PreviousHandlersComeBack)
{
    struct sigaction mine = {};
    mine.sa_handler = CountingHandler;
    sigemptyset(&mine.sa_mask);
    struct sigaction saved[3];
    for (std::size_t i = 0; i < 3; ++i)
        ::sigaction(TCloseSignalBridge::Signals[i], &mine, &saved[i]);
    {
        TCloseSignalBridge bridge([] {});
        EXPECT_THROW(TCloseSignalBridge([] {}), std::logic_error);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        struct sigaction now = {};
        ::sigaction(TCloseSignalBridge::Signals[i], &saved[i], &now);
        EXPECT_EQ(now.sa_handler, &CountingHandler);
    }
}

// Runs the program as its entry does, in this test's directory, and does
// Ending once the loop runs. A watchdog ends a loop that would not end.
struct EndCase {
    const char* Name;
    std::function<void(TfrmMain&)> Ending;
};

void PrintTo(const EndCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

// Combines the window fixture with an EndCase parameter.
class WholeProgram : public TWindowTest, public ::testing::WithParamInterface<EndCase> {};

// Finds the main window among the top-level widgets, or returns nullptr if none is left.
TfrmMain* RunningMainWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<TfrmMain*>(w))
            return main;
    return nullptr;
}

// The zero-delay shot runs once RunProgram's loop has started, and it applies the case's ending.
// The watchdog quits a loop that is still running after 20 s. Every ending must save DefaultIni
// and exit with code 0.
TEST_P(WholeProgram, EndsThroughTheMainWindowAndSavesTheSettings)
{
    bool watchdogFired = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&watchdogFired] {
        watchdogFired = true;
        QCoreApplication::quit();
    });
    watchdog.start(20s);

    bool sawWindow = false;
    QTimer::singleShot(0, [&] {
        TfrmMain* main = RunningMainWindow();
        sawWindow = main && main->isVisible();
        if (main)
            GetParam().Ending(*main);
    });

    const int exitCode = RunProgram();

    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(sawWindow);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(ReadIni(), DefaultIni);
    EXPECT_TRUE(Errors.empty());
    // Every window of the program is gone, the tray icon with them.
    EXPECT_EQ(RunningMainWindow(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WholeProgram,
    ::testing::Values(EndCase{"SIGTERM", [](TfrmMain&) { std::raise(SIGTERM); }},
                      EndCase{"SIGINT", [](TfrmMain&) { std::raise(SIGINT); }},
                      EndCase{"SIGHUP", [](TfrmMain&) { std::raise(SIGHUP); }},
                      EndCase{"FileExit", [](TfrmMain& M) { M.mnuFileExit->trigger(); }},
                      EndCase{"PopupExitWhileHidden",
                              [](TfrmMain& M) {
                                  // Hides the window first, so that exit comes from the popup menu
                                  // while the window is hidden.
                                  M.mnuPopHide->trigger();
                                  M.mnuPopExit->trigger();
                              }},
                      EndCase{"WindowClosed", [](TfrmMain& M) { M.close(); }},
                      // A second signal while the first one is being handled.
                      EndCase{"TwoSignals",
                              [](TfrmMain&) {
                                  // SIGINT is raised while the SIGTERM ending is still pending.
                                  std::raise(SIGTERM);
                                  std::raise(SIGINT);
                              }}),
    [](const ::testing::TestParamInfo<EndCase>& Info) { return std::string(Info.param.Name); });

} // namespace

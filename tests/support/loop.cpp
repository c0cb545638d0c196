/*
 * Runs the Qt event loop in short slices until a condition holds or a time limit passes, for tests
 * that wait on work delivered through events.
 */
#include "tests/support/loop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <thread>

namespace testsupport {

bool RunLoopUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Each slice handles events for at most 10 ms; the 1 ms sleep stops a loop with nothing
        // pending from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void RunLoopFor(std::chrono::milliseconds Duration)
{
    RunLoopUntil([] { return false; }, Duration);
}

} // namespace testsupport

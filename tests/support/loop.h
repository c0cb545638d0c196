#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Runs the Qt event loop until Done() holds or Timeout passes; returns
// whether Done() held. Every wait in the tests goes through here, so none
// can hang.
bool RunLoopUntil(const std::function<bool()>& Done,
                  std::chrono::milliseconds Timeout = std::chrono::seconds(10));

// Runs the event loop for a fixed time, for "nothing more happens" checks.
void RunLoopFor(std::chrono::milliseconds Duration);

} // namespace testsupport

#pragma once

#include <functional>
#include <string>

// The one reporting operation the relay needs: the main window's LogMessage.
using TLogFn = std::function<void(const std::string& Text)>;

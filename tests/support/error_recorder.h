#pragma once

// Collects what the error display would have shown, for the scope of one
// test; the display in place before comes back on destruction.

#include "platform/errors.h"

#include <string>
#include <vector>

namespace testsupport {

class ErrorRecorder {
public:
    ErrorRecorder()
    {
        FPrevious = SetErrorDisplay([this](const std::string& Text) { Shown.push_back(Text); });
    }
    ~ErrorRecorder() { SetErrorDisplay(FPrevious); }
    ErrorRecorder(const ErrorRecorder&) = delete;
    ErrorRecorder& operator=(const ErrorRecorder&) = delete;

    std::vector<std::string> Shown;

private:
    TErrorDisplay FPrevious;
};

} // namespace testsupport

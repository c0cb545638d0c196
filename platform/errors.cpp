/*
 * Holds one process-wide error display, which starts as a writer to standard error, and hands each
 * failure text to it, falling back to standard error when the display throws.
 */
#include "platform/errors.h"

#include <cstdio>
#include <utility>

namespace {

void WriteToStderr(const std::string& Text)
{
    std::fprintf(stderr, "Velmarin: %s\n", Text.c_str());
}

TErrorDisplay& CurrentDisplay()
{
    static TErrorDisplay display = WriteToStderr;
    return display;
}

} // namespace

TErrorDisplay SetErrorDisplay(TErrorDisplay Display)
{
    // An empty display puts the standard-error writer back, since calling an empty std::function
    // would throw std::bad_function_call.
    if (!Display)
        Display = WriteToStderr;
    return std::exchange(CurrentDisplay(), std::move(Display));
}

void ShowError(const std::string& Text)
{
    // The display itself must not throw into the caller's boundary.
    try {
        CurrentDisplay()(Text);
    } catch (...) {
        WriteToStderr(Text);
    }
}

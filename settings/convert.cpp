/*
 * Turns settings text into an int strictly. TrimBlanks strips spaces and tabs, IsDecimalInteger
 * checks the shape, and std::from_chars does the conversion and the range check. Text that fails
 * any step ends in EConvertError.
 */
#include "settings/convert.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

bool IsAsciiDigit(char C)
{
    return C >= '0' && C <= '9';
}

// One optional sign, then one or more digits, nothing else.
bool IsDecimalInteger(std::string_view Text)
{
    if (!Text.empty() && (Text.front() == '+' || Text.front() == '-'))
        Text.remove_prefix(1);
    return !Text.empty() && std::all_of(Text.begin(), Text.end(), IsAsciiDigit);
}

} // namespace

std::string_view TrimBlanks(std::string_view Text)
{
    constexpr std::string_view Blanks = " \t";
    std::size_t First = Text.find_first_not_of(Blanks);
    if (First == std::string_view::npos)
        return {};
    std::size_t Last = Text.find_last_not_of(Blanks);
    // Last exists whenever First does, so Last >= First: for "  7\t" both are 2 and the result is
    // "7".
    return Text.substr(First, Last - First + 1);
}

int StrToInt(const std::string& Text)
{
    std::string_view Number = TrimBlanks(Text);
    if (IsDecimalInteger(Number)) {
        // from_chars reads a "-" but not a "+".
        if (Number.front() == '+')
            Number.remove_prefix(1);
        int Value = 0;
        const char* End = Number.data() + Number.size();
        auto [Stop, Error] = std::from_chars(Number.data(), End, Value, 10);
        // An overflowing text such as "99999999999" passes the shape check but fails here with
        // result_out_of_range.
        if (Error == std::errc() && Stop == End)
            return Value;
    }
    throw EConvertError("'" + Text + "' is not a valid integer value");
}

#include "relay/reply_line.h"

namespace {

bool Digit(char C)
{
    return C >= '0' && C <= '9';
}

bool EndsCode(char C)
{
    return C == ' ' || C == '-' || C == '\r' || C == '\n';
}

} // namespace

int ReplyCodeOf(std::string_view Line)
{
    if (Line.size() < 3 || !Digit(Line[0]) || !Digit(Line[1]) || !Digit(Line[2]))
        return 0;
    if (Line.size() > 3 && !EndsCode(Line[3]))
        return 0;
    return (Line[0] - '0') * 100 + (Line[1] - '0') * 10 + (Line[2] - '0');
}

int TReplyLineReader::Code() const
{
    // Three bytes alone say nothing yet: a fourth digit may follow.
    if (FSeen < 4 && !FAtLineStart)
        return 0;
    return ReplyCodeOf(Head());
}

#pragma once

// The one reader of SMTP reply lines: fed the server's bytes one at a time,
// in any split, it tells where a line starts and ends, its code, and whether
// more lines of the same reply follow. Everything that looks at replies (the
// dialogue's reply filter, the STARTTLS preamble, the goodbye at the end)
// reads them through it, so that all of them follow one rule:
//
// A reply line begins with three digits followed by a space, a hyphen (more
// lines follow) or the line end. "2210 x" or "354x" has no code at all: it is
// not a 221 or a 354.

#include <cstdint>
#include <string_view>

class TReplyLineReader {
public:
    // How many of a line's first bytes are kept for a look at them.
    static constexpr int HeadSize = 16;

    // Takes the next byte. Returns true when it ended a line (a LF).
    bool Take(char C)
    {
        if (FAtLineStart) {
            FAtLineStart = false;
            FSeen = 0;
        }
        if (FSeen < HeadSize)
            FHead[FSeen] = C;
        if (FSeen <= HeadSize)
            ++FSeen;
        if (C != '\n')
            return false;
        FAtLineStart = true;
        return true;
    }

    // The next byte begins a line.
    bool AtLineStart() const { return FAtLineStart; }
    // The bytes of the current (or just ended) line seen so far, up to HeadSize.
    std::string_view Head() const { return {FHead, static_cast<std::size_t>(FSeen < HeadSize ? FSeen : HeadSize)}; }
    // Bytes of the line seen so far; more than HeadSize counts as HeadSize + 1.
    int Seen() const { return FSeen; }

    // The line's code once it can be told (three digits and what follows
    // them), 0 when it has none or it cannot be told yet.
    int Code() const;
    bool CodeIs(int Code) const { return this->Code() == Code; }
    // Whether the line says more lines of its reply follow ("250-...").
    bool Continues() const { return FSeen >= 4 && FHead[3] == '-'; }
    // The text after the code and its separator, as far as the head holds it.
    std::string_view Text() const
    {
        const std::string_view head = Head();
        return head.size() > 4 ? head.substr(4) : std::string_view();
    }

private:
    char FHead[HeadSize] = {};
    int FSeen = 0;
    bool FAtLineStart = true;
};

// The code of a reply line held whole (with or without its line end), by the
// same rule; 0 when it has none.
int ReplyCodeOf(std::string_view Line);

#include "relay/reply_scan.h"

namespace {

constexpr char GoAheadCode[] = "354";
constexpr int CodeLength = 3;

// What may follow a reply code: a space (last line), a hyphen (more lines
// follow) or the line end of a reply that has no text.
bool EndsReplyCode(char Byte)
{
    return Byte == ' ' || Byte == '-' || Byte == '\r' || Byte == '\n';
}

} // namespace

TReplyScan ScanReplies(TConnectionData& D, const char* Chunk, int Length)
{
    TReplyScan result;
    for (int i = 0; i < Length; ++i) {
        const char byte = Chunk[i];
        if (D.ReplyAtLineStart) {
            D.ReplyAtLineStart = false;
            D.ReplyPrefixSeen = 0;
            D.ReplyPrefixMatches = true;
            result.StartsReply = true;
        }
        if (D.ReplyPrefixSeen < CodeLength) {
            D.ReplyPrefixMatches = D.ReplyPrefixMatches && byte == GoAheadCode[D.ReplyPrefixSeen];
            ++D.ReplyPrefixSeen;
        } else if (D.ReplyPrefixSeen == CodeLength) {
            ++D.ReplyPrefixSeen;
            if (D.ReplyPrefixMatches && EndsReplyCode(byte))
                result.GoAhead = true;
        }
        // Replies end in CR LF; a lone LF is taken as a line end too, since
        // some servers send it and nothing is lost by it.
        if (byte == '\n')
            D.ReplyAtLineStart = true;
    }
    return result;
}

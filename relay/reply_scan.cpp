#include "relay/reply_scan.h"

namespace {

constexpr char GoAhead[] = "354 ";
constexpr int GoAheadLength = 4;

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
        if (D.ReplyPrefixSeen < GoAheadLength) {
            D.ReplyPrefixMatches = D.ReplyPrefixMatches && byte == GoAhead[D.ReplyPrefixSeen];
            ++D.ReplyPrefixSeen;
            if (D.ReplyPrefixSeen == GoAheadLength && D.ReplyPrefixMatches)
                result.GoAhead = true;
        }
        // Replies end in CR LF; a lone LF is taken as a line end too, since
        // some servers send it and nothing is lost by it.
        if (byte == '\n')
            D.ReplyAtLineStart = true;
    }
    return result;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Runs client data through the same loop as the relay's client-to-server
// path, without sockets: each read appends what has arrived (at most the
// room left in Buffer), runs MaskHeaders while the filter is on, and sends
// the first SendLimit bytes, with the buffer arithmetic of the relay's own
// record. Server replies are modelled as events between
// arrivals. The record's invariants are checked after every step.
namespace filtertest {

enum class TReply {
    Go,    // a "354 " reply: filtering starts while masking is on
    Other, // any other server chunk: filtering stops
};

struct TReplyEvent {
    std::size_t AfterArrival; // index of the arrival it follows
    TReply Reply;
};

struct TFeedPlan {
    // Sizes of the pieces in which the client's data arrives; the last one
    // is stretched to the end of the data. Empty means all at once.
    std::vector<std::size_t> Arrivals;
    // Server chunks, in order of AfterArrival.
    std::vector<TReplyEvent> Replies;
    bool HideEnabled = true;
    bool HideSender = false;
    // A "354 " reply before the first byte, as for a message's text.
    bool GoAtStart = true;
    // Most bytes one send to the server accepts (0: no limit). A smaller
    // value leaves released bytes in Buffer when the next read comes.
    std::size_t SendBudget = 0;
    // A final server reply after the data (the answer to the message's
    // end), which releases whatever is still held.
    bool ReplyAtEnd = true;
};

struct TReplyAt {
    std::size_t ClientOffset; // bytes read from the client before it
    TReply Reply;
};

struct TFeedResult {
    std::string Server;              // what the server received
    std::vector<std::string> Log;    // LogMessage lines
    std::vector<TReplyAt> RepliesAt; // where each reply fell in the data
    std::vector<std::string> Violations;
    bool ParsingAtEnd = false;
};

TFeedResult Feed(std::string_view ClientData, const TFeedPlan& Plan);

// Pieces of the given sizes drawn from a seeded generator, summing to Total.
std::vector<std::size_t> RandomArrivals(std::size_t Total, std::uint32_t Seed,
                                        std::size_t MaxPiece);

} // namespace filtertest

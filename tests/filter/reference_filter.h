#pragma once

#include "tests/filter/filter_driver.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A second, deliberately plain statement of the masking rules: it sees a
// message's whole text at once and works line by line with strings, with no
// state carried between reads. The feed driver's output must equal it for
// every split of the data.
namespace filtertest {

constexpr std::size_t FilterCapacity = 1000;

struct TReferenceResult {
    std::string Server;
    std::vector<bool> Kept; // per byte of the client data
    std::size_t HeaderEnds = 0;
};

// Text masked from its first byte as one message's headers.
TReferenceResult ReferenceMask(std::string_view Text, bool HideSender);

// The whole client data with filtering switched by the replies as they
// fell in the data (TFeedResult::RepliesAt).
TReferenceResult ReferenceFeed(std::string_view Data, const std::vector<TReplyAt>& Replies,
                               bool HideEnabled, bool HideSender);

// Faults in a deletion mask: each deleted run must be the whole tail of a
// token holding "@" (visible bytes, no comma, ending at a blank, comma, ':'
// or a reply); no line may lose its first byte, nor an unfolded line any
// of the first three (its field name).
std::vector<std::string> CheckDeletions(std::string_view Data, const std::vector<bool>& Kept,
                                        const std::vector<TReplyAt>& Replies);

} // namespace filtertest

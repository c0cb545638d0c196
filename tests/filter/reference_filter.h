#pragma once

#include "tests/filter/filter_driver.h"

#include <cstddef>
#include <cstdint>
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
    // Per byte: 0 outside address fields, 1 an address field's name, 2 its
    // body.
    std::vector<std::uint8_t> Role;
    std::size_t HeaderEnds = 0;
    // A list item was too long to hold (deleted whole from its held start).
    bool TooLong = false;
};

// Text masked from its first byte as one message's headers.
TReferenceResult ReferenceMask(std::string_view Text, bool HideSender);

// The whole client data with filtering switched by the replies as they
// fell in the data (TFeedResult::RepliesAt).
TReferenceResult ReferenceFeed(std::string_view Data, const std::vector<TReplyAt>& Replies,
                               bool HideEnabled, bool HideSender);

// Faults in the model's deletions: nothing outside an address field's body
// is deleted (field names included), and no "@" of a body is kept.
std::vector<std::string> CheckDeletions(std::string_view Data, const TReferenceResult& Model);

} // namespace filtertest

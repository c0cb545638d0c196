#pragma once

#include "tests/filter/filter_driver.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A second, deliberately plain statement of the masking rules: it sees a
// message's whole text at once and works field by field with strings, with
// no state carried between reads (a list item's own masking is the
// filter's MaskAddressItem). The feed driver's output must equal it for
// every split of the data.
namespace filtertest {

constexpr std::size_t FilterCapacity = 1000;

struct TReferenceResult {
    std::string Server;
    std::size_t HeaderEnds = 0;
    // A list item came near the most the filter holds: where exactly it is
    // judged too long (and deleted whole) depends on the bytes after it.
    bool TooLong = false;
};

// Text masked from its first byte as one message's headers.
TReferenceResult ReferenceMask(std::string_view Text, bool HideSender);

// The whole client data with filtering switched by the replies as they
// fell in the data (TFeedResult::RepliesAt).
TReferenceResult ReferenceFeed(std::string_view Data, const std::vector<TReplyAt>& Replies,
                               bool HideEnabled, bool HideSender);

// Faults of masked header text: an address field whose body still holds an
// "@", or a run of adjacent encoded words that decodes to text with an at
// sign (U+0040, U+FF20, U+FE6B; UTF-7, UTF-16 and UTF-32 decoded).
std::vector<std::string> AddressFragmentsLeft(std::string_view Masked, bool HideSender);

} // namespace filtertest

// Arbitrary client data and server replies, cut into arbitrary reads, fed
// through the header filter's read loop.
//
// Input: one option byte (bit 0 sender masking, bit 1 server replies during
// the data, bit 2 a gateway that takes few bytes per send), four bytes that
// seed the cutting, then the client's data.
//
// Checked: the record's invariants after every step (driver), that the
// server gets exactly what the plain whole-text model gives for the replies
// as they fell, that the model only ever deleted whole "@" tokens, and that
// the bytes do not depend on how the data was cut.

#include "tests/filter/filter_driver.h"
#include "tests/filter/reference_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

namespace {

using namespace filtertest;

[[noreturn]] void Fail(const std::string& What)
{
    std::fprintf(stderr, "header filter fault: %s\n", What.c_str());
    std::abort();
}

void Require(bool Holds, const std::string& What)
{
    if (!Holds)
        Fail(What);
}

TFeedResult FeedChecked(std::string_view Data, const TFeedPlan& Plan, const char* Run)
{
    TFeedResult Result = Feed(Data, Plan);
    if (!Result.Violations.empty())
        Fail(std::string(Run) + ": " + Result.Violations.front());
    const TReferenceResult Model = ReferenceFeed(Data, Result.RepliesAt, Plan.HideEnabled, Plan.HideSender);
    Require(Result.Server == Model.Server, std::string(Run) + ": server bytes differ from the model");
    Require(Result.Log.size() == Model.HeaderEnds, std::string(Run) + ": \"Header end found\" count");
    const auto Faults = CheckDeletions(Data, Model);
    if (!Faults.empty())
        Fail(std::string(Run) + ": " + Faults.front());
    return Result;
}

std::vector<TReplyEvent> RandomReplies(std::size_t Arrivals, std::mt19937& Random)
{
    std::vector<TReplyEvent> Replies;
    std::uniform_int_distribution<std::size_t> Count(0, 4);
    std::uniform_int_distribution<std::size_t> After(0, Arrivals == 0 ? 0 : Arrivals - 1);
    for (std::size_t N = Count(Random); N > 0; --N)
        Replies.push_back({After(Random), Random() % 2 == 0 ? TReply::Go : TReply::Other});
    std::sort(Replies.begin(), Replies.end(),
              [](const TReplyEvent& A, const TReplyEvent& B) { return A.AfterArrival < B.AfterArrival; });
    return Replies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Bytes, std::size_t Size)
{
    if (Size < 5)
        return 0;
    const std::uint8_t Options = Bytes[0];
    const std::uint32_t Seed = static_cast<std::uint32_t>(Bytes[1]) | static_cast<std::uint32_t>(Bytes[2]) << 8 |
                               static_cast<std::uint32_t>(Bytes[3]) << 16 |
                               static_cast<std::uint32_t>(Bytes[4]) << 24;
    const std::string_view Data(reinterpret_cast<const char*>(Bytes + 5), Size - 5);
    std::mt19937 Random(Seed);

    TFeedPlan Whole;
    Whole.HideSender = (Options & 1) != 0;
    const TFeedResult Unsplit = FeedChecked(Data, Whole, "unsplit");

    TFeedPlan Cut = Whole;
    const std::size_t MaxPiece = 1 + Random() % 1200;
    Cut.Arrivals = RandomArrivals(Data.size(), static_cast<std::uint32_t>(Random()), MaxPiece);
    if ((Options & 4) != 0)
        Cut.SendBudget = 1 + Random() % 64;
    Require(FeedChecked(Data, Cut, "cut").Server == Unsplit.Server, "cut run differs from the unsplit run");

    if ((Options & 2) != 0) {
        TFeedPlan Replies = Cut;
        Replies.Replies = RandomReplies(Replies.Arrivals.size(), Random);
        Replies.HideEnabled = Random() % 8 != 0;
        FeedChecked(Data, Replies, "with replies");
    }
    return 0;
}

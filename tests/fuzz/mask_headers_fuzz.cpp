// Arbitrary client data and server replies, cut into arbitrary reads, fed
// through the header filter's read loop, and, with option bit 3, a whole
// dialogue through the SMTP dialogue object.
//
// Input: one option byte (bit 0 sender masking, bit 1 server replies during
// the data, bit 2 a gateway that takes few bytes per send, bit 3 the
// dialogue), four bytes that seed the cutting, then the client's data (for
// the dialogue: the client's bytes, two zero bytes, the server's bytes).
//
// Checked: the record's invariants after every step (driver), that the
// server gets exactly what the plain whole-text model gives for the replies
// as they fell (where no list item comes near the most the filter holds),
// that masking what the server got changes nothing, that no address field
// of a message's header keeps an "@" or encoded words that decode to one,
// and that the bytes do not depend on how the data was cut.

#include "tests/filter/filter_driver.h"
#include "tests/filter/reference_filter.h"

#include "relay/dialogue.h"
#include "tests/support/dialogue_output.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    const auto Ends = static_cast<std::size_t>(std::count(Result.Log.begin(), Result.Log.end(), "Header end found"));
    Require(Ends == Model.HeaderEnds, std::string(Run) + ": \"Header end found\" count");
    Require(Result.Log.size() == 2 * Ends, std::string(Run) + ": one summary after each header end");
    if (!Model.TooLong)
        Require(Result.Server == Model.Server, std::string(Run) + ": server bytes differ from the model");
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

// One connection's dialogue, driven as the relay's shell drives it.
class TDialogue {
public:
    explicit TDialogue(bool HideEnabled, bool HideSender)
    {
        Live.FHideEnabled = HideEnabled;
        Live.FHideSender = HideSender;
        D = std::make_unique<TSmtpDialogue>(Live, nullptr);
    }

    void Client(std::string_view Data)
    {
        while (!Data.empty()) {
            if (D->ClientRoom() == 0) {
                // The reader waits; the data must be on its way out.
                Require(!D->ToServer().empty() || D->ClientMode() != TClientMode::Commands || D->Verdict().Ends,
                        "dialogue: full buffer with nothing to send");
                return Stalled();
            }
            Data.remove_prefix(D->FeedClient(Data.data(), Data.size()));
            Drain();
        }
    }

    void Server(std::string_view Data)
    {
        // Once the dialogue has ended (a client stream it cannot follow)
        // the shell reads the server no more.
        Require(D->FeedServer(Data.data(), Data.size()) == Data.size() || D->Verdict().Ends,
                "dialogue: chunk not taken whole");
        Unasked = D->UnaskedReplies();
        Drain();
    }

    std::string ToServer;
    std::string ToClient;
    bool Stuck = false;
    int Unasked = 0;
    // The dialogue ended (a client stream it cannot follow): from then on
    // the server is read no more, at a point that depends on the reads.
    bool Ended = false;

private:
    void Stalled() { Stuck = true; }

    void Drain()
    {
        testsupport::TakeAllOutput(*D, ToServer, ToClient);
        Require(D->ToServer().size() <= static_cast<std::size_t>(D->ClientCount()),
                "dialogue: buffer invariants broken");
        Ended = Ended || D->Verdict().Ends;
    }

    TLiveSettings Live;
    std::unique_ptr<TSmtpDialogue> D;
};

struct TTurn {
    bool FromClient;
    std::string_view Bytes;
};

// Client and server bytes in alternating stretches, as a dialogue goes.
std::vector<TTurn> Turns(std::string_view ClientData, std::string_view ServerData, std::mt19937& Random)
{
    std::vector<TTurn> List;
    bool FromClient = Random() % 2 == 0;
    while (!ClientData.empty() || !ServerData.empty()) {
        std::string_view& Side = FromClient ? ClientData : ServerData;
        const std::size_t N = std::min<std::size_t>(Side.size(), 1 + Random() % 400);
        if (N > 0)
            List.push_back({FromClient, Side.substr(0, N)});
        Side.remove_prefix(N);
        FromClient = !FromClient;
    }
    return List;
}

TDialogue RunDialogue(const std::vector<TTurn>& List, bool HideEnabled, bool HideSender, std::mt19937* Cutter)
{
    TDialogue Dialogue(HideEnabled, HideSender);
    for (const auto& Turn : List) {
        std::string_view Rest = Turn.Bytes;
        while (!Rest.empty()) {
            const std::size_t N = Cutter ? std::min<std::size_t>(Rest.size(), 1 + (*Cutter)() % 64) : Rest.size();
            if (Turn.FromClient)
                Dialogue.Client(Rest.substr(0, N));
            else
                Dialogue.Server(Rest.substr(0, N));
            Rest.remove_prefix(N);
        }
    }
    return Dialogue;
}

void FuzzDialogue(std::uint8_t Options, std::string_view Data, std::mt19937& Random)
{
    const std::size_t Split = Data.find(std::string_view("\0\0", 2));
    const std::string_view ClientData = Data.substr(0, Split);
    const std::string_view ServerData = Split == std::string_view::npos ? std::string_view{} : Data.substr(Split + 2);
    const auto List = Turns(ClientData, ServerData, Random);
    const bool HideEnabled = (Options & 16) == 0;
    const bool HideSender = (Options & 1) != 0;
    const TDialogue Whole = RunDialogue(List, HideEnabled, HideSender, nullptr);
    std::mt19937 Cutter(static_cast<std::uint32_t>(Random()));
    const TDialogue Cut = RunDialogue(List, HideEnabled, HideSender, &Cutter);
    if (Whole.Stuck || Cut.Stuck)
        return; // client bytes left unread: the stretches no longer match
    // A reply that answers no command makes the order of own replies depend
    // on when the client was read; a real server sends none but its last.
    if (Whole.Unasked > 0 || Cut.Unasked > 0 || Whole.Ended || Cut.Ended)
        return;
    Require(Whole.ToServer == Cut.ToServer, "dialogue: server bytes depend on the cutting");
    Require(Whole.ToClient == Cut.ToClient, "dialogue: client bytes depend on the cutting");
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
    if ((Options & 8) != 0) {
        FuzzDialogue(Options, Data, Random);
        return 0;
    }

    TFeedPlan Whole;
    Whole.HideSender = (Options & 1) != 0;
    const TFeedResult Unsplit = FeedChecked(Data, Whole, "unsplit");
    // Whatever the model covers or not: masked text masks to itself, so no
    // address (no "@" in an address field) and no blank continuation line
    // is left in what the server got.
    // (Unless an item comes near the most the filter holds: the names of a
    // group's members, left as comments without their commas, make one
    // item of what were several.)
    const TReferenceResult Again = ReferenceMask(Unsplit.Server, Whole.HideSender);
    Require(Again.TooLong || Again.Server == Unsplit.Server, "unsplit: the masked text still holds something to mask");
    // Nor anything a reader would show as part of an address: no "@", and
    // no run of adjacent encoded words whose decoded text has an at sign.
    if (const auto Left = AddressFragmentsLeft(Unsplit.Server, Whole.HideSender); !Left.empty())
        Fail("unsplit: " + Left.front());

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

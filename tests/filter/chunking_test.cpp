// The server must receive the same bytes however the client's data is cut
// into reads.

#include "tests/filter/filter_driver.h"
#include "tests/filter/reference_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using filtertest::Feed;
using filtertest::TFeedPlan;

// "Prefix 0" <Prefix0@example.org>, ... and, masked, what stays of it.
std::string RecipientList(const char* Prefix, int Count, bool Masked)
{
    std::string List;
    for (int I = 0; I < Count; ++I) {
        // The separator goes only between entries, so the list never starts with a comma and a
        // Count of 0 gives an empty string.
        if (I > 0)
            List += ", ";
        List += '"';
        List += Prefix;
        List += ' ';
        List += std::to_string(I);
        List += '"';
        if (Masked) {
            List += ":;"; // a name without its address reads as an empty group
            continue;
        }
        List += " <";
        List += Prefix;
        List += std::to_string(I);
        List += "@example.org>";
    }
    return List;
}

std::string Recipients(const char* Prefix, int Count)
{
    return RecipientList(Prefix, Count, false);
}

std::string MaskedRecipients(const char* Prefix, int Count)
{
    return RecipientList(Prefix, Count, true);
}

// Headers is the client's header text and MaskedHeaders is what the server must get for it. Body
// is appended unchanged to both. Summary is the second log line expected, and HideSender goes into
// the feed plan.
struct TMessage {
    const char* Name;
    std::string Headers;
    std::string MaskedHeaders;
    std::string Body;
    std::string Summary;
    bool HideSender = false;
};

// Gives gtest the case name to print instead of the message bytes, some of which run past a
// thousand characters.
void PrintTo(const TMessage& Message, std::ostream* Out)
{
    *Out << Message.Name;
}

// Comes after the address fields in every message where it is used. Its Message-ID holds an "@",
// yet it must reach the server unchanged, since every MaskedHeaders repeats Common as it is.
const std::string Common = "Subject: Quarterly figures\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                           "Message-ID: <1234@host.example>\r\n";

// The sixty-recipient message must stay first, because SixtyRecipientLineIsLongerThanTheBuffer
// reads Messages().front().
std::vector<TMessage> Messages()
{
    return {
        {"SixtyRecipientsInOneToLine",
         "From: Sender <s@example.org>\r\nTo: " + Recipients("Person", 60) + "\r\n" + Common,
         "From: Sender <s@example.org>\r\nTo: " + MaskedRecipients("Person", 60) + "\r\n" + Common,
         "\r\nHello all.\r\n.\r\n", "Message 1: removed 60 addresses (To 60)"},
        {"FoldedCc",
         "From: s@example.org\r\nTo: a@example.org\r\nCc: one@example.org,\r\n two@example.org,\r\n"
         "\t\"Three, Esq.\" <three@example.org>\r\n" + Common,
         "From: undisclosed-recipients:;\r\nTo: undisclosed-recipients:;\r\nCc:\r\n\t\"Three, Esq.\":;\r\n" + Common,
         "\r\nText with x@y in it.\r\n.\r\n", "Message 1: removed 5 addresses (To 1, Cc 3, From 1)", true},
        {"Bcc",
         "To: undisclosed-recipients:;\r\nBcc: " + Recipients("Hidden", 20) + "\r\n" + Common,
         "To: undisclosed-recipients:;\r\nBcc: " + MaskedRecipients("Hidden", 20) + "\r\n" + Common,
         "\r\n-- \r\nsig\r\n.\r\n", "Message 1: removed 20 addresses (Bcc 20)"},
        {"HostileShapes",
         "Subject: x\rTo: Jos\xC3\xA9 <jos\xC3\xA9@ex\xC3\xA4mple.org>, ann @ example.org,\r\n"
         " \"ann smith\"@a.example, Ann (c@d) <a (y) @ b>,\r\n\t=?UTF-8?Q?ann=40example.org?= <x@y>\r\n"
         "CC\t: Team: =?utf-8?b?YW5uQGV4YW1wbGUub3Jn?= <a@b>, =?UTF-8?Q?Jos=C3=A9?= <j@x>;\r\n"
         "Bcc: ann\r\n @ example.org\r\n" + Common,
         "Subject: x\rTo: Jos\xC3\xA9:;, Ann:;,\r\nCC\t: Team: (=?UTF-8?Q?Jos=C3=A9?=);\r\n"
         "Bcc: undisclosed-recipients:;\r\n" + Common,
         "\r\nbody ann @ example.org\r\n.\r\n", "Message 1: removed 8 addresses (To 5, Cc 2, Bcc 1)"},
        {"LfOnly",
         "Subject: s\nFrom: s@example.org\nTo: a@example.org,\n b@example.org\nCc: c@example.org\n"
         "Message-ID: <1@h>\n",
         "Subject: s\nFrom: undisclosed-recipients:;\nTo: undisclosed-recipients:;\nCc: undisclosed-recipients:;\n"
         "Message-ID: <1@h>\n", "\nTo: body@example.org\n.\n",
         "Message 1: removed 4 addresses (To 2, Cc 1, From 1)", true},
        {"BodyStartingWithToLines", "To: a@b\r\nCc: c@d\r\n" + Common,
         "To: undisclosed-recipients:;\r\nCc: undisclosed-recipients:;\r\n" + Common,
         "\r\nTo: body@example.org\r\nCc: more@example.org\r\n\tfolded@example.org\r\n"
         "write to me@example.org, or\r\n" + std::string(1500, 'z') + "@long\r\n.\r\n",
         "Message 1: removed 2 addresses (To 1, Cc 1)"},
    };
}

class ChunkingTest : public ::testing::TestWithParam<TMessage> {
protected:
    // The header ends where Body begins, because each Body opens with the empty line.
    std::string Input() const { return GetParam().Headers + GetParam().Body; }

    // An empty Arrivals means one read of everything, and a SendBudget of 0 means each send takes
    // all released bytes. Returning the server bytes joined with the last log line lets one string
    // comparison check both.
    std::string Run(std::vector<std::size_t> Arrivals, std::size_t SendBudget = 0) const
    {
        TFeedPlan Plan;
        Plan.HideSender = GetParam().HideSender;
        Plan.Arrivals = std::move(Arrivals);
        Plan.SendBudget = SendBudget;
        const auto Result = Feed(Input(), Plan);
        // gtest evaluates the streamed message only when the expectation fails, so front() is
        // called only on a non-empty Violations.
        EXPECT_TRUE(Result.Violations.empty()) << Result.Violations.front();
        // Exactly two log lines are expected: the header end, then the masking summary.
        EXPECT_EQ(Result.Log.size(), 2u);
        EXPECT_EQ(Result.Log.front(), "Header end found");
        // The summary counts the same however the data was cut.
        return Result.Server + "\n--log: " + Result.Log.back();
    }
};

TEST_P(ChunkingTest, UnsplitRunMasksOnlyTheHeaders)
{
    // The unsplit run is pinned to the table, and the reference model must agree with the same
    // bytes.
    EXPECT_EQ(Run({}), GetParam().MaskedHeaders + GetParam().Body + "\n--log: " + GetParam().Summary);
    EXPECT_EQ(filtertest::ReferenceMask(Input(), GetParam().HideSender).Server,
              GetParam().MaskedHeaders + GetParam().Body);
}

TEST_P(ChunkingTest, EverySplitIntoTwoReadsGivesTheSameBytes)
{
    // The one-read output is the standard for every split; UnsplitRunMasksOnlyTheHeaders checks it
    // against the table.
    const std::string Expected = Run({});
    const std::size_t Size = Input().size();
    // Cuts run from 1 to Size - 1, so neither read is empty. The loop stops at the first differing
    // cut to report it once.
    for (std::size_t Cut = 1; Cut < Size; ++Cut) {
        const std::string Got = Run({Cut, Size - Cut});
        if (Got != Expected) {
            ADD_FAILURE() << "differs when cut after byte " << Cut;
            break;
        }
    }
}

TEST_P(ChunkingTest, RandomSplitsIntoManyReadsGiveTheSameBytes)
{
    const std::string Expected = Run({});
    const std::size_t Size = Input().size();
    for (std::uint32_t Seed = 1; Seed <= 300; ++Seed) {
        // Seed % 5 picks the largest piece. For example, seed 7 gives pieces of 1 to 17 bytes.
        const std::size_t MaxPiece = std::vector<std::size_t>{1, 3, 17, 200, 1500}[Seed % 5];
        // Every third seed also limits each send. Seed 6 allows 7 bytes per send and seed 99
        // allows 3, so released bytes are often still in Buffer when the next read comes.
        const std::size_t Budget = Seed % 3 == 0 ? 1 + Seed % 97 : 0;
        const std::string Got = Run(filtertest::RandomArrivals(Size, Seed, MaxPiece), Budget);
        if (Got != Expected) {
            ADD_FAILURE() << "differs with seed " << Seed;
            break;
        }
    }
}

// Names each instantiation after its message, so the test names read like
// Messages/ChunkingTest.FoldedCc/0.
INSTANTIATE_TEST_SUITE_P(Messages, ChunkingTest, ::testing::ValuesIn(Messages()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(ChunkingTest, SixtyRecipientLineIsLongerThanTheBuffer)
{
    // Checks that the first message's headers exceed twice filtertest::FilterCapacity, so the
    // chunked runs include a header longer than two full buffers.
    EXPECT_GT(Messages().front().Headers.size(), 2u * filtertest::FilterCapacity);
}

} // namespace

// What the filter holds back between reads, and what becomes of it.

#include "tests/filter/filter_driver.h"
#include "tests/filter/reference_filter.h"

#include "tests/filter/filter_record.h"
#include "relay/header_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using filtertest::Feed;
using filtertest::TFeedPlan;
using filtertest::TReply;

// A record driven by hand, one read at a time, for looking at its fields.
class HeldState : public ::testing::Test {
protected:
    void SetUp() override { Begin(); }

    void Begin() { BeginHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D)); }
    void Finish() { FinishHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D), D.Count); }

    void Read(const std::string& Text)
    {
        ASSERT_LE(Text.size(), static_cast<std::size_t>(ReceiveRoom(D)));
        Text.copy(ReceiveArea(D), Text.size());
        CommitReceived(D, static_cast<std::int32_t>(Text.size()));
        MaskHeaders(D.HeaderFilter, HeaderFilterBuffer(D), D.Count, HideSender,
                    [this](const std::string& Line) { Log.push_back(Line); });
    }

    // Sends what MaskHeaders released, as the data path does.
    void Send()
    {
        Server.append(D.Buffer, static_cast<std::size_t>(D.SendLimit));
        ConsumeSent(D, D.SendLimit);
    }

    std::string Held() const
    {
        return std::string(D.Buffer + D.SendLimit, static_cast<std::size_t>(D.Count - D.SendLimit));
    }

    TFilterRecord D;
    bool HideSender = false;
    std::vector<std::string> Log;
    std::string Server;
};

// An address's parts may stand apart ("ann @ example.org"), so a list item
// is held, with the white space that opens it, until its end shows what it
// holds.
TEST_F(HeldState, OnlyTheUnfinishedListItemOfAnAddressFieldIsHeld)
{
    Read("To: Ann <p");
    EXPECT_EQ(D.SendLimit, 3) << "the field name goes at once";
    EXPECT_EQ(Held(), " Ann <p");
    EXPECT_EQ(D.HeaderFilter.HeldCount, 7);
    Send();
    Read("@q>, r");
    EXPECT_EQ(Held(), " r") << "the item before the comma was masked and released";
    Send();
    Read("@s\r\n");
    EXPECT_EQ(Held(), " r@s\r\n") << "the line end waits: a fold may continue the address";
    Send();
    Read("X: 1\r\n");
    Send();
    EXPECT_EQ(Server, "To: Ann:;,\r\nX: 1\r\n");
    EXPECT_EQ(D.Count, 0);
}

TEST_F(HeldState, LineStartsAndOtherLinesAreReleasedAtOnce)
{
    for (const std::string Part : {"Subj", "ect: a", "b", "\r", "\n", "X-", "T", "o: 1\r", "\n", "F", "\r\n", "T", "o",
                                   ":"}) {
        Read(Part);
        EXPECT_EQ(D.SendLimit, D.Count) << Part;
        Send();
    }
    EXPECT_TRUE(D.HeaderFilter.InAddressField);
}

TEST_F(HeldState, EmptyLineSplitBetweenReadsEndsTheHeaders)
{
    Read("To: Al <a@b>\r\n\r");
    Send();
    EXPECT_TRUE(D.HeaderFilter.Active);
    Read("\nTo: c@d\r\n");
    EXPECT_FALSE(D.HeaderFilter.Active);
    EXPECT_FALSE(D.HeaderFilter.InAddressField);
    EXPECT_EQ(D.SendLimit, D.Count);
    Send();
    EXPECT_EQ(Server, "To: Al:;\r\n\r\nTo: c@d\r\n");
    EXPECT_EQ(Log, (std::vector<std::string>{"Header end found", "Message 0: removed 1 address (To 1)"}));
}

TEST_F(HeldState, FoldingIsKnownAcrossReads)
{
    Read("To: Ann <a@b>,\r\n");
    Send();
    EXPECT_TRUE(D.HeaderFilter.InAddressField);
    Read("\tc@d\r\n");
    Send();
    Read("X: e@f\r\n");
    Send();
    EXPECT_FALSE(D.HeaderFilter.InAddressField);
    EXPECT_EQ(Server, "To: Ann:;,\r\nX: e@f\r\n") << "the emptied continuation line went with its line end";
}

// The field's end shows it names no one: what the reader gets instead is
// longer than what was read, and the bytes after it move up.
TEST_F(HeldState, AFieldLeftEmptyGrowsInPlace)
{
    Read("Cc: a@b, c@d\r\nSubject: s\r\n\r\n");
    EXPECT_EQ(std::string(D.Buffer, static_cast<std::size_t>(D.Count)),
              "Cc: undisclosed-recipients:;\r\nSubject: s\r\n\r\n");
    EXPECT_EQ(D.Buffer[D.Count], 0);
    EXPECT_TRUE(InvariantsHold(D));
}

TEST_F(HeldState, ReleasedButUnsentBytesAreNotScannedAgain)
{
    // The gateway took only part of what was released; the rest waits in
    // front of the held item while the next read comes in.
    Read("To: Al <a@b>, cd");
    ASSERT_EQ(D.SendLimit, 9);
    Server.append(D.Buffer, 2);
    ConsumeSent(D, 2);
    Read("@e\r\n\r\n");
    Send();
    EXPECT_EQ(Server, "To: Al:;,\r\n\r\n");
}

// An item that fills the most the filter holds undecided could be the
// first part of an address: it is deleted whole, up to its end, and the
// reader gets room.
TEST_F(HeldState, ItemFillingTheBufferIsDeletedWhole)
{
    Read("To:");
    Send();
    Read(" " + std::string(499, 'x'));
    EXPECT_EQ(D.SendLimit, 0);
    Send();
    Read(std::string(500, 'x'));
    EXPECT_LT(D.Count, D.Capacity) << "a full buffer must make room";
    EXPECT_EQ(D.SendLimit, D.Count);
    EXPECT_EQ(D.HeaderFilter.HeldCount, 0);
    Send();
    Read("y@z ok\r\n");
    Send();
    Read("Cc: a, b@c\r\n\r\n");
    Send();
    EXPECT_EQ(Server, "To: undisclosed-recipients:;\r\nCc: a,\r\n\r\n");
}

TEST_F(HeldState, ByteCountsStayConsistentWhenDeleting)
{
    Read("Cc: Al <a@b>, c@d\r\n\r\n");
    EXPECT_EQ(D.Count, 13);
    EXPECT_EQ(D.Buffer[D.Count], 0);
    EXPECT_EQ(std::string(D.Buffer, 13), "Cc: Al:;,\r\n\r\n");
}

TEST_F(HeldState, FinishReleasesTheHeldTokenInOrder)
{
    Read("To: Ann, bob");
    EXPECT_EQ(Held(), " bob");
    Finish();
    EXPECT_FALSE(D.HeaderFilter.Active);
    EXPECT_EQ(D.SendLimit, D.Count);
    EXPECT_EQ(D.HeaderFilter.HeldCount, 0);
    Send();
    EXPECT_EQ(Server, "To: Ann, bob");
}

TEST_F(HeldState, FinishLogsTheSummaryOfAHeaderWithoutItsEmptyLine)
{
    Read("Cc: Al <a@b>, c@d\r\nResent-Bcc: e@f\r\n");
    FinishHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D), D.Count,
                       [this](const std::string& Line) { Log.push_back(Line); });
    EXPECT_EQ(Log, std::vector<std::string>{"Message 0: removed 3 addresses (Cc 2, Resent-Bcc 1)"});
    Send();
    EXPECT_EQ(Server, "Cc: Al:;,\r\nResent-Bcc: undisclosed-recipients:;\r\n");
}

TEST_F(HeldState, BeginLeavesEarlierBytesUnscanned)
{
    // Bytes read before the "354 " reply that the gateway has not taken yet.
    Finish();
    const std::string Earlier = "To: a@b\r\n";
    Earlier.copy(ReceiveArea(D), Earlier.size());
    CommitReceived(D, static_cast<std::int32_t>(Earlier.size()));
    ReleaseForSending(D);
    Begin();
    Read("To: c@d\r\n\r\n");
    Send();
    EXPECT_EQ(Server, "To: a@b\r\nTo: undisclosed-recipients:;\r\n\r\n");
}

// Items longer than the filter holds: nothing of them may leave undecided,
// so each goes whole, wherever its "@" is and whether it has one, with its
// comma; the next item is handled as usual.
struct TLongToken {
    std::size_t Length;
    std::size_t At; // position of the "@", or npos
    bool Kept;
};

TEST(LongTokens, ItemsLongerThanTheBufferGoWhole)
{
    const std::vector<TLongToken> Cases = {
        {1500, 500, false},  {1500, 999, false}, {1500, 1000, false}, {1500, 1200, false},
        {2500, 2100, false}, {999, std::string::npos, false}, {3000, 0, false}, {1001, 1000, false},
        {998, std::string::npos, true},
    };
    for (const auto& Case : Cases) {
        std::string Token(Case.Length, 'x');
        if (Case.At != std::string::npos)
            Token[Case.At] = '@';
        const std::string In = "To: " + Token + ", r@s\r\nSubject: x\r\n\r\nbody\r\n";
        const std::string Expected = Case.Kept ? "To: " + Token + ",\r\nSubject: x\r\n\r\nbody\r\n"
                                               : "To: undisclosed-recipients:;\r\nSubject: x\r\n\r\nbody\r\n";
        for (const std::size_t Piece : {1u, 7u, 333u, 1000u, 5000u}) {
            TFeedPlan Plan;
            Plan.Arrivals = filtertest::RandomArrivals(In.size(), 1, Piece);
            const auto Result = Feed(In, Plan);
            EXPECT_TRUE(Result.Violations.empty());
            EXPECT_EQ(Result.Server, Expected) << Case.Length << " " << Case.At << " pieces " << Piece;
        }
        EXPECT_EQ(filtertest::ReferenceMask(In, false).Server, Expected);
    }
}

// Every field that ends empty grows by the text it gets instead; the
// buffer's room beyond what its reader fills takes one message's worth,
// and fields beyond that many are left empty (they name no one either).
TEST(EmptyFields, OneMessageGrowsNoMoreThanTheRoomKeptForIt)
{
    std::string In;
    for (int I = 0; I < 40; ++I)
        In += "Cc: @\r\n";
    In += "\r\nbody\r\n";
    std::string Expected;
    for (int I = 0; I < 40; ++I)
        Expected += I < THeaderFilter::EmptyFieldsMax ? "Cc: undisclosed-recipients:;\r\n" : "Cc:\r\n";
    Expected += "\r\nbody\r\n";
    for (const std::size_t Piece : {1u, 5u, 64u, 1000u}) {
        for (const std::size_t Budget : {0u, 7u}) {
            TFeedPlan Plan;
            Plan.Arrivals = filtertest::RandomArrivals(In.size(), 3, Piece);
            Plan.SendBudget = Budget;
            const auto Result = Feed(In, Plan);
            EXPECT_TRUE(Result.Violations.empty()) << Result.Violations.front();
            EXPECT_EQ(Result.Server, Expected) << "pieces " << Piece << " budget " << Budget;
        }
    }
    EXPECT_EQ(filtertest::ReferenceMask(In, false).Server, Expected);
}

TEST(ServerReplies, ReplyDuringTheHeadersStopsFiltering)
{
    const std::string In = "To: a@b, cd\r\nCc: e@f\r\n\r\n";
    TFeedPlan Plan;
    Plan.Arrivals = {9, 100};
    Plan.Replies = {{0, TReply::Other}};
    const auto Result = Feed(In, Plan);
    EXPECT_EQ(Result.Server, "To: cd\r\nCc: e@f\r\n\r\n") << "a field cut off is left unfinished";
    EXPECT_TRUE(Result.Log.empty());
}

TEST(ServerReplies, NextGoReplyStartsAFreshMessage)
{
    const std::string First = "To: a@b\r\n\r\nbody To: x@y\r\n.\r\n";
    const std::string Second = "Cc: c@d\r\n\r\n";
    TFeedPlan Plan;
    Plan.Arrivals = {First.size(), Second.size()};
    Plan.Replies = {{0, TReply::Other}, {0, TReply::Go}};
    const auto Result = Feed(First + Second, Plan);
    EXPECT_EQ(Result.Server,
              "To: undisclosed-recipients:;\r\n\r\nbody To: x@y\r\n.\r\nCc: undisclosed-recipients:;\r\n\r\n");
    EXPECT_EQ(Result.Log, (std::vector<std::string>{"Header end found", "Message 1: removed 1 address (To 1)",
                                                    "Header end found", "Message 2: removed 1 address (Cc 1)"}));
}

TEST(ServerReplies, HeldBytesSurviveAGoReplyInTheMiddle)
{
    const std::string In = "To: pending\r\n";
    TFeedPlan Plan;
    Plan.Arrivals = {8, 100};
    Plan.Replies = {{0, TReply::Go}};
    EXPECT_EQ(Feed(In, Plan).Server, In) << "\"pend\" released, \"ing\" starts a line";
}

} // namespace

// Exact input and output of the header filter, one message per case.

#include "tests/filter/filter_driver.h"
#include "tests/filter/reference_filter.h"

#include "relay/header_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using filtertest::Feed;
using filtertest::TFeedPlan;

struct THeaderCase {
    const char* Name;
    std::string Input;
    std::string Expected;
    bool HideSender = false;
    bool HeaderEnd = true; // whether "Header end found" is logged
};

void PrintTo(const THeaderCase& Case, std::ostream* Out)
{
    *Out << Case.Name;
}

const std::string Body = "\r\nbody line\r\n.\r\n";

std::vector<THeaderCase> HeaderCases()
{
    return {
        {"WorkedExample", "To: Ann <p@q>, r@s\r\n" + Body, "To: Ann , \r\n" + Body},
        {"CaseSpellings",
         "to: a@b\r\nCC: c@d\r\nbcc: e@f\r\nTO: g@h\r\ncC: i@j\r\nBCC: k@l\r\n" + Body,
         "to: \r\nCC: \r\nbcc: \r\nTO: \r\ncC: \r\nBCC: \r\n" + Body},
        {"BccWithoutColon", "Bcc a@b c\r\nBccList: d@e\r\n" + Body, "Bcc  c\r\nBccList: \r\n" + Body},
        {"FromWithoutColonWhileHidingSender", "From a@b\r\nfrom:c@d\r\nFromage: e@f\r\n" + Body,
         "From \r\nfrom:\r\nFromage: \r\n" + Body, true},
        {"ToAndCcNeedTheColon", "To a@b\r\nToad: c@d\r\nCc e@f\r\n" + Body,
         "To a@b\r\nToad: c@d\r\nCc e@f\r\n" + Body},
        {"OtherAddressFieldsUntouched",
         "Reply-To: a@b\r\nResent-To: c@d\r\nSender: e@f\r\nReturn-Path: <g@h>\r\n" + Body,
         "Reply-To: a@b\r\nResent-To: c@d\r\nSender: e@f\r\nReturn-Path: <g@h>\r\n" + Body, true},
        {"FromUntouchedWithoutSenderMasking", "From: Ann <a@b>\r\n\tc@d\r\nTo: e@f\r\n" + Body,
         "From: Ann <a@b>\r\n\tc@d\r\nTo: \r\n" + Body},
        {"FromMaskedWithSenderMasking", "From: Ann <a@b>\r\n\tc@d\r\nTo: e@f\r\n" + Body,
         "From: Ann \r\n\t\r\nTo: \r\n" + Body, true},
        {"QuotedNamesWithCommas", "To: \"Doe, John\" <j@d>, \"Roe, Ann\" <a@r>\r\n" + Body,
         "To: \"Doe, John\" , \"Roe, Ann\" \r\n" + Body},
        {"TokensWithAnAt", "To: <p@q> p@q x@ @ plain <list>\r\n" + Body,
         "To:     plain <list>\r\n" + Body},
        {"CommasKeptAroundDeletedTokens", "Cc: a@b,c@d,,e\r\n" + Body, "Cc: ,,,e\r\n" + Body},
        {"FoldedToWithTabs", "To: a@b,\r\n\tc@d,\r\n\t\"E\" <e@f>\r\nSubject: x@y\r\n" + Body,
         "To: ,\r\n\t,\r\n\t\"E\" \r\nSubject: x@y\r\n" + Body},
        {"FoldedCcWithSpaces", "Cc: a@b,\r\n c@d,\r\n  e@f\r\n" + Body, "Cc: ,\r\n ,\r\n  \r\n" + Body},
        {"FieldEndsWhereTheNextBegins",
         "To: a@b\r\nX-Note: c@d\r\nCc: e@f\r\nBcc: g@h\r\nSubject: hi\r\n i@j\r\n" + Body,
         "To: \r\nX-Note: c@d\r\nCc: \r\nBcc: \r\nSubject: hi\r\n i@j\r\n" + Body},
        {"HighBytesAreBlanks", "To: a\xE9"s "b@c \xFFx@y\x80z\r\n" + Body,
         "To: a\xE9 \xFF\x80z\r\n"s + Body},
        {"ToLineInTheBodyUntouched", "Subject: s\r\n\r\nTo: a@b\r\nCc: c@d\r\n",
         "Subject: s\r\n\r\nTo: a@b\r\nCc: c@d\r\n"},
        {"NoHeadersAtAll", "\r\nTo: a@b\r\n", "\r\nTo: a@b\r\n"},
        {"GroupWithoutAddresses", "To: undisclosed-recipients:;\r\n" + Body,
         "To: undisclosed-recipients:;\r\n" + Body},
        {"FieldNameNeverDeleted", "To:a@b\r\nBcc:c@d\r\nCc:<e@f>\r\n" + Body,
         "To:\r\nBcc:\r\nCc:\r\n" + Body},
        {"LoneCrIsABlank", "To: a@b\rc@d\r\n" + Body, "To: \r\r\n" + Body},
        {"ZeroByteIsABlank", "To: a\0b@c\r\n"s + Body, "To: a\0\r\n"s + Body},
        {"BareLfDoesNotEndTheLine", "Subject: x\nTo: a@b\r\n" + Body, "Subject: x\nTo: a@b\r\n" + Body},
        {"CrAloneAtLineStartIsNotTheEnd", "\rTo: a@b\r\nTo: c@d\r\n" + Body,
         "\rTo: a@b\r\nTo: \r\n" + Body},
        {"UnfinishedLineAtTheEnd", "Subject: s\r\nTo: a@b, c", "Subject: s\r\nTo: , c", false, false},
        {"UnfinishedAddressAtTheEnd", "To: a@b", "To: ", false, false},
    };
}

class HeaderCaseTest : public ::testing::TestWithParam<THeaderCase> {};

TEST_P(HeaderCaseTest, ServerReceivesExactlyTheMaskedText)
{
    const THeaderCase& Case = GetParam();
    TFeedPlan Plan;
    Plan.HideSender = Case.HideSender;
    const auto Result = Feed(Case.Input, Plan);
    EXPECT_TRUE(Result.Violations.empty()) << Result.Violations.front();
    EXPECT_EQ(Result.Server, Case.Expected);
    const auto Ends = std::count(Result.Log.begin(), Result.Log.end(), "Header end found");
    EXPECT_EQ(Ends, Case.HeaderEnd ? 1 : 0);
    EXPECT_EQ(Result.Log.size(), static_cast<std::size_t>(Ends)) << "no other log lines";
}

TEST_P(HeaderCaseTest, OneByteReadsGiveTheSameText)
{
    const THeaderCase& Case = GetParam();
    TFeedPlan Plan;
    Plan.HideSender = Case.HideSender;
    Plan.Arrivals.assign(Case.Input.size(), 1);
    EXPECT_EQ(Feed(Case.Input, Plan).Server, Case.Expected);
}

// The plain model that the chunking tests and the fuzzer compare against
// must itself agree with the table.
TEST_P(HeaderCaseTest, ReferenceModelAgrees)
{
    const THeaderCase& Case = GetParam();
    const auto Reference = filtertest::ReferenceMask(Case.Input, Case.HideSender);
    EXPECT_EQ(Reference.Server, Case.Expected);
    EXPECT_EQ(Reference.HeaderEnds, Case.HeaderEnd ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderCaseTest, ::testing::ValuesIn(HeaderCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(HeaderFilter, WorkedExampleDeletesEightBytes)
{
    const std::string In = "To: Ann <p@q>, r@s\r\n\r\n";
    EXPECT_EQ(In.size() - Feed(In, {}).Server.size(), 8u);
}

TEST(HeaderFilter, SenderMaskingIsReadWhenEachLineStarts)
{
    TConnectionData D;
    bool HideSender = false;
    auto Read = [&D, &HideSender](const std::string& Text) {
        Text.copy(D.Buffer + D.Count, Text.size());
        D.Count += static_cast<std::int32_t>(Text.size());
        D.Buffer[D.Count] = 0;
        MaskHeaders(D, HideSender, {});
        std::string Sent(D.Buffer, static_cast<std::size_t>(D.SendLimit));
        D.Count -= D.SendLimit;
        std::memmove(D.Buffer, D.Buffer + D.SendLimit, static_cast<std::size_t>(D.Count) + 1);
        D.SendLimit = 0;
        return Sent;
    };
    StartHeaderFilter(D);
    EXPECT_EQ(Read("From: a@b\r\n"), "From: a@b\r\n");
    HideSender = true;
    EXPECT_EQ(Read("From: c@d\r\n"), "From: \r\n");
}

TEST(HeaderFilter, MaskingOffLeavesTheMessageAlone)
{
    const std::string In = "To: a@b\r\n\r\nbody\r\n";
    TFeedPlan Plan;
    Plan.HideEnabled = false;
    const auto Result = Feed(In, Plan);
    EXPECT_EQ(Result.Server, In);
    EXPECT_TRUE(Result.Log.empty());
}

struct TNextLineCase {
    std::string Text;
    std::size_t From;
    std::size_t Expected;
};

TEST(HeaderFilter, NextLineFindsTheByteAfterCrLf)
{
    const std::vector<TNextLineCase> Cases = {
        {"ab\r\ncd", 0, 4},  {"ab\r\ncd", 4, 6},     {"ab\r\n", 0, 4},     {"ab\r", 0, 3},
        {"a\rb\r\nc", 0, 5}, {"a\nb\r\n", 0, 5},      {"\r\n\r\n", 0, 2},  {"\r\n\r\n", 2, 4},
        {"", 0, 0},          {"a\0\r\nb"s, 0, 4},    {"\r\r\n", 0, 3},     {"x\r\n", 2, 3},
    };
    for (const auto& Case : Cases) {
        TConnectionData D;
        Case.Text.copy(D.Buffer, Case.Text.size());
        D.Count = static_cast<std::int32_t>(Case.Text.size());
        const char* Next = NextLine(D, D.Buffer + Case.From);
        EXPECT_EQ(static_cast<std::size_t>(Next - D.Buffer), Case.Expected)
            << testing::PrintToString(Case.Text) << " from " << Case.From;
    }
}

} // namespace

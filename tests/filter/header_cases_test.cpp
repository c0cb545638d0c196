// Exact input and output of the header filter, one message per case.

#include "tests/filter/filter_driver.h"
#include "tests/filter/reference_filter.h"

#include "relay/connection_data.h"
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
         "From: Ann \r\nTo: \r\n" + Body, true},
        {"QuotedNamesWithCommas", "To: \"Doe, John\" <j@d>, \"Roe, Ann\" <a@r>\r\n" + Body,
         "To: \"Doe, John\" , \"Roe, Ann\" \r\n" + Body},
        {"TokensWithAnAt", "To: <p@q> p@q x@ @ plain <list>\r\n" + Body,
         "To:     plain <list>\r\n" + Body},
        {"CommasKeptAroundDeletedTokens", "Cc: a@b,c@d,,e\r\n" + Body, "Cc: ,,,e\r\n" + Body},
        {"FoldedToWithTabs", "To: a@b,\r\n\tc@d,\r\n\t\"E\" <e@f>\r\nSubject: x@y\r\n" + Body,
         "To: ,\r\n\t,\r\n\t\"E\" \r\nSubject: x@y\r\n" + Body},
        {"FoldedCcWithSpaces", "Cc: a@b,\r\n c@d,\r\n  e@f\r\n" + Body, "Cc: ,\r\n ,\r\n" + Body},
        {"FieldEndsWhereTheNextBegins",
         "To: a@b\r\nX-Note: c@d\r\nCc: e@f\r\nBcc: g@h\r\nSubject: hi\r\n i@j\r\n" + Body,
         "To: \r\nX-Note: c@d\r\nCc: \r\nBcc: \r\nSubject: hi\r\n i@j\r\n" + Body},
        {"EightBit_HighBytesBelongToTokens", "To: a\xE9"s "b@c \xFFx@y\x80z\r\n" + Body, "To:  \r\n"s + Body},
        {"ToLineInTheBodyUntouched", "Subject: s\r\n\r\nTo: a@b\r\nCc: c@d\r\n",
         "Subject: s\r\n\r\nTo: a@b\r\nCc: c@d\r\n"},
        {"NoHeadersAtAll", "\r\nTo: a@b\r\n", "\r\nTo: a@b\r\n"},
        {"GroupWithoutAddresses", "To: undisclosed-recipients:;\r\n" + Body,
         "To: undisclosed-recipients:;\r\n" + Body},
        {"FieldNameNeverDeleted", "To:a@b\r\nBcc:c@d\r\nCc:<e@f>\r\n" + Body,
         "To:\r\nBcc:\r\nCc:\r\n" + Body},
        {"LoneCrIsABlank", "To: a@b\rc@d\r\n" + Body, "To: \r\r\n" + Body},
        {"ZeroByteIsABlank", "To: a\0b@c\r\n"s + Body, "To: a\0\r\n"s + Body},
        {"LineEnd_BareLfEndsTheLine", "Subject: x\nTo: a@b\r\n" + Body, "Subject: x\nTo: \r\n" + Body},
        {"LineEnd_CrAloneAtLineStartIsNotTheEndNorHidesAField", "\rTo: a@b\r\nTo: c@d\r\n" + Body,
         "\rTo: \r\nTo: \r\n" + Body},
        {"UnfinishedLineAtTheEnd", "Subject: s\r\nTo: a@b, c", "Subject: s\r\nTo: , c", false, false},
        {"UnfinishedAddressAtTheEnd", "To: a@b", "To: ", false, false},

        // 8-bit bytes are part of the words they stand in.
        {"EightBit_Utf8LocalPartAndDomain", "To: Jos\xC3\xA9 <jos\xC3\xA9@ex\xC3\xA4mple.org>\r\n" + Body,
         "To: Jos\xC3\xA9 \r\n" + Body},
        {"EightBit_AddressWithoutAnyAscii", "To: \xE5\xB1\xB1\xE7\x94\xB0@\xE4\xBE\x8B.jp, b\r\n" + Body,
         "To: , b\r\n" + Body},
        // A LF ends a line with or without its CR; a lone CR hides nothing.
        {"LineEnd_LfOnlyToInSecondPlace", "Subject: x\nTo: a@b\nCc: c@d,\n\te@f\n\nbody a@b\nTo: g@h\n",
         "Subject: x\nTo: \nCc: ,\n\nbody a@b\nTo: g@h\n"},
        {"LineEnd_LfOnlyToFirst", "To: a@b\n\nbody To: x@y\n", "To: \n\nbody To: x@y\n"},
        {"LineEnd_LoneCrDoesNotHideTheNextField", "Subject: x\rTo: a@b\r\n" + Body,
         "Subject: x\rTo: \r\n" + Body},
        {"LineEnd_LoneCrKeepsTheFieldMasked", "To: a@b\rSubject: c@d\r\n" + Body,
         "To: \rSubject: \r\n" + Body},
        {"LineEnd_CrCrLfIsNotTheEmptyLine", "Subject: x\r\r\nTo: a@b\r\n" + Body,
         "Subject: x\r\r\nTo: \r\n" + Body},
        // Obsolete forms a reader still accepts.
        {"ObsoleteSyntax_WhiteSpaceBeforeTheColon", "To : a@b\r\nCC\t: c@d\r\nTo x: e@f\r\n" + Body,
         "To : \r\nCC\t: \r\nTo x: e@f\r\n" + Body},
        {"ObsoleteSyntax_WhiteSpaceAroundTheAt", "To: ann @ example.org, <bob @ example.org>, c. d @e\r\n" + Body,
         "To: , , \r\n" + Body},
        {"ObsoleteSyntax_CommentsAroundTheAt", "To: ann(c)@(d)example.org, Ann (x) <a (y) @ b>\r\n" + Body,
         "To: , Ann (x) \r\n" + Body},
        {"ObsoleteSyntax_AtOverAFold", "To: Ann ann\r\n @ example.org\r\nX: y\r\n" + Body,
         "To: Ann \r\nX: y\r\n" + Body},
        {"CommentHoldingAnAddressGoes", "To: Ann (ann@example.org) <x@y>\r\n" + Body, "To: Ann  \r\n" + Body},
        // Quoted local parts go with their address; group syntax stays.
        {"Quoted_LocalPartGoesWithTheAddress", "To: \"ann smith\"@a.example, \"c,d\"@c.example\r\n" + Body,
         "To: , \r\n" + Body},
        {"Quoted_DisplayNameHoldingAnAtGoes", "To: \"a@b\" <c@d>, \"Doe, J\" <e@f>\r\n" + Body,
         "To:  , \"Doe, J\" \r\n" + Body},
        {"Group_SemicolonStays", "To: Team: ann@a.example, bob@b.example;\r\n" + Body, "To: Team: , ;\r\n" + Body},
        // Encoded words whose decoded text holds "@".
        {"EncodedWord_QHoldingAnAddress", "To: =?UTF-8?Q?ann=40example.org?= <ann@example.org>\r\n" + Body,
         "To:  \r\n" + Body},
        {"EncodedWord_BHoldingAnAddress", "Cc: =?utf-8?b?YW5uQGV4YW1wbGUub3Jn?= <a@b>\r\n" + Body,
         "Cc:  \r\n" + Body},
        {"EncodedWord_WithoutAnAddressStays",
         "To: =?UTF-8?Q?Jos=C3=A9?= <j@x>, =?UTF-8?B?Sm9zw6k=?= <k@y>\r\n" + Body,
         "To: =?UTF-8?Q?Jos=C3=A9?= , =?UTF-8?B?Sm9zw6k=?= \r\n" + Body},
        {"EncodedWord_InAComment", "To: Ann (=?UTF-8?Q?a=40b?=) <a@b>\r\n" + Body, "To: Ann  \r\n" + Body},
        // A continuation line left with nothing but white space goes.
        {"BlankContinuationLineGoes", "To: a,\r\n\tb@c\r\nSubject: s\r\n" + Body, "To: a,\r\nSubject: s\r\n" + Body},
        {"BlankContinuationLineGoesWithBareLf", "To: a,\n \t<b@c>\n\n", "To: a,\n\n"},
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
    // The masking summary follows the header end; nothing else is logged.
    EXPECT_EQ(Result.Log.size(), static_cast<std::size_t>(2 * Ends));
    if (Ends == 1) {
        EXPECT_EQ(Result.Log[1].rfind("Message 1: ", 0), 0u) << Result.Log[1];
    }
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
        Text.copy(ReceiveArea(D), Text.size());
        CommitReceived(D, static_cast<std::int32_t>(Text.size()));
        MaskHeaders(D.HeaderFilter, HeaderFilterBuffer(D), D.Count, HideSender, {});
        std::string Sent(D.Buffer, static_cast<std::size_t>(D.SendLimit));
        ConsumeSent(D, D.SendLimit);
        return Sent;
    };
    BeginHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D));
    EXPECT_EQ(Read("From: a@b\r\n"), "From: a@b\r\n");
    HideSender = true;
    // The line end waits for the next line to show whether the field goes on.
    EXPECT_EQ(Read("From: c@d\r\nX: 1\r\n"), "From: \r\nX: 1\r\n");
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

} // namespace

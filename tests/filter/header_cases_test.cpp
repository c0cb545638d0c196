// Exact input and output of the header filter, one message per case.

#include "tests/filter/filter_driver.h"
#include "tests/filter/reference_filter.h"

#include "tests/filter/filter_record.h"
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

// One table row: the complete client data, the exact bytes the server must get, and the flags for
// the plan and the log check.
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

// Opens with the empty line that ends the header, then a body line holding no address and the "."
// line. Every case that appends it therefore has exactly one header end.
const std::string Body = "\r\nbody line\r\n.\r\n";

std::vector<THeaderCase> HeaderCases()
{
    // The text a field is expected to hold once every item in it is removed. For example, "To:
    // a@b" becomes "To: undisclosed-recipients:;".
    const std::string Empty = "undisclosed-recipients:;";
    // In the first row, "To: Ann <p@q>, r@s" (18 bytes before CRLF) becomes "To: Ann:;," (10
    // bytes). " <p@q>" (6) and " r@s" (4) go, and ":;" (2) is added, a net loss of 8, which
    // WorkedExampleDeletesEightBytes checks.
    return {
        {"WorkedExample", "To: Ann <p@q>, r@s\r\n" + Body, "To: Ann:;,\r\n" + Body},
        {"CaseSpellings",
         "to: a@b\r\nCC: c@d\r\nbcc: e@f\r\nTO: g@h\r\ncC: i@j\r\nBCC: k@l\r\n" + Body,
         "to: " + Empty + "\r\nCC: " + Empty + "\r\nbcc: " + Empty + "\r\nTO: " + Empty + "\r\ncC: " + Empty +
             "\r\nBCC: " + Empty + "\r\n" + Body},
        {"BccWithoutColon", "Bcc a@b c\r\nBccList: d@e\r\n" + Body, "Bcc c:;\r\nBccList:\r\n" + Body},
        {"FromWithoutColonWhileHidingSender", "From a@b\r\nfrom:c@d\r\nFromage: e@f\r\n" + Body,
         "From  " + Empty + "\r\nfrom: " + Empty + "\r\nFromage:\r\n" + Body, true},
        {"ToAndCcNeedTheColon", "To a@b\r\nToad: c@d\r\nCc e@f\r\nResent-Toad: g@h\r\n" + Body,
         "To a@b\r\nToad: c@d\r\nCc e@f\r\nResent-Toad: g@h\r\n" + Body},
        // The sender's own fields stay, with sender masking too.
        {"OtherAddressFieldsUntouched",
         "Reply-To: a@b\r\nSender: e@f\r\nReturn-Path: <g@h>\r\nMail-Followup-To: i@j\r\n"
         "Disposition-Notification-To: k@l\r\nResent-Sender: m@n\r\nResent-Date: o@p\r\n" + Body,
         "Reply-To: a@b\r\nSender: e@f\r\nReturn-Path: <g@h>\r\nMail-Followup-To: i@j\r\n"
         "Disposition-Notification-To: k@l\r\nResent-Sender: m@n\r\nResent-Date: o@p\r\n" + Body, true},
        {"FromUntouchedWithoutSenderMasking", "From: Ann <a@b>\r\n\tc@d\r\nTo: e@f\r\n" + Body,
         "From: Ann <a@b>\r\n\tc@d\r\nTo: " + Empty + "\r\n" + Body},
        {"FromMaskedWithSenderMasking", "From: Ann <a@b>\r\n\tc@d\r\nTo: e@f\r\n" + Body,
         "From: Ann:;\r\nTo: " + Empty + "\r\n" + Body, true},
        {"QuotedNamesWithCommas", "To: \"Doe, John\" <j@d>, \"Roe, Ann\" <a@r>\r\n" + Body,
         "To: \"Doe, John\":;, \"Roe, Ann\":;\r\n" + Body},
        {"TokensWithAnAt", "To: <p@q> p@q x@ @ plain <list>\r\n" + Body, "To: plain <list>:;\r\n" + Body},
        {"CommasGoWithDeletedTokens", "Cc: a@b,c@d,,e\r\n" + Body, "Cc:e\r\n" + Body},
        {"FoldedToWithTabs", "To: a@b,\r\n\tc@d,\r\n\t\"E\" <e@f>\r\nSubject: x@y\r\n" + Body,
         "To:\r\n\t\"E\":;\r\nSubject: x@y\r\n" + Body},
        {"FoldedCcWithSpaces", "Cc: a@b,\r\n c@d,\r\n  e@f\r\n" + Body, "Cc: " + Empty + "\r\n" + Body},
        {"FieldEndsWhereTheNextBegins",
         "To: a@b\r\nX-Note: c@d\r\nCc: e@f\r\nBcc: g@h\r\nSubject: hi\r\n i@j\r\n" + Body,
         "To: " + Empty + "\r\nX-Note: c@d\r\nCc: " + Empty + "\r\nBcc: " + Empty + "\r\nSubject: hi\r\n i@j\r\n" +
             Body},
        {"EightBit_HighBytesBelongToTokens", "To: a\xE9"s "b@c \xFFx@y\x80z\r\n" + Body, "To: " + Empty + "\r\n" + Body},
        {"ToLineInTheBodyUntouched", "Subject: s\r\n\r\nTo: a@b\r\nCc: c@d\r\n",
         "Subject: s\r\n\r\nTo: a@b\r\nCc: c@d\r\n"},
        {"NoHeadersAtAll", "\r\nTo: a@b\r\n", "\r\nTo: a@b\r\n"},
        {"GroupWithoutAddresses", "To: undisclosed-recipients:;\r\n" + Body,
         "To: undisclosed-recipients:;\r\n" + Body},
        {"FieldNameNeverDeleted", "To:a@b\r\nBcc:c@d\r\nCc:<e@f>\r\n" + Body,
         "To: " + Empty + "\r\nBcc: " + Empty + "\r\nCc: " + Empty + "\r\n" + Body},
        {"LoneCrIsABlank", "To: a@b\rc@d\r\n" + Body, "To: " + Empty + "\r\n" + Body},
        {"LineEnd_BareLfEndsTheLine", "Subject: x\nTo: a@b\r\n" + Body, "Subject: x\nTo: " + Empty + "\r\n" + Body},
        {"LineEnd_CrAloneAtLineStartIsNotTheEndNorHidesAField", "\rTo: a@b\r\nTo: c@d\r\n" + Body,
         "\rTo: " + Empty + "\r\nTo: " + Empty + "\r\n" + Body},
        {"UnfinishedLineAtTheEnd", "Subject: s\r\nTo: a@b, c", "Subject: s\r\nTo: c", false, false},
        {"UnfinishedAddressAtTheEnd", "To: a@b", "To:", false, false},

        // 8-bit bytes are part of the words they stand in.
        {"EightBit_Utf8LocalPartAndDomain", "To: Jos\xC3\xA9 <jos\xC3\xA9@ex\xC3\xA4mple.org>\r\n" + Body,
         "To: Jos\xC3\xA9:;\r\n" + Body},
        {"EightBit_AddressWithoutAnyAscii", "To: \xE5\xB1\xB1\xE7\x94\xB0@\xE4\xBE\x8B.jp, b\r\n" + Body,
         "To: b\r\n" + Body},
        // So are control bytes: only SP, HT, CR and LF separate words.
        {"Control_BytesBelongToTheWord",
         "To: <ann.vt\x0bx@y.org>, Ann <ann\x0c" "b@c>, Bob <b\x1f@c>, Cy <c\x7f@d>, Di <d\0x@e>\r\n"s + Body,
         "To: Ann:;, Bob:;, Cy:;, Di:;\r\n" + Body},
        {"Control_ZeroByteBelongsToTheWord", "To: a\0b@c\r\n"s + Body, "To: " + Empty + "\r\n" + Body},
        // A LF ends a line with or without its CR; a lone CR hides nothing.
        {"LineEnd_LfOnlyToInSecondPlace", "Subject: x\nTo: a@b\nCc: c@d,\n\te@f\n\nbody a@b\nTo: g@h\n",
         "Subject: x\nTo: " + Empty + "\nCc: " + Empty + "\n\nbody a@b\nTo: g@h\n"},
        {"LineEnd_LfOnlyToFirst", "To: a@b\n\nbody To: x@y\n", "To: " + Empty + "\n\nbody To: x@y\n"},
        {"LineEnd_LoneCrDoesNotHideTheNextField", "Subject: x\rTo: a@b\r\n" + Body,
         "Subject: x\rTo: " + Empty + "\r\n" + Body},
        {"LineEnd_LoneCrKeepsTheFieldMasked", "To: a@b\rSubject: c@d\r\n" + Body, "To: Subject:\r\n" + Body},
        {"LineEnd_CrCrLfIsNotTheEmptyLine", "Subject: x\r\r\nTo: a@b\r\n" + Body,
         "Subject: x\r\r\nTo: " + Empty + "\r\n" + Body},
        // Obsolete forms a reader still accepts.
        {"ObsoleteSyntax_WhiteSpaceBeforeTheColon", "To : a@b\r\nCC\t: c@d\r\nTo x: e@f\r\n" + Body,
         "To : " + Empty + "\r\nCC\t: " + Empty + "\r\nTo x: e@f\r\n" + Body},
        {"ObsoleteSyntax_WhiteSpaceAroundTheAt", "To: ann @ example.org, <bob @ example.org>, c. d @e\r\n" + Body,
         "To: " + Empty + "\r\n" + Body},
        {"ObsoleteSyntax_CommentsAroundTheAt", "To: ann(c)@(d)example.org, Ann (x) <a (y) @ b>\r\n" + Body,
         "To: Ann (x):;\r\n" + Body},
        {"ObsoleteSyntax_AtOverAFold", "To: Ann ann\r\n @ example.org\r\nX: y\r\n" + Body, "To: Ann:;\r\nX: y\r\n" + Body},
        {"CommentHoldingAnAddressGoes", "To: Ann (ann@example.org) <x@y>\r\n" + Body, "To: Ann:;\r\n" + Body},
        // Quoted local parts go with their address.
        {"Quoted_LocalPartGoesWithTheAddress", "To: \"ann smith\"@a.example, \"c,d\"@c.example\r\n" + Body,
         "To: " + Empty + "\r\n" + Body},
        {"Quoted_DisplayNameHoldingAnAtGoes", "To: \"a@b\" <c@d>, \"Doe, J\" <e@f>\r\n" + Body,
         "To: \"Doe, J\":;\r\n" + Body},
        // What stays names no mailbox: each name an empty group of its own;
        // an item with no name goes with its comma.
        {"Group_EveryNameBecomesAnEmptyGroup", "To: Ann <ann@x.org>, \"Roe, Carl\" <c@y.org>,Bob<b@z>\r\n" + Body,
         "To: Ann:;, \"Roe, Carl\":;,Bob:;\r\n" + Body},
        {"Group_ItemWithoutANameGoesWithItsComma", "To: a@b, Ann <c@d>, e@f, Bob <g@h>, i@j\r\n" + Body,
         "To: Ann:;, Bob:;,\r\n" + Body},
        {"Group_NameGivenOnlyAsACommentGoes", "To: ann@x.org (Ann), Bob <b@y>\r\n" + Body, "To: Bob:;\r\n" + Body},
        {"Group_SemicolonThatClosesNoGroupReadsAsAComma", "To: Ann <a@b>; c@d; Bob <e@f>\r\nCc: g@h;\r\n" + Body,
         "To: Ann:;, Bob:;\r\nCc: " + Empty + "\r\n" + Body},
        {"Group_FoldInsideAName", "To: Ann\r\n Smith <a@b>,\r\n\t\"Roe,\r\n Carl\" <c@d>\r\n" + Body,
         "To: Ann\r\n Smith:;,\r\n\t\"Roe,\r\n Carl\":;\r\n" + Body},
        // A field left with no item names no one in a way readers accept.
        {"EmptyField_ReadsUndisclosedRecipients", "Cc: a@b,\r\n <c@d>\r\nX: 1\r\n" + Body,
         "Cc: " + Empty + "\r\nX: 1\r\n" + Body},
        {"EmptyField_NothingRemovedStaysAsItWas", "Bcc:\r\nCc: \r\n" + Body, "Bcc:\r\nCc: \r\n" + Body},
        // Groups already in the field stay groups; their members' names
        // stay readable as comments.
        {"ExistingGroup_EmptiedGroupStays", "To: Team: ann@a.example, bob@b.example;\r\n" + Body,
         "To: Team:;\r\n" + Body},
        {"ExistingGroup_MemberNamesBecomeComments",
         "To: Team: Ann <a@x>, b@y, \"Roe, (C)\" <c@z>;, Dan <d@w>\r\n" + Body,
         "To: Team: (Ann)  (\"Roe,  C \");, Dan:;\r\n" + Body},
        // Encoded words whose decoded text holds "@".
        {"EncodedWord_QHoldingAnAddress", "To: =?UTF-8?Q?ann=40example.org?= <ann@example.org>\r\n" + Body,
         "To: " + Empty + "\r\n" + Body},
        {"EncodedWord_BHoldingAnAddress", "Cc: =?utf-8?b?YW5uQGV4YW1wbGUub3Jn?= <a@b>\r\n" + Body,
         "Cc: " + Empty + "\r\n" + Body},
        {"EncodedWord_WithoutAnAddressStays",
         "To: =?UTF-8?Q?Jos=C3=A9?= <j@x>, =?UTF-8?B?Sm9zw6k=?= <k@y>, =?ISO-8859-1?Q?Jos=E9?= <l@z>\r\n" + Body,
         "To: =?UTF-8?Q?Jos=C3=A9?= :;, =?UTF-8?B?Sm9zw6k=?= :;, =?ISO-8859-1?Q?Jos=E9?= :;\r\n" + Body},
        {"EncodedWord_InAComment", "To: Ann (=?UTF-8?Q?a=40b?=) <a@b>\r\n" + Body, "To: Ann:;\r\n" + Body},
        {"EncodedWord_FullWidthAtSigns",
         "To: =?UTF-8?B?YW5u77ygeC5vcmc=?= <a@b>, =?UTF-8?Q?ann=EF=B9=ABx.org?= <c@d>, Bob <e@f>\r\n" + Body,
         "To: Bob:;\r\n" + Body},
        // Adjacent encoded words are one text to a reader.
        {"SplitEncodedWords_JoinedRunGoes",
         "To: =?UTF-8?Q?ann.ewq?= =?UTF-8?Q?=40ewq.org?= <x@y>, Bob <b@c>\r\n" + Body, "To: Bob:;\r\n" + Body},
        {"SplitEncodedWords_AcrossAFoldInAName",
         "To: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller_=28juergen.muelle?=\r\n =?UTF-8?Q?r=40firma.example=29?= <j@f>,\r\n"
         " =?UTF-8?Q?Ann_?= =?UTF-8?Q?Lee?= <a@l>\r\n" + Body,
         "To:\r\n =?UTF-8?Q?Ann_?= =?UTF-8?Q?Lee?= :;\r\n" + Body},
        {"SplitEncodedWords_AtSplitOverTwoBase64Words",
         "To: =?UTF-8?B?YW5u?= =?UTF-8?B?QA==?= =?UTF-8?B?eC5vcmc=?= <a@b>, Bob <e@f>\r\n" + Body,
         "To: Bob:;\r\n" + Body},
        // UTF-7, UTF-16 and UTF-32 spell "@" in other bytes.
        {"EncodedWord_Utf7", "To: =?UTF-7?Q?ann.u7+AEA-u7.org?= <a@b>, Bob <e@f>\r\n" + Body, "To: Bob:;\r\n" + Body},
        {"EncodedWord_Utf16And32",
         "To: =?UTF-16BE?B?AGEAbgBuAEAAeAAuAG8AcgBn?= <a@b>,\r\n"
         " =?UTF-32LE?B?YQAAAG4AAABuAAAAQAAAAHgAAAAuAAAAbwAAAHIAAABnAAAA?= <c@d>, Bob <e@f>\r\n" + Body,
         "To: Bob:;\r\n" + Body},
        // Only those charsets are decoded so: in any other, "@" is the byte
        // 0x40, and in UTF-16 a 0x40 that is half of another letter is no
        // at sign.
        {"EncodedWord_OtherCharsetNameAtIsByte40", "To: =?unicode-x?Q?ann=40x.org?= <a@b>, Bob <e@f>\r\n" + Body,
         "To: Bob:;\r\n" + Body},
        {"EncodedWord_Utf16LetterWithByte40Stays", "To: =?UTF-16BE?B?BEAEMA==?= <a@b>\r\n" + Body,
         "To: =?UTF-16BE?B?BEAEMA==?= :;\r\n" + Body},
        // Resent-To, -Cc and -Bcc are destination fields like To, Cc and
        // Bcc; Resent-From goes with sender masking as From does.
        {"Resent_FieldsMaskedLikeToCcAndBcc",
         "Resent-To: Ann <a@b>\r\nResent-Cc: c@d\r\nRESENT-BCC: e@f\r\nResent-From: R <r@s>\r\n" + Body,
         "Resent-To: Ann:;\r\nResent-Cc: " + Empty + "\r\nRESENT-BCC: " + Empty + "\r\nResent-From: R <r@s>\r\n" + Body},
        {"Resent_FromMaskedWithSenderMasking", "Resent-From: R <r@s>\r\nResent-To: t@u\r\n" + Body,
         "Resent-From: R:;\r\nResent-To: " + Empty + "\r\n" + Body, true},
        // A continuation line left with nothing but white space goes.
        {"BlankContinuationLineGoes", "To: a,\r\n\tb@c\r\nSubject: s\r\n" + Body, "To: a,\r\nSubject: s\r\n" + Body},
        {"BlankContinuationLineGoesWithBareLf", "To: a,\n \t<b@c>\n\n", "To: a,\n\n"},
    };
}

// The fixture holds no state of its own; each test reads its row through GetParam.
class HeaderCaseTest : public ::testing::TestWithParam<THeaderCase> {};

TEST_P(HeaderCaseTest, ServerReceivesExactlyTheMaskedText)
{
    const THeaderCase& Case = GetParam();
    // A default plan feeds everything in one read, after a go-ahead at the start and with a reply
    // at the end, and with masking on.
    TFeedPlan Plan;
    Plan.HideSender = Case.HideSender;
    const auto Result = Feed(Case.Input, Plan);
    EXPECT_TRUE(Result.Violations.empty()) << Result.Violations.front();
    EXPECT_EQ(Result.Server, Case.Expected);
    // Rows whose input has no empty line after the header (HeaderEnd false) must not log the
    // header end.
    const auto Ends = std::count(Result.Log.begin(), Result.Log.end(), "Header end found");
    EXPECT_EQ(Ends, Case.HeaderEnd ? 1 : 0);
    // The masking summary follows the header end; nothing else is logged.
    EXPECT_EQ(Result.Log.size(), static_cast<std::size_t>(2 * Ends));
    // The feeder numbers messages from 1 and this plan has one go-ahead, so the summary must begin
    // "Message 1: ". rfind with position 0 tests only that prefix.
    if (Ends == 1) {
        EXPECT_EQ(Result.Log[1].rfind("Message 1: ", 0), 0u) << Result.Log[1];
    }
}

TEST_P(HeaderCaseTest, OneByteReadsGiveTheSameText)
{
    const THeaderCase& Case = GetParam();
    TFeedPlan Plan;
    Plan.HideSender = Case.HideSender;
    // One arrival per byte makes every read a single byte. The driver stretches the last arrival
    // to the data's end, which adds nothing here.
    Plan.Arrivals.assign(Case.Input.size(), 1);
    EXPECT_EQ(Feed(Case.Input, Plan).Server, Case.Expected);
}

TEST_P(HeaderCaseTest, EverySplitIntoTwoReadsGivesTheSameText)
{
    const THeaderCase& Case = GetParam();
    // Tries each cut from 1 to size - 1 and compares only the server bytes. It stops at the first
    // mismatch, so one failure line names the cut.
    for (std::size_t Cut = 1; Cut < Case.Input.size(); ++Cut) {
        TFeedPlan Plan;
        Plan.HideSender = Case.HideSender;
        Plan.Arrivals = {Cut, Case.Input.size() - Cut};
        if (Feed(Case.Input, Plan).Server != Case.Expected) {
            ADD_FAILURE() << "differs when cut after byte " << Cut;
            break;
        }
    }
}

// The plain model that the chunking tests and the fuzzer compare against
// must itself agree with the table.
TEST_P(HeaderCaseTest, ReferenceModelAgrees)
{
    const THeaderCase& Case = GetParam();
    // The reference gives both the masked text and the number of header ends it found, and both
    // must match the row.
    const auto Reference = filtertest::ReferenceMask(Case.Input, Case.HideSender);
    EXPECT_EQ(Reference.Server, Case.Expected);
    EXPECT_EQ(Reference.HeaderEnds, Case.HeaderEnd ? 1u : 0u);
}

// Test names come from each row's Name field, so each name must be a valid, unique gtest name.
INSTANTIATE_TEST_SUITE_P(Table, HeaderCaseTest, ::testing::ValuesIn(HeaderCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(HeaderFilter, WorkedExampleDeletesEightBytes)
{
    const std::string In = "To: Ann <p@q>, r@s\r\n\r\n";
    // The input is the worked example plus an empty line, 22 bytes, and the server gets 14. The
    // default plan feeds the whole input in one read.
    EXPECT_EQ(In.size() - Feed(In, {}).Server.size(), 8u);
}

TEST(HeaderFilter, SenderMaskingIsReadWhenEachLineStarts)
{
    // Drives the filter directly on a record, without the feeder. Each read copies text into the
    // receive area, commits it, masks with the current HideSender, and then sends and drops every
    // released byte.
    TFilterRecord D;
    bool HideSender = false;
    auto Read = [&D, &HideSender](const std::string& Text) {
        Text.copy(ReceiveArea(D), Text.size());
        CommitReceived(D, static_cast<std::int32_t>(Text.size()));
        MaskHeaders(D.HeaderFilter, HeaderFilterBuffer(D), D.Count, HideSender, {});
        std::string Sent(D.Buffer, static_cast<std::size_t>(D.SendLimit));
        ConsumeSent(D, D.SendLimit);
        return Sent;
    };
    // Starts filtering before any byte arrives, as the feeder does on a go-ahead.
    BeginHeaderFilter(D.HeaderFilter, HeaderFilterBuffer(D));
    // Sender masking is off when this From line starts, so it passes unchanged.
    EXPECT_EQ(Read("From: a@b\r\n"), "From: a@b\r\n");
    // Switched on between reads. The next From line starts after the change and is masked, "From:
    // Cy <c@d>" becoming "From: Cy:;".
    HideSender = true;
    // The line end waits for the next line to show whether the field goes on.
    EXPECT_EQ(Read("From: Cy <c@d>\r\nX: 1\r\n"), "From: Cy:;\r\nX: 1\r\n");
}

TEST(HeaderFilter, SummaryNamesTheFieldsThatLostAddresses)
{
    // Removed pairs a field with its count of removed addresses, and Text is the exact summary
    // expected for message 3.
    struct TCase {
        std::vector<std::pair<TAddressField, int>> Removed;
        std::string Text;
    };
    const std::vector<TCase> Cases = {
        {{}, "Message 3: no address found in To, Cc or Bcc"},
        {{{TAddressField::Cc, 1}}, "Message 3: removed 1 address (Cc 1)"},
        {{{TAddressField::Bcc, 1}, {TAddressField::To, 2}, {TAddressField::Cc, 1}},
         "Message 3: removed 4 addresses (To 2, Cc 1, Bcc 1)"},
        {{{TAddressField::ResentFrom, 1}, {TAddressField::From, 1}, {TAddressField::ResentTo, 5}},
         "Message 3: removed 7 addresses (From 1, Resent-To 5, Resent-From 1)"},
    };
    // A fresh tally per case keeps counts from carrying over. The text lists fields in a fixed
    // order whatever order they were set in, skips fields at zero, and uses "address" only for a
    // total of 1. For example, 1 + 5 + 1 gives "removed 7 addresses".
    for (const auto& Case : Cases) {
        TAddressTally Tally;
        // Removed is indexed by the field's enum value as an int.
        for (const auto& [Field, N] : Case.Removed)
            Tally.Removed[static_cast<int>(Field)] = N;
        EXPECT_EQ(MaskingSummaryText(3, Tally), Case.Text);
        // Each produced summary must be recognised again by SummaryKindOf, and an empty tally must
        // read as NothingFound.
        EXPECT_EQ(SummaryKindOf(Case.Text),
                  Case.Removed.empty() ? TSummaryKind::NothingFound : TSummaryKind::Removed);
    }
}

// The window tells the summary's two forms from every other line by this.
TEST(HeaderFilter, OnlyTheSummaryLinesReadAsSummaries)
{
    // Only the exact two forms count: a missing or non-digit message number, missing per-field
    // counts, a trailing character or an empty line all read as NotASummary.
    const std::vector<std::pair<std::string, TSummaryKind>> Cases = {
        {"Message 12: removed 1 address (To 1)", TSummaryKind::Removed},
        {"Message 12: no address found in To, Cc or Bcc", TSummaryKind::NothingFound},
        {"Message : removed 1 address (To 1)", TSummaryKind::NotASummary},
        {"Message 1x: removed 1 address (To 1)", TSummaryKind::NotASummary},
        {"Message 1: removed 1 address", TSummaryKind::NotASummary},
        {"Message 1: no address found in To, Cc or Bcc!", TSummaryKind::NotASummary},
        {"Header end found", TSummaryKind::NotASummary},
        {"", TSummaryKind::NotASummary},
    };
    // Streams the line so a failure shows which one was misread.
    for (const auto& [Line, Kind] : Cases)
        EXPECT_EQ(SummaryKindOf(Line), Kind) << Line;
}

// The summary counts what the filter removed, per message.
TEST(HeaderFilter, SummaryFollowsTheHeaderEnd)
{
    // With sender masking on, From loses 1 and To loses 2. Cc loses 1 although its comment also
    // holds "g@h". The X field and the body's k@l stay, for 4 in all.
    const std::string In = "From: Me <m@e>\r\nTo: Ann <a@b>, \"x\" <c@d>\r\nCc: e@f (g@h)\r\nX: i@j\r\n\r\nk@l\r\n";
    TFeedPlan Plan;
    Plan.HideSender = true;
    EXPECT_EQ(Feed(In, Plan).Log, (std::vector<std::string>{"Header end found",
                                                             "Message 1: removed 4 addresses (To 2, Cc 1, From 1)"}));
    // No To item holds an "@", and body addresses are not counted, so the summary takes its
    // nothing-found form.
    const std::string Nothing = "To: Ann, Bob\r\nSubject: s\r\n\r\nbody a@b\r\n";
    EXPECT_EQ(Feed(Nothing, {}).Log,
              (std::vector<std::string>{"Header end found", "Message 1: no address found in To, Cc or Bcc"}));
}

TEST(HeaderFilter, MaskingOffLeavesTheMessageAlone)
{
    const std::string In = "To: a@b\r\n\r\nbody\r\n";
    TFeedPlan Plan;
    // With HideEnabled off, the go-ahead starts no header filter, so every byte is released as
    // read and nothing is logged.
    Plan.HideEnabled = false;
    const auto Result = Feed(In, Plan);
    EXPECT_EQ(Result.Server, In);
    EXPECT_TRUE(Result.Log.empty());
}

} // namespace

/*
 * Table-driven tests of StrToInt. Text that reads as a decimal int converts to its value, and
 * anything else throws EConvertError, whose message quotes the input exactly.
 */
#include "settings/convert.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct TGoodNumber {
    const char* Text;
    int Value;
};

void PrintTo(const TGoodNumber& Case, std::ostream* Out)
{
    *Out << "'" << Case.Text << "'";
}

class StrToIntAccepts : public ::testing::TestWithParam<TGoodNumber> {};

TEST_P(StrToIntAccepts, DecimalIntegers)
{
    EXPECT_EQ(StrToInt(GetParam().Text), GetParam().Value);
}

// INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in int.
// Negating it would give a wider type.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrToIntAccepts,
    ::testing::Values(TGoodNumber{"0", 0}, TGoodNumber{"1", 1}, TGoodNumber{"2", 2},
                      TGoodNumber{"-1", -1}, TGoodNumber{"+7", 7}, TGoodNumber{"-0", 0},
                      TGoodNumber{"007", 7}, TGoodNumber{"2147483647", 2147483647},
                      TGoodNumber{"-2147483648", -2147483647 - 1},
                      // Blanks around the number, as a hand edit leaves them,
                      // are forgiven; blanks inside it are not (below).
                      TGoodNumber{" 1", 1}, TGoodNumber{"0 ", 0}, TGoodNumber{"\t-3\t ", -3}));

class StrToIntRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(StrToIntRejects, AnythingElseNamingTheValue)
{
    const std::string& Text = GetParam();
    try {
        StrToInt(Text);
        ADD_FAILURE() << "accepted '" << Text << "'";
    } catch (const EConvertError& Error) {
        // The quoted text is the input unchanged, blanks included, so an empty value shows as ''.
        EXPECT_EQ(std::string(Error.what()), "'" + Text + "' is not a valid integer value");
    }
}

// Rejected inputs include a lone or doubled sign, a blank inside the number, hex or prefixed
// forms, exponent and decimal forms, and values one past either end of the int range.
INSTANTIATE_TEST_SUITE_P(Cases, StrToIntRejects,
                         ::testing::Values("", " ", "abc", "on", "1a", "a1", "1 2", "- 1", "+", "-",
                                           "+-1", "-+1", "++1", "--1", "0x10", "$10", "1e3", "1.0",
                                           "\xD9\xA1", "2147483648", "-2147483649",
                                           "99999999999999999999"));

} // namespace

// The strict number parsing that every reader shares.
#include <gtest/gtest.h>

#include "Common.h"

#include <string>
#include <vector>

// Each row pairs a token with the expected verdict and value. Blanks around the number are
// accepted, as in "  12\t", but a blank inside it ("1 2"), trailing letters or a decimal point
// reject the whole token.
TEST(TextParse, IntegersAreWholeTokensWithinRange)
{
    const struct
    {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0}, {"42", true, 42}, {"-7", true, -7}, {"+3", true, 3}, {"  12\t", true, 12},
        {"2147483647", true, 2147483647LL}, {"-2147483648", true, -2147483648LL},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
        {"1e30", false, 0}, {"6abc", false, 0}, {"1.0", false, 0}, {"", false, 0}, {"   ", false, 0},
        {"-", false, 0}, {"+", false, 0}, {"0x10", false, 0}, {"nan", false, 0}, {"1 2", false, 0},
    };
    for (const auto& c : cases)
    {
        // No accepted row holds -12345, so finding it after a rejected token proves the output was
        // left unwritten: "6abc" must return false and keep -12345.
        int value = -12345;
        EXPECT_EQ(text_to_int(c.text, &value), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(value, c.ok ? (int) c.value : -12345) << "'" << c.text << "'";
    }
    // Eleven nines exceed a 32-bit int but fit long long; twenty nines exceed both, so the wider
    // parser must refuse them too.
    long long big = 0;
    EXPECT_TRUE(text_to_long("99999999999", &big));
    EXPECT_EQ(big, 99999999999LL);
    EXPECT_FALSE(text_to_long("99999999999999999999", &big));
    // Both pointers are null, so the call must report failure without writing a result.
    EXPECT_FALSE(text_to_int(nullptr, nullptr));
}

TEST(TextParse, RealsAreFiniteDecimalTokens)
{
    const struct
    {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1", true, 1.0}, {"-2.5", true, -2.5}, {".5", true, 0.5}, {"5.", true, 5.0}, {"+1e3", true, 1000.0},
        {"1.25E-2", true, 0.0125}, {" 3.0 ", true, 3.0}, {"1e-400", true, 0.0},
        {"1.0.0", false, 0}, {"nan", false, 0}, {"NaN", false, 0}, {"inf", false, 0}, {"-Infinity", false, 0},
        {"1e400", false, 0}, {"0x1p3", false, 0}, {"1e", false, 0}, {"e5", false, 0}, {".", false, 0},
        {"1.0d0", false, 0}, {"2,5", false, 0}, {"", false, 0}, {"1 2", false, 0},
    };
    // The two ends of the range differ: "1e-400" underflows and is accepted as 0, while "1e400"
    // overflows and is rejected with the output untouched.
    for (const auto& c : cases)
    {
        double value = -12345.0;
        EXPECT_EQ(text_to_double(c.text, &value), c.ok) << "'" << c.text << "'";
        if (c.ok)
        {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
        else
        {
            EXPECT_EQ(value, -12345.0) << c.text;
        }
    }
    // Finite as a double but not as a float.
    real r = ZERO;
    // The expected verdict follows the width of real in this build: 1e300 is taken when real is a
    // double and refused when it is a float.
    EXPECT_EQ(text_to_real("1e300", &r), sizeof(real) == sizeof(double));
    EXPECT_TRUE(text_to_real("1.5", &r));
    EXPECT_EQ(r, (real) 1.5);
}

TEST(TextParse, SplitCountsEveryTokenButStoresAtMostTheLimit)
{
    // Three tokens meet room for two, so the count must be 3 while nothing is stored past
    // tokens[1].
    char line[] = "  a\tbb  ccc \r\n";
    char* tokens[2] = {nullptr, nullptr};
    EXPECT_EQ(text_split(line, tokens, 2), 3);
    EXPECT_STREQ(tokens[0], "a");
    EXPECT_STREQ(tokens[1], "bb");

    char empty[] = " \t ";
    EXPECT_EQ(text_split(empty, tokens, 2), 0);

    char one[] = "x";
    EXPECT_EQ(text_split(one, tokens, 2), 1);
    EXPECT_STREQ(tokens[0], "x");
}

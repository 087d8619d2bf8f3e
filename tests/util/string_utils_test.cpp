/*
 * Runs the string helpers on small tables of inputs and compares the exact results or error texts.
 * The loops use EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
 */
#include "util/string_utils.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

// A trailing separator ends the last token instead of opening an empty one, so "a," gives one
// token and "," gives one empty token. Leading and doubled separators do keep their empty tokens,
// and spaces are not trimmed.
TEST(SplitAndConvert, Tokens) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,", {"a"}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {" a , b", {" a ", " b"}},
        {",", {""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        util::split(c.text, out, ',');
        EXPECT_EQ(out, c.tokens) << "text '" << c.text << "'";
        EXPECT_EQ(util::split(c.text, ','), c.tokens) << "text '" << c.text << "'";
    }
}

TEST(SplitAndConvert, AppendsAndKeepsElementsBeforeAFailure) {
    // The 9 is there beforehand to show that results are appended and the vector is not cleared.
    std::vector<int> out = {9};
    std::function<int(const std::string&)> convert = [](const std::string& s) {
        return std::stoi(s);
    };
    util::splitAndConvert<int>("1,2", out, ',', convert);
    EXPECT_EQ(out, (std::vector<int>{9, 1, 2}));
    // Tokens are converted one by one: 3 is appended, "x" throws, and 4 is never reached.
    EXPECT_THROW(util::splitAndConvert<int>("3,x,4", out, ',', convert), std::invalid_argument);
    EXPECT_EQ(out, (std::vector<int>{9, 1, 2, 3}));
}

TEST(ToUpper, OnlyAsciiLettersChange) {
    EXPECT_EQ(util::toUpper("abc-XyZ_09"), "ABC-XYZ_09");
    EXPECT_EQ(util::toUpper(""), "");
    // The last hex escape ends before z, which is no hex digit, so the string has four bytes and
    // just the final one is a letter to change.
    const std::string bytes = "\xe4\xc3\xa9z";
    EXPECT_EQ(util::toUpper(bytes), "\xe4\xc3\xa9Z");
}

TEST(ToInt, ConvertsLikeStoiWithItsOwnTexts) {
    EXPECT_EQ(util::toInt("42"), 42);
    EXPECT_EQ(util::toInt(" -7"), -7);
    struct Case {
        std::string text;
        bool outOfRange;
        std::string message;
    };
    const Case cases[] = {
        {"a", false, "invalid stoi argument"},
        {"", false, "invalid stoi argument"},
        {"99999999999", true, "stoi argument out of range"},
    };
    for (const Case& c : cases) {
        try {
            util::toInt(c.text);
            ADD_FAILURE() << "no error for '" << c.text << "'";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.outOfRange);
            EXPECT_EQ(std::string(e.what()), c.message);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.outOfRange);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(PositiveModulo, StaysInRange) {
    struct Case {
        long a, b, result;
    };
    // The built-in % takes the sign of the dividend: -13 % 4 is -1, and adding 4 gives 3. For -10
    // and 5 the remainder is already 0 and must not become 5.
    const Case cases[] = {{-1, 5, 4}, {7, 5, 2}, {-10, 5, 0}, {0, 3, 0}, {-13, 4, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(util::positiveModulo(c.a, c.b), c.result) << c.a << " mod " << c.b;
    }
}

TEST(StringFormat, ExactLength) {
    EXPECT_EQ(util::stringFormat("%s/%08zu.bin", "dir", std::size_t(42)), "dir/00000042.bin");
    EXPECT_EQ(util::stringFormat("%s/freak%zu", "rec", std::size_t(3)), "rec/freak3");
    EXPECT_EQ(util::stringFormat("%s", ""), "");
    // Long enough that a result cut to a small fixed buffer would differ.
    const std::string longText(5000, 'x');
    EXPECT_EQ(util::stringFormat("<%s>", longText.c_str()), "<" + longText + ">");
}

}  // namespace

#include "util/string_utils.hpp"

#include <gtest/gtest.h>

namespace {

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
    }
}

TEST(SplitAndConvert, AppendsAndKeepsElementsBeforeAFailure) {
    std::vector<int> out = {9};
    std::function<int(const std::string&)> convert = [](const std::string& s) {
        return std::stoi(s);
    };
    util::splitAndConvert<int>("1,2", out, ',', convert);
    EXPECT_EQ(out, (std::vector<int>{9, 1, 2}));
    EXPECT_THROW(util::splitAndConvert<int>("3,x,4", out, ',', convert), std::invalid_argument);
    EXPECT_EQ(out, (std::vector<int>{9, 1, 2, 3}));
}

TEST(ToUpper, OnlyAsciiLettersChange) {
    EXPECT_EQ(util::toUpper("abc-XyZ_09"), "ABC-XYZ_09");
    EXPECT_EQ(util::toUpper(""), "");
    const std::string bytes = "\xe4\xc3\xa9z";
    EXPECT_EQ(util::toUpper(bytes), "\xe4\xc3\xa9Z");
}

}  // namespace

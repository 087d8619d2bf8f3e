/*
 * Feeds a ParameterParser from command-line arguments, JSON, YAML and direct add calls, then
 * checks the values, the exception types and the exact messages that come back. Names and their
 * used marks build up inside a parser, so nearly every case starts with a new one. The usual path
 * is to fill the parser, read through the typed getters, and then ask unusedNames or checkAllUsed
 * which names nobody read. The sources differ on purpose in how they treat duplicates, partial
 * failure and conversions, and the tests pin those differences down.
 */
#include "parameters/parameter_parser.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "tests/support/expect_error.hpp"

namespace {

using test_support::errorOf;

// Puts a program name in front, since parseArguments skips the first entry. The list is taken by
// value, so the insertion does not reach the caller.
void parseArgs(ParameterParser& parser, std::vector<std::string> args) {
    args.insert(args.begin(), "program");
    // These pointers refer to the strings in `args`, which must not change again until
    // parseArguments returns.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    parser.parseArguments(static_cast<int>(argv.size()), argv.data());
}

void parseYamlText(ParameterParser& parser, const std::string& text) {
    std::istringstream in(text);
    parser.parseYaml(in);
}

void parseJsonText(ParameterParser& parser, const std::string& text) {
    std::istringstream in(text);
    parser.parseJson(in);
}

TEST(ParameterArguments, KeysAndValues) {
    struct Case {
        std::string argument, key, value;
    };
    // All leading dashes are dropped and the rest is split at the first equals sign, so `-a=b=c`
    // gives key a with value b=c. Without an equals sign the value is empty, and `-=b` is accepted
    // with an empty key.
    const Case cases[] = {
        {"-a=b", "a", "b"}, {"---a=b", "a", "b"}, {"-a=b=c", "a", "b=c"},
        {"-a", "a", ""},    {"-a=", "a", ""},     {"-=b", "", "b"},
    };
    for (const Case& c : cases) {
        ParameterParser parser;
        parseArgs(parser, {c.argument});
        // The order matters: has leaves the name unused, and it is the get below that lets
        // checkAllUsed pass.
        EXPECT_TRUE(parser.has(c.key)) << c.argument;
        EXPECT_EQ(parser.get<std::string>(c.key), c.value) << c.argument;
        EXPECT_NO_THROW(parser.checkAllUsed()) << c.argument;
    }
}

TEST(ParameterArguments, MalformedArguments) {
    // An argument needs a leading dash and something after the dashes. The message repeats the
    // argument as typed, dashes included.
    for (const std::string argument : {"a=b", "-", "--", "plain"}) {
        ParameterParser parser;
        EXPECT_EQ(errorOf<std::runtime_error>([&] {
                      parseArgs(parser, {"-first=1", argument});
                  }),
                  "invalid parameter " + argument);
        // Arguments before the bad one stay added.
        EXPECT_TRUE(parser.has("first")) << argument;
    }
    ParameterParser parser;
    const char* onlyProgram[] = {"program"};
    // A count of one holds just the program name, and a count of zero must work with a null array.
    // Neither adds a name.
    parser.parseArguments(1, onlyProgram);
    parser.parseArguments(0, nullptr);
    EXPECT_TRUE(parser.unusedNames().empty());
}

TEST(ParameterArguments, BareFlagReadsTrue) {
    ParameterParser parser;
    // The flag is stored with an empty value, which the boolean getter reads as true.
    parseArgs(parser, {"--useSlam"});
    EXPECT_TRUE(parser.get<bool>("useSlam"));
}

TEST(ParameterDuplicates, RepeatedNamesAndTheSwitch) {
    {
        ParameterParser parser;
        parser.add("x", "1");
        // The refused call must leave the first value in place, which the read below confirms.
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { parser.add("x", "2"); }),
                  "Got parameter `-x` multiple times.");
        EXPECT_EQ(parser.get<int>("x"), 1);
    }
    // These two values turn the switch on. It is then consumed rather than stored, so has does not
    // find it and checkAllUsed does not complain about it. It also covers names added earlier: x
    // goes from 1 to 2 to 3, and the last value wins.
    for (const std::string switchValue : {"", "true"}) {
        ParameterParser parser;
        parser.add("x", "1");
        parser.add("allowDuplicateParameters", switchValue);
        EXPECT_FALSE(parser.has("allowDuplicateParameters"));
        parser.add("x", "2");
        parser.add("x", "3");
        EXPECT_EQ(parser.get<int>("x"), 3);
        EXPECT_NO_THROW(parser.checkAllUsed());
    }
    // Any other text leaves the switch off and stores it like an ordinary parameter. Duplicates
    // are still refused, and the unread switch is itself reported by checkAllUsed.
    for (const std::string switchValue : {"false", "1", "True"}) {
        ParameterParser parser;
        parser.add("allowDuplicateParameters", switchValue);
        EXPECT_TRUE(parser.has("allowDuplicateParameters")) << switchValue;
        parser.add("x", "1");
        EXPECT_THROW(parser.add("x", "2"), std::invalid_argument) << switchValue;
        EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
                  "invalid parameter(s): allowDuplicateParameters x");
    }
    // From the argument source, the switch must come first.
    ParameterParser parser;
    // Arguments are applied in order, so `-a=2` is refused before the switch behind it is reached.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  parseArgs(parser, {"-a=1", "-a=2", "-allowDuplicateParameters"});
              }),
              "Got parameter `-a` multiple times.");
    ParameterParser allowing;
    parseArgs(allowing, {"-allowDuplicateParameters", "-a=1", "-a=2"});
    EXPECT_EQ(allowing.get<int>("a"), 2);
}

TEST(ParameterGetters, TextConversions) {
    struct Case {
        std::string text;
        // Reads k as one type and prints it, so a single table can cover all the types.
        std::function<std::string(ParameterParser&)> read;
        std::string expected;  // value printed, or the error message
    };
    // std::to_string prints floating-point values with six decimals, hence 0.500000 and
    // 1000.000000 in the table.
    auto i = [](ParameterParser& p) { return std::to_string(p.get<int>("k")); };
    auto u = [](ParameterParser& p) { return std::to_string(p.get<unsigned>("k")); };
    auto f = [](ParameterParser& p) { return std::to_string(p.get<float>("k")); };
    auto d = [](ParameterParser& p) { return std::to_string(p.get<double>("k")); };
    auto b = [](ParameterParser& p) { return std::string(p.get<bool>("k") ? "true" : "false"); };
    auto s = [](ParameterParser& p) { return "[" + p.get<std::string>("k") + "]"; };
    // The angle brackets make empty items and kept spaces visible: `a, b` prints as <a>< b>, and
    // an empty list prints as nothing.
    auto join = [](const auto& list) {
        std::string out;
        for (const auto& e : list) {
            std::ostringstream item;
            item << e;
            out += "<" + item.str() + ">";
        }
        return out;
    };
    auto li = [&](ParameterParser& p) { return join(p.get<std::vector<int>>("k")); };
    auto ld = [&](ParameterParser& p) { return join(p.get<std::vector<double>>("k")); };
    auto ls = [&](ParameterParser& p) { return join(p.get<std::vector<std::string>>("k")); };
    // Integers take the leading number and ignore the rest, so 12abc gives 12 and 1.9 gives 1,
    // while 2147483648 is one above the 32-bit int maximum and is refused. Unsigned refuses
    // 4000000000 even though 32 bits could hold it. Booleans accept only true, false or empty
    // text. In lists a trailing comma adds no item; an empty item in the middle is an error for
    // numbers but an empty string for text. Square brackets are not understood here, unlike in
    // YAML.
    const Case cases[] = {
        {"12", i, "12"},
        {"12abc", i, "12"},
        {" 7", i, "7"},
        {"1.9", i, "1"},
        {"-3", i, "-3"},
        {"abc", i, "invalid integer value for k: abc"},
        {"2147483648", i, "invalid integer value for k: 2147483648"},
        {"", i, "invalid integer value for k: "},
        {"4000000000", u, "invalid unsigned value for k: 4000000000"},
        {"4294967295", u, "invalid unsigned value for k: 4294967295"},
        {"17", u, "17"},
        // A negative count is refused with the parameter's name, never 4294967295.
        {"-1", u, "invalid unsigned value for k: -1"},
        {"0.5", f, "0.500000"},
        {"x", f, "invalid float value for k: x"},
        {"1e3", d, "1000.000000"},
        {"1e999", d, "invalid double value for k: 1e999"},
        {"", b, "true"},
        {"true", b, "true"},
        {"false", b, "false"},
        {"True", b, "invalid boolean value for k: True"},
        {"1", b, "invalid boolean value for k: 1"},
        {"yes", b, "invalid boolean value for k: yes"},
        {"", s, "[]"},
        {" a b ", s, "[ a b ]"},
        {"1,2,3", li, "<1><2><3>"},
        {"1, 2", li, "<1><2>"},
        {"1,2,", li, "<1><2>"},
        {"", li, ""},
        {"1,,2", li, "invalid int value for std::vector<k>: 1,,2"},
        {"[1,2]", li, "invalid int value for std::vector<k>: [1,2]"},
        {"0.5,2", ld, "<0.5><2>"},
        {"0.5,x", ld, "invalid double value for std::vector<k>: 0.5,x"},
        {"a, b", ls, "<a>< b>"},
        {"a,,b", ls, "<a><><b>"},
    };
    for (const Case& c : cases) {
        ParameterParser parser;
        parser.add("k", c.text);
        std::string got;
        // Only std::invalid_argument is turned into text. An error of another type escapes and
        // fails the test, so the table also fixes the exception type.
        try {
            got = c.read(parser);
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << "text '" << c.text << "'";
        // Conversion failures still mark the name used.
        EXPECT_TRUE(parser.unusedNames().empty()) << "text '" << c.text << "'";
    }
}

TEST(ParameterGetters, YamlConversions) {
    ParameterParser parser;
    // YAML values keep their node kind, so several reads below differ from the same text passed to
    // add.
    parseYamlText(parser,
                  "list: [1, 2]\n"
                  "scalarList: 1,2,3\n"
                  "nothing: ~\n"
                  "count: -1\n"
                  "number: 3.5\n"
                  "flag: True\n"
                  "words: [a, b]\n"
                  "map: {a: 1}\n"
                  "nested: [1, [2]]\n");
    EXPECT_EQ(parser.get<std::vector<int>>("list"), (std::vector<int>{1, 2}));
    // A YAML scalar is not split at commas, although the same text passed to add reads as a list.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { parser.get<std::vector<int>>("scalarList"); }),
              "Failed to parse node `1,2,3` as vector. Are square brackets missing?");
    // A null node reads as the text null, and the list error below uses the same spelling.
    EXPECT_EQ(parser.get<std::string>("nothing"), "null");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { parser.get<std::vector<double>>("nothing"); }),
              "Failed to parse node `null` as vector. Are square brackets missing?");
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { parser.get<unsigned>("count"); }),
              "invalid unsigned value for count: -1");
    EXPECT_DOUBLE_EQ(parser.get<double>("number"), 3.5);
    // Here 3.5 is refused as an integer by yaml-cpp's own exception, whereas the added text 1.9 is
    // cut to 1.
    EXPECT_THROW(parser.get<int>("number"), YAML::TypedBadConversion<int>);
    // YAML accepts True with a capital, which the text conversion refuses.
    EXPECT_TRUE(parser.get<bool>("flag"));
    EXPECT_EQ(parser.get<std::vector<std::string>>("words"), (std::vector<std::string>{"a", "b"}));
    // A map, or a list inside a list, gets past the square-bracket check and fails when an item is
    // read as a string, so the exception names std::string even for a list of integers.
    EXPECT_THROW(parser.get<std::vector<int>>("map"), YAML::TypedBadConversion<std::string>);
    EXPECT_THROW(parser.get<std::vector<int>>("nested"), YAML::TypedBadConversion<std::string>);
    EXPECT_THROW(parser.get<std::string>("words"), YAML::TypedBadConversion<std::string>);
    // The names map and nested were read only by failing calls, so this shows that a failed YAML
    // conversion also marks its name used.
    EXPECT_TRUE(parser.unusedNames().empty());
}

TEST(ParameterGetters, MissingNamesAndPrecedence) {
    ParameterParser parser;
    EXPECT_FALSE(parser.has("gone"));
    // A missing name is a std::runtime_error, while a value that does not convert is a
    // std::invalid_argument. Callers can tell the two apart by type.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.get<int>("gone"); }), "key gone not found");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.get<std::vector<int>>("gone"); }),
              "key gone not found");
    parseYamlText(parser, "both: 1\n");
    // A name already given in YAML is not a duplicate for add. The added text wins, and one read
    // marks the name used for both sources.
    parser.add("both", "2");
    EXPECT_EQ(parser.get<int>("both"), 2);
    EXPECT_TRUE(parser.unusedNames().empty());
}

TEST(ParameterDigests, LookupsByDigest) {
    ParameterParser parser;
    // An unknown digest gives false from hasDigest and a null pointer from findByDigest, with no
    // exception.
    EXPECT_FALSE(parser.hasDigest(hashParameterName("a")));
    EXPECT_EQ(parser.findByDigest(hashParameterName("a")), nullptr);
    parser.add("a", "5");
    parseYamlText(parser, "b: [1.5]\n");
    // A fatal check, because the pointer from findByDigest is dereferenced below.
    ASSERT_TRUE(parser.hasDigest(hashParameterName("a")));
    ASSERT_TRUE(parser.hasDigest(hashParameterName("b")));
    EXPECT_EQ(*parser.findByDigest(hashParameterName("a")), "a");
    // has and hasDigest do not mark names used.
    EXPECT_EQ(parser.unusedNames(), (std::set<std::string>{"a", "b"}));
    // Reading by digest marks the name behind it used, just as get does.
    EXPECT_EQ(parser.getByDigest<int>(hashParameterName("a")), 5);
    EXPECT_EQ(parser.getByDigest<std::vector<double>>(hashParameterName("b")),
              (std::vector<double>{1.5}));
    EXPECT_TRUE(parser.unusedNames().empty());
}

TEST(ParameterSources, JsonObjects) {
    {
        ParameterParser parser;
        // A key repeated within one JSON object takes its last value without the duplicate switch.
        // Numbers have to be written as strings.
        parseJsonText(parser, R"({"b": "2", "a": "1", "b": "3"})");
        EXPECT_EQ(parser.get<int>("a"), 1);
        EXPECT_EQ(parser.get<int>("b"), 3);
        EXPECT_NO_THROW(parser.checkAllUsed());
    }
    {
        ParameterParser parser;
        parseJsonText(parser, R"({"esc": "a\"b\u0041", "-dashed": ""})");
        EXPECT_EQ(parser.get<std::string>("esc"), "a\"bA");
        EXPECT_TRUE(parser.has("-dashed"));
        EXPECT_FALSE(parser.has("dashed"));
    }
    // A null or an empty array counts as no parameters.
    for (const std::string text : {"null", "[]", "  null  \n"}) {
        ParameterParser parser;
        EXPECT_NO_THROW(parseJsonText(parser, text)) << text;
        EXPECT_TRUE(parser.unusedNames().empty());
    }
    // Malformed texts and other kinds of values apply nothing.
    for (const std::string text :
         {"", "{", R"({"a": "1"} trailing)", R"({"a": "1"}{})", "// c\n{}", R"({"a": 1})",
          R"({"a": "1", "b": true})", R"({"a": null})", R"({"a": ["1"]})", "[1]", "\"x\"", "3"}) {
        ParameterParser parser;
        EXPECT_THROW(parseJsonText(parser, text), std::invalid_argument) << text;
        // In the text where b is true, the valid pair before it must not be stored either. The
        // whole object has to be checked before any name is added.
        EXPECT_TRUE(parser.unusedNames().empty()) << text;
    }
}

TEST(ParameterSources, YamlMappings) {
    {
        ParameterParser parser;
        // As in JSON, the last value of a repeated key wins. A null key becomes the name null, and
        // a key without a value still exists, so it is reported when nobody reads it.
        parseYamlText(parser, "a: 1\na: 2\n~: x\nempty:\n");
        EXPECT_EQ(parser.get<int>("a"), 2);
        EXPECT_EQ(parser.get<std::string>("null"), "x");
        EXPECT_TRUE(parser.has("empty"));
        EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
                  "invalid parameter(s): empty");
    }
    // An empty stream, a lone scalar and an empty document all count as no parameters.
    for (const std::string text : {"", "just a scalar\n", "---\n...\n"}) {
        ParameterParser parser;
        EXPECT_NO_THROW(parseYamlText(parser, text)) << text;
        EXPECT_TRUE(parser.unusedNames().empty()) << text;
    }
    {
        ParameterParser parser;
        // Only the first document of a YAML stream is read.
        parseYamlText(parser, "first: 1\n---\nsecond: 2\n");
        EXPECT_TRUE(parser.has("first"));
        EXPECT_FALSE(parser.has("second"));
    }
    {
        ParameterParser parser;
        EXPECT_THROW(parseYamlText(parser, "a: [1, 2\n"), YAML::ParserException);
        EXPECT_TRUE(parser.unusedNames().empty());
    }
    {
        ParameterParser parser;
        // A top-level list is an error, although a top-level scalar is ignored.
        EXPECT_THROW(parseYamlText(parser, "- a\n- b\n"), YAML::InvalidNode);
    }
    {
        ParameterParser parser;
        // A list cannot serve as a name. Pairs are stored one at a time, so a remains after the
        // failure, unlike in JSON, where nothing would be kept.
        EXPECT_THROW(parseYamlText(parser, "a: 1\n[x]: 2\n"),
                     YAML::TypedBadConversion<std::string>);
        EXPECT_TRUE(parser.has("a"));
    }
}

TEST(ParameterChecks, UnusedNamesInByteOrder) {
    ParameterParser parser;
    // Capitals sort before small letters by byte value (B is 66, a is 97, c is 99), and the name
    // that was read drops out of the list.
    parseArgs(parser, {"-c", "-a", "-B", "-read=1"});
    parser.get<int>("read");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { parser.checkAllUsed(); }),
              "invalid parameter(s): B a c");
}

TEST(ParameterChecks, DeprecatedNames) {
    {
        ParameterParser parser;
        // Every capture must be closed by GetCapturedStderr before the next one starts. The name
        // was not given here, so no warning is expected.
        testing::internal::CaptureStderr();
        parser.warnDeprecated("oldName", "use newName");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    struct Case {
        std::string message, line;
    };
    // An empty message also drops the colon and the space before it.
    const Case cases[] = {
        {"use newName", "Tavirel WARN: the 'oldName' parameter is deprecated: use newName\n"},
        {"", "Tavirel WARN: the 'oldName' parameter is deprecated\n"},
    };
    for (const Case& c : cases) {
        ParameterParser parser;
        parser.add("oldName", "");
        testing::internal::CaptureStderr();
        parser.warnDeprecated("oldName", c.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // Nothing reads oldName here, so warnDeprecated itself has to mark it used.
        EXPECT_NO_THROW(parser.checkAllUsed());
    }
}

}  // namespace

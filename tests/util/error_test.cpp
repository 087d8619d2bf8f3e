/*
 * Pins down the exact texts that the error, checked access, warning and lidar model helpers
 * produce, along with the exception types that carry them. Errors are caught and compared as whole
 * strings, while output to stderr is captured around the calls. A change of wording, prefix or
 * line ending in those helpers therefore fails here.
 */
#include "util/error.hpp"
#include "util/lidar_model.hpp"
#include "util/warning.hpp"

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::errorOf;

TEST(EngineError, FormatsWithPrefix) {
    EXPECT_EQ(
        errorOf<std::runtime_error>([] { util::throwError("bad value %d for `%s`", 7, "x"); }),
        "Tavirel error: bad value 7 for `x`");
}

TEST(EngineError, LongTextIsCutToTheBuffer) {
    // The text has to be longer than the message buffer, or nothing would be cut and the expected
    // length would be wrong.
    const std::string longText(1000, 'a');
    const std::string message =
        errorOf<std::runtime_error>([&] { util::throwError("%s", longText.c_str()); });
    // One byte of the buffer goes to the terminating zero, hence the minus one. The prefix does
    // not use up buffer space, so it comes on top of the cut text.
    EXPECT_EQ(message, "Tavirel error: " + std::string(util::kErrorMessageBufferSize - 1, 'a'));
}

TEST(EngineError, InternalCheckCarriesTheCheckNumber) {
    EXPECT_NO_THROW(util::check(true, util::kCheckRingBufferCapacity));
    EXPECT_EQ(
        errorOf<std::runtime_error>([] { util::check(false, util::kCheckRingBufferCapacity); }),
        "Tavirel error: x:" + std::to_string(util::kCheckRingBufferCapacity));
}

TEST(EngineError, HostErrorPrintsThenThrows) {
    testing::internal::CaptureStderr();
    const std::string message =
        errorOf<std::runtime_error>([] { util::throwHostError("device %s", "gone"); });
    // The two texts differ on purpose of the check: the printed line has "ERROR:" and a line end,
    // the exception has neither. Fetching the captured text also ends the capture.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavirel ERROR: device gone\n");
    EXPECT_EQ(message, "Tavirel device gone");
}

TEST(CheckedAccess, OutOfRangeTexts) {
    std::vector<int> values = {1, 2};
    EXPECT_EQ(util::at(values, 1), 2);
    // Access returns a reference, so the assignment has to land in the vector itself.
    util::at(values, 0) = 5;
    EXPECT_EQ(values[0], 5);
    try {
        util::at(values, 2);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    std::map<std::string, int> table = {{"a", 1}};
    EXPECT_EQ(util::mapAt(table, std::string("a")), 1);
    util::mapAt(table, std::string("a")) = 3;
    const std::map<std::string, int>& constant = table;
    EXPECT_EQ(util::mapAt(constant, std::string("a")), 3);
    try {
        util::mapAt(table, std::string("b"));
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    std::unordered_map<int, int> hashed = {{4, 1}};
    util::unorderedMapAt(hashed, 4) = 6;
    const std::unordered_map<int, int>& constantHashed = hashed;
    EXPECT_EQ(util::unorderedMapAt(constantHashed, 4), 6);
    try {
        util::unorderedMapAt(hashed, 5);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    // The failed lookup of key 5 must not have inserted it, as operator[] would have done.
    EXPECT_EQ(hashed.size(), 1u);
}

TEST(Warning, OneLineWithPrefix) {
    testing::internal::CaptureStderr();
    util::warn("count %d", 3);
    // A text that brings its own line end does not get a second one.
    util::warn("already ends\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: count 3\nTavirel WARN: already ends\n");
}

TEST(Warning, RepeatedConditionThresholdGrows) {
    struct Case {
        std::size_t factor;
        std::vector<std::size_t> printedAt;
    };
    // Each time a warning is printed, the next threshold is multiplied by the factor. With 50 the
    // counts are 1 and 50, and the next, 2500, lies beyond the 1000 ticks made here.
    const Case cases[] = {{10, {1, 10, 100, 1000}}, {50, {1, 50}}};
    for (const Case& c : cases) {
        util::RepeatedWarning warning(c.factor);
        std::vector<std::size_t> printed;
        for (std::size_t i = 1; i <= 1000; ++i) {
            // The count already includes the current tick when it is read, so the first printed
            // value is 1.
            if (warning.tick())
                printed.push_back(warning.count);
        }
        EXPECT_EQ(printed, c.printedAt) << "factor " << c.factor;
    }
}

TEST(LidarModel, NamesAndUnknown) {
    const std::pair<const char*, int> cases[] = {
        {"Livox MID-70", 0}, {"Ouster OS0-64", 1},       {"Hesai PandarXT-32", 2},
        {"RoboSense M1", 3}, {"RoboSense M1 XYZIRT", 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(util::parseLidarModel(c.first), c.second) << c.first;
    // Names must match in full: a different case, or the trailing space in the next check, makes a
    // model unknown.
    EXPECT_EQ(errorOf<std::runtime_error>([] { util::parseLidarModel("livox MID-70"); }),
              "Tavirel error: Unknown lidar model `livox MID-70`.");
    EXPECT_EQ(errorOf<std::runtime_error>([] { util::parseLidarModel("RoboSense M1 "); }),
              "Tavirel error: Unknown lidar model `RoboSense M1 `.");
}

}  // namespace

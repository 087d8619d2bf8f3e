#include "util/repeated_warning.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A condition met 150 times prints at the 1st, 10th and 100th time; every
// print after the first says how often it happened.
TEST(RepeatedWarning, PrintsAtTheThresholdsWithTheCount) {
    util::RepeatedWarning warning;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 150; ++i)
        util::warnRepeated(warning, "bad frame %d", i);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: bad frame 0\n"
              "Tavirel WARN: bad frame 9 (10 times so far)\n"
              "Tavirel WARN: bad frame 99 (100 times so far)\n");
    EXPECT_EQ(warning.count, 150u);
}

// Ticked from several threads at once, every occurrence is counted and each
// threshold is printed once.
TEST(RepeatedWarning, SharedAmongThreads) {
    util::SharedRepeatedWarning warning;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                util::warnRepeated(warning, "discarding output\n");
        });
    for (std::thread& t : threads)
        t.join();
    // The threads print in any order.
    std::vector<std::string> lines;
    std::istringstream printed(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(printed, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Tavirel WARN: discarding output",
                                        "Tavirel WARN: discarding output (10 times so far)",
                                        "Tavirel WARN: discarding output (100 times so far)",
                                        "Tavirel WARN: discarding output (1000 times so far)"}));
    EXPECT_EQ(warning.tick(), 0u);  // the 1001st
}

}  // namespace

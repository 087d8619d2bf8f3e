/*
 * Feeds frame times to an estimator and checks that the rate it reports is the inverse of the
 * median of its latest intervals, with the rate given at creation standing in while there are too
 * few.
 */
#include "util/fps_estimator.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(FpsEstimator, MedianOfRecentIntervals) {
    struct Case {
        const char* name;
        std::size_t window;
        std::vector<double> times;
        double fps;
    };
    // In the backwards case the intervals are 0.1, 0.2 and 0.2, so 5 fps; measuring 0.25 from 0.1
    // instead of from 0.05 would give a median of 0.15.
    const Case cases[] = {
        {"no frame", 10, {}, 30},
        {"one interval", 10, {0.0, 0.1}, 30},
        {"three intervals", 10, {0.0, 0.1, 0.2, 0.3}, 10},
        {"upper middle of an even count", 10, {0.0, 0.1, 0.2, 0.4, 0.6}, 5},
        {"repeated time adds nothing", 10, {0.0, 0.1, 0.1, 0.2, 0.3}, 10},
        {"backwards time restarts the interval", 10, {0.0, 0.1, 0.05, 0.25, 0.45}, 5},
        {"one outlier among ten",
         10,
         {0.0, 0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40, 1.40, 1.45},
         20},
        {"window keeps only the last intervals", 3, {0.0, 0.5, 1.0, 1.1, 1.2, 1.3}, 10},
    };
    for (const Case& c : cases) {
        auto estimator = util::FpsEstimator::create(30, c.window);
        for (double t : c.times)
            estimator->addFrame(t);
        EXPECT_NEAR(estimator->getFps(), c.fps, 1e-9) << c.name;
        EXPECT_NEAR(estimator->getFps(), c.fps, 1e-9) << c.name << " (cached)";
    }
}

TEST(FpsEstimator, FollowsARateChange) {
    auto estimator = util::FpsEstimator::create(30, 10);
    double t = 0;
    for (int i = 0; i < 20; ++i)
        estimator->addFrame(t += 0.1);
    EXPECT_NEAR(estimator->getFps(), 10, 1e-9);
    // Six is the fewest that turns the median: the window then holds six intervals of 0.05 and
    // four of 0.1, and the upper middle one is 0.05.
    for (int i = 0; i < 6; ++i)
        estimator->addFrame(t += 0.05);
    EXPECT_NEAR(estimator->getFps(), 20, 1e-9);
}

TEST(FpsEstimator, ZeroWindowIsAnInternalCheck) {
    EXPECT_THROW(util::FpsEstimator::create(30, 0), std::runtime_error);
}

}  // namespace

// The order of the visual update's candidates: the seeded shuffle, the scores
// and the weighted draw without replacement.

#include "odometry/filter/track_ordering.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "tests/odometry/trail_fixtures.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using odometry::TrackerFeature;

std::vector<std::uint64_t> iota(std::size_t n) {
    std::vector<std::uint64_t> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// The engine's next output, to see how far an operation advanced it.
std::uint32_t next(std::mt19937 engine) {
    return static_cast<std::uint32_t>(engine());
}

// The orders below were computed independently from the rules (Fisher–Yates
// with next32 mod (i + 1); the draw with u = (x0 + x1 2³²) / 2⁶⁴ and float
// running sums) over the standard mt19937 sequence.
TEST(TrackOrdering, ShuffleAndDrawRepeatForASeed) {
    struct Case {
        std::string name;
        unsigned seed;
        bool weighted;
        std::vector<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"shuffle, seed 0", 0, false, {2, 1, 7, 6, 0, 5, 3, 4}},
        {"shuffle, seed 7", 7, false, {2, 4, 0, 3, 5, 1, 6, 7}},
        {"weighted, seed 0", 0, true, {6, 7, 5, 4, 3, 1, 2, 0}},
        {"weighted, seed 7", 7, true, {3, 7, 5, 6, 2, 1, 0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 engine(c.seed);
        std::vector<std::uint64_t> candidates = iota(8);
        if (c.weighted) {
            std::vector<float> scores = {1, 2, 3, 4, 5, 6, 7, 8};
            std::vector<std::uint64_t> scratch;
            odometry::drawWeightedOrder(scores, candidates, scratch, engine);
            // The scores were permuted while drawing, none lost.
            std::sort(scores.begin(), scores.end());
            EXPECT_EQ(scores, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
        } else {
            odometry::shuffleCandidates(candidates, engine);
        }
        EXPECT_EQ(candidates, c.expected);
    }
}

TEST(TrackOrdering, DrawsTakenFromTheEngine) {
    std::vector<std::uint64_t> scratch;
    {
        // One candidate: the shuffle draws nothing, the weighted draw twice
        // (one double) when its score is positive.
        std::mt19937 engine(3);
        const std::uint32_t untouched = next(engine);
        std::vector<std::uint64_t> one = {9};
        odometry::shuffleCandidates(one, engine);
        EXPECT_EQ(next(engine), untouched);
        std::vector<float> scores = {0.5f};
        odometry::drawWeightedOrder(scores, one, scratch, engine);
        EXPECT_EQ(one, (std::vector<std::uint64_t>{9}));
        std::mt19937 reference(3);
        reference();
        reference();
        EXPECT_EQ(next(engine), next(reference));
    }
    {
        // Scores that sum to zero or less: no draw, and the fixed order
        // c0, c(n−1), …, c1.
        for (const std::vector<float>& scores :
             {std::vector<float>{0, 0, 0, 0, 0}, std::vector<float>{1, -2, 0, 0.5f, 0}}) {
            std::mt19937 engine(5);
            const std::uint32_t untouched = next(engine);
            std::vector<float> s = scores;
            std::vector<std::uint64_t> candidates = iota(5);
            odometry::drawWeightedOrder(s, candidates, scratch, engine);
            EXPECT_EQ(candidates, (std::vector<std::uint64_t>{0, 4, 3, 2, 1}));
            EXPECT_EQ(next(engine), untouched);
        }
    }
}

// A candidate with ten times the score of another is drawn first ten times as
// often.
TEST(TrackOrdering, DrawFrequenciesFollowTheScores) {
    std::mt19937 engine(11);
    std::vector<std::uint64_t> scratch;
    int firstDrawn = 0;
    const int rounds = 20000;
    for (int k = 0; k < rounds; ++k) {
        std::vector<float> scores = {1.0f, 10.0f};
        std::vector<std::uint64_t> candidates = {0, 1};
        odometry::drawWeightedOrder(scores, candidates, scratch, engine);
        firstDrawn += candidates.front() == 1;
    }
    EXPECT_NEAR(static_cast<double>(firstDrawn) / rounds, 10.0 / 11.0, 0.01);
}

TEST(TrackOrdering, Scores) {
    const auto trackFeature = [](int id, bool secondView) {
        TrackerFeature f;
        f.id = id;
        f.cameraIndex = {0, secondView ? 1 : -1};
        f.status = {tracker::kStatusTracked, secondView ? tracker::kStatusValid : 0};
        return f;
    };
    struct Case {
        std::string name;
        std::function<void(odometry::Parameters&)> configure;
        bool secondView;
        bool knownToSlam;
        float expected;
    };
    // Track 1 moved by 3 + 4 pixels between its two newest observations.
    const std::vector<Case> cases = {
        {"two views, displacement", {}, true, false, 7.0f},
        {"one view: a twentieth", {}, false, false, 7.0f * 0.05f},
        {"one view with the stereo limit",
         [](odometry::Parameters& p) { p.odometry.limitStereoDistance = true; }, false, false,
         7.0f},
        // With per-camera frames the weight applies through the displacement
        // of a one-camera observation instead.
        {"one view, per-camera frames",
         [](odometry::Parameters& p) { p.tracker.perCameraTrackFrames = true; }, false, false,
         7.0f * 0.05f},
        {"weights only", [](odometry::Parameters& p) { p.odometry.trackScoringMethod = 2; }, false,
         false, 0.05f},
        {"known to SLAM in mode 3",
         [](odometry::Parameters& p) {
             p.odometry.trackScoringMethod = 2;
             p.slam.slamOdometryUpdateMode = 3;
         },
         true, true, 10.0f},
        {"known to SLAM in mode 2 does not count",
         [](odometry::Parameters& p) { p.odometry.trackScoringMethod = 2; }, true, true, 1.0f},
        {"by depth, no depth",
         [](odometry::Parameters& p) {
             p.odometry.trackScoringMethod = 2;
             p.tracker.scoreTracksByDepth = true;
         },
         true, false, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        if (c.configure)
            c.configure(parameters);
        odometry::CameraTrail trail(parameters);
        trail_test::fill(trail, 2, 1);
        trail.getFrame(0)->observations.at(1).cameras[0].pixel += Eigen::Vector2d(3, -4);
        odometry::SlamPointIndex slam;
        if (c.knownToSlam)
            slam[1] = 0;
        EXPECT_FLOAT_EQ(
            odometry::scoreTrack(trail, trackFeature(1, c.secondView), slam, parameters),
            c.expected);
    }
    // A positive newest inverse depth divides by 20.
    odometry::Parameters parameters;
    parameters.odometry.trackScoringMethod = 2;
    parameters.tracker.scoreTracksByDepth = true;
    odometry::CameraTrail trail(parameters);
    trail_test::fill(trail, 1, 1);
    trail.getFrame(0)->observations.at(1).point = Eigen::Vector3d(0.1, 0.2, 0.5);
    EXPECT_FLOAT_EQ(odometry::scoreTrack(trail, trackFeature(1, true), {}, parameters), 0.05f);
}

TEST(TrackOrdering, UnknownScoringMethod) {
    odometry::Parameters parameters;
    parameters.odometry.trackScoringMethod = 3;
    odometry::CameraTrail trail(parameters);
    trail_test::fill(trail, 1, 1);
    std::vector<TrackerFeature> features(1);
    features[0].id = 1;
    std::mt19937 engine(0);
    std::vector<float> scores;
    std::vector<std::uint64_t> scratch;
    std::vector<std::uint64_t> none;
    odometry::orderCandidates(trail, features, {}, parameters, none, scores, scratch, engine);
    std::vector<std::uint64_t> one = {0};
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
                  odometry::orderCandidates(trail, features, {}, parameters, one, scores, scratch,
                                            engine);
              }),
              "Tavirel error: invalid scoring method");
}

}  // namespace

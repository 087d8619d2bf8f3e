// Warmed-up consensus runs over the pose estimators allocate nothing: the
// minimal solvers work in fixed-size storage and every buffer of the run
// (samples, models, residuals, the inlier list) keeps what it has grown to.

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "tests/support/allocation_counter.hpp"
#include "tests/util/pose_scene.hpp"
#include "util/consensus/pose_estimators.hpp"
#include "util/consensus/reusable_absolute_pose_estimator.hpp"
#include "util/consensus/sample_consensus.hpp"

namespace {

using namespace util::consensus;

SampleConsensusParameters parameters(double threshold, int maxIterations) {
    return test_support::consensusParameters(threshold, maxIterations, 11);
}

// Pairs of a small motion, a quarter of them off their epipolar line.
std::vector<FeatureCorrespondence> twoViewPairs() {
    // The fixed seed makes a build draw the same pairs on every run.
    std::mt19937 engine(4);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
    const Eigen::Vector3d travel(0.1, -0.02, 0.05);
    std::vector<FeatureCorrespondence> pairs;
    for (int i = 0; i < 200; ++i) {
        // Depth stays between 2 and 8, so the projection below never divides by a value near zero
        // in the first view.
        const Eigen::Vector3d x1(2.0 * unit(engine), 1.5 * unit(engine), 5.0 + 3.0 * unit(engine));
        // The second camera stands at travel in the first camera's frame: the point is shifted to
        // that origin, then turned into the second camera's axes.
        const Eigen::Vector3d x2 = rotation * (x1 - travel);
        FeatureCorrespondence c{x1.head<2>() / x1.z(), x2.head<2>() / x2.z()};
        // Hits i = 1, 5, 9 and so on up to 197, which is 50 of the 200 pairs.
        if (i % 4 == 1)
            c.feature2 += Eigen::Vector2d(0.05 * unit(engine), 0.05);
        pairs.push_back(c);
    }
    return pairs;
}

TEST(ConsensusAllocation, WarmedUpRunsAllocateNothing) {
    if (!TAVIREL_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "the sanitizer owns the allocator";
    const SampleConsensusParameters absolute = parameters(1e-4, 500);
    const SampleConsensusParameters relative = parameters(5e-5, 75);
    const test_support::PoseScene scene = test_support::makePoseScene(200, 0.3, 3);
    const std::vector<FeatureCorrespondence> pairs = twoViewPairs();

    auto absoluteEstimator = ReusableCalibratedAbsolutePoseEstimator::create(absolute, kRansac);
    auto absoluteProsac = ReusableCalibratedAbsolutePoseEstimator::create(absolute, kProsac);
    auto relativeEstimator = createRelativePoseEstimator();
    auto relativeConsensus = createRansacVariant(kRansac, relative, *relativeEstimator);
    // The results live outside the lambdas and are reused by each run, so storage they have grown
    // is kept. Locals inside the lambdas would start empty every time and could allocate again.
    CalibratedAbsolutePose pose;
    RelativePose motion;
    SampleConsensusSummary summary;

    struct Case {
        std::string name;
        std::function<bool()> run;
    };
    const std::vector<Case> cases = {
        {"absolutePoseRansac",
         [&] { return absoluteEstimator->estimate(scene.correspondences, pose, summary); }},
        {"absolutePoseProsac",
         [&] { return absoluteProsac->estimate(scene.correspondences, pose, summary); }},
        {"relativePoseRansac", [&] { return relativeConsensus->estimate(pairs, motion, summary); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed first run ends the test, since its buffers might not have reached their full
        // size and the count below would mean little.
        ASSERT_TRUE(c.run());  // grows the buffers
        std::size_t allocations = 0;
        bool found = true;
        {
            // The counter's scope holds nothing but the runs; the trace, the case list and the
            // test checks may allocate themselves and so stay outside it.
            const test_support::AllocationCounter counter;
            // The run is the left operand of the && below, so all three runs take place even after
            // one has failed.
            for (int run = 0; run < 3; ++run)
                found = c.run() && found;
            allocations = counter.count();
        }
        // Without this check, a run that gave up early would pass just by allocating nothing.
        EXPECT_TRUE(found);
        EXPECT_EQ(allocations, 0u);
    }
}

}  // namespace

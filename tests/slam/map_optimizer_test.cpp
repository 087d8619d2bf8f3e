// The map optimiser: the choice of back end, its warning, the outlier tests
// over the costs the adapter reports, a failed solve and marginalisation.

#include "slam/map_optimizer.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "slam/map_optimizer_checks.hpp"
#include "slam/map_slice.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/mock_problem_adapter.hpp"
#include "util/check_ids.hpp"

namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using Handle = slam::ProblemAdapter::ResidualBlockHandle;

// The text of a failed internal check holds only its number, so the tests build the expected
// message from the named constant.
std::string internal(int check) {
    return "Tavirel error: x:" + std::to_string(check);
}

TEST(MapOptimizerTest, ChoiceOfBackEnd) {
    struct Case {
        int backEnd;
        bool useAftOptimizer;
        // Compared only when creation succeeds; the 0 in the failing rows is a filler.
        int kind;
        std::string error;
    };
    // The flag matters for back end 0 alone, where it turns kind 1 into kind 3; back end 1 stays
    // at kind 1 with the flag set. Number 4 fails an internal check, while numbers outside the
    // known range, on either side, get the message about missing support.
    const Case cases[] = {
        {0, false, 1, ""},
        {0, true, 3, ""},
        {1, true, 1, ""},
        {2, false, 3, ""},
        {3, false, 3, ""},
        {4, false, 0, internal(util::kCheckOptimizerVariant)},
        {5, false, 0, "Tavirel error: built without support 5"},
        {-1, false, 0, "Tavirel error: built without support -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backEnd);
        odometry::Parameters parameters;
        parameters.slam.useAftOptimizer = c.useAftOptimizer;
        // Every row runs in both precisions, as the precision may change neither the kind chosen
        // nor the error.
        for (const bool single : {false, true}) {
            parameters.slam.optimizerSinglePrecision = single;
            std::unique_ptr<slam::MapOptimizer> optimizer;
            const std::string error = test_support::messageOf(
                [&] { optimizer = slam::createMapOptimizer(parameters, c.backEnd); });
            if (c.error.empty()) {
                // Has to be an ASSERT: after a failed creation the pointer is null and the next
                // line would follow it.
                ASSERT_EQ(error, "<no error>");
                EXPECT_EQ(optimizer->backEndKind(), c.kind);
            } else {
                EXPECT_EQ(error, c.error);
            }
        }
    }
}

TEST(MapOptimizerTest, WarnsOncePerOptimizerWhenTheVioPriorIsLeftOut) {
    const std::string warning =
        "Tavirel WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, "
        "-useLandmarks\n";
    struct Case {
        bool vio, absolute, landmarks;
        int optimizers;
        std::string expected;
    };
    // Landmarks alone are enough to bring the warning, and the text names both options even then.
    // Two optimisers give the line twice, so it is not held back after the first time in a
    // process.
    const Case cases[] = {
        {true, true, true, 1, warning},  {true, true, true, 2, warning + warning},
        {true, false, true, 1, warning}, {true, false, false, 1, ""},
        {false, true, true, 1, ""},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.slam.useVioAbsolutePrior = c.vio;
        parameters.slam.useAbsolutePosePrior = c.absolute;
        parameters.slam.useLandmarks = c.landmarks;
        ::testing::internal::CaptureStderr();
        // Nothing but creation happens during the capture, so the warning has to come from there
        // and not from a later solve.
        std::vector<std::unique_ptr<slam::MapOptimizer>> optimizers;
        for (int i = 0; i < c.optimizers; ++i)
            optimizers.push_back(slam::createMapOptimizer(parameters, 1));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
    }
}

// A map whose problem holds one plain and one depth reprojection, one
// relative-pose odometry link and one landmark observation with two corners,
// on the call-recording adapter.
class MapOptimizerOnMock : public ::testing::Test {
protected:
    MapOptimizerOnMock() {
        parameters.slam.useLandmarks = true;
        // Switched off because creating an optimiser with this prior and landmarks together prints
        // a warning, which would clutter each test of the fixture.
        parameters.slam.useVioAbsolutePrior = false;
        auto owned = std::make_unique<NiceMock<test_support::MockProblemAdapter>>();
        // The plain pointer is taken before ownership moves into the optimiser. It serves for
        // setting expectations and is valid as long as the optimiser lives.
        mock = owned.get();
        // Gives 101, 102 and so on, well clear of the handles 1 to 5 by which the tests assign
        // costs.
        const auto handle = [this](const auto&) { return ++otherHandles + 100; };
        // Fixed handles are enough here and for the pose-graph constraint, because the map holds
        // just one depth observation and one odometry link.
        ON_CALL(*mock, addReprojectionErrorWithDepth(_)).WillByDefault(Return(2));
        ON_CALL(*mock, addPoseGraphConstraint(_)).WillByDefault(Return(3));
        ON_CALL(*mock, addGravityPrior(_)).WillByDefault(handle);
        // The map point's observation is block 1, the landmark's corners 4 and 5.
        ON_CALL(*mock, addReprojectionError(_)).WillByDefault([this](const auto& block) {
            // The address is compared when the block is added, by which time the constructor has
            // set it. The counter is never set back, so 4 and 5 belong to the first two corner
            // blocks only.
            return block.mapPoint == point ? Handle(1) : Handle(4 + cornerBlocks++);
        });
        optimizer = slam::createMapOptimizer(parameters, {std::move(owned), 1});

        map = slam::createMap();
        const double pinhole[4] = {400, 400, 320, 240};
        for (int c = 0; c < 2; ++c) {
            slam::Camera& camera = map->addCamera(c);
            camera.pose.translation.x() = -0.1 * c;
            camera.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
        }
        // Key frames are made in ascending order, so the previous one exists when it is named.
        for (int id = 1; id <= 2; ++id) {
            map->addKeyFrame(id).pose.translation.x() = id;
            if (id > 1)
                map->setPreviousKeyFrame(id, id - 1);
        }
        slam::LinkStatistics s{};
        // Seen as two 3×3 blocks of nine values each, these are the diagonals: 0, 4, 8 and, nine
        // further on, 9, 13, 17. Both blocks are identity matrices.
        s[0] = s[4] = s[8] = s[9] = s[13] = s[17] = 1;
        map->addOdometryLink(1, 2).setRelativePose(util::SE3(), s);
        map->addMapPoint(1).position = Eigen::Vector3d(1, 0, 5);
        // Taken from the point inside the map, not from a copy, since it has to equal the address
        // the optimiser hands to the adapter.
        point = map->getMapPoint(1).position.data();
        map->addObservation(1, 1).keyPoints.push_back({0, 320, 240});
        slam::MapPointObservation& depth = map->addObservation(2, 1);
        depth.keyPoints.push_back({0, 320, 240});
        depth.depth = 5;
        // This flag, together with the depth, makes the second observation a depth block with
        // handle 2; the first one goes in as a plain block.
        depth.useDepth = true;
        slam::Landmark& landmark = map->addLandmark(9);
        landmark.corners = {Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0.1, 0, 4)};
        slam::LandmarkObservation& seen = map->addLandmarkObservation(2, 9, 0);
        // One pixel for each corner of the landmark, in the same order, which yields the two
        // corner blocks.
        seen.cornerPixels = {Eigen::Vector2f(300, 240), Eigen::Vector2f(310, 240)};
        seen.valid = seen.hasDefinition = true;
    }

    odometry::Parameters parameters;
    NiceMock<test_support::MockProblemAdapter>* mock = nullptr;
    std::unique_ptr<slam::MapOptimizer> optimizer;
    std::unique_ptr<slam::Map> map;
    double* point = nullptr;
    Handle otherHandles = 0;
    Handle cornerBlocks = 0;
};

// 2·c/d against the squared threshold 4: a depth block (d = 3) of cost 6.1
// (4.07) and a plain one (d = 2, 6.1) are outliers, a depth one of 3.9 is
// not; an odometry link of cost 7.5 is consistent (15 ≥ 15), 7.6 is not; a
// landmark with any corner above 4 is an outlier.
TEST_F(MapOptimizerOnMock, OutlierThresholds) {
    ON_CALL(*mock, solve(_, _)).WillByDefault(Return(0));
    // The problem has to be built once before the outlier queries, since the handles they ask
    // costs for are given out while blocks are added.
    ASSERT_EQ(optimizer->optimize(*map, nullptr), 0);
    struct Case {
        double plainCost, depthCost, linkCost, cornerCost;
        bool plainOutlier, depthOutlier, linkConsistent, landmarkOutlier;
    };
    // The rows sit close to the limits, and a value right on a limit passes: a corner of cost 4.0
    // gives 2·4.0/2 = 4 and a depth block of 6.0 gives 2·6.0/3 = 4, neither an outlier. Plain cost
    // 4.01 is just over.
    const Case cases[] = {
        {6.1, 6.1, 7.5, 4.01, true, true, true, true},
        {3.9, 3.9, 7.6, 4.0, false, false, false, false},
        {4.01, 6.0, 0, 0, true, false, true, false},
    };
    for (const Case& c : cases) {
        // The newest matching ON_CALL wins, so the general default has to come first; set last, it
        // would hide the costs of the single blocks. Each round overrides the one before in the
        // same way.
        ON_CALL(*mock, evaluateResidualBlockCost(_)).WillByDefault(Return(0.0));
        ON_CALL(*mock, evaluateResidualBlockCost(1)).WillByDefault(Return(c.plainCost));
        ON_CALL(*mock, evaluateResidualBlockCost(2)).WillByDefault(Return(c.depthCost));
        ON_CALL(*mock, evaluateResidualBlockCost(3)).WillByDefault(Return(c.linkCost));
        // Only the second corner gets a cost and the first stays at 0, so looking at the first
        // corner alone, or at the mean of the two, would miss the outlier.
        ON_CALL(*mock, evaluateResidualBlockCost(5)).WillByDefault(Return(c.cornerCost));
        std::vector<std::string> seen;
        optimizer->findReprojectionOutliers(*map, [&](int k, int m, int camera, bool outlier) {
            seen.push_back(std::to_string(k) + "/" + std::to_string(m) + "/" +
                           std::to_string(camera) + (outlier ? " out" : " in"));
        });
        EXPECT_EQ(seen, (std::vector<std::string>{
                            std::string("1/1/0") + (c.plainOutlier ? " out" : " in"),
                            std::string("2/1/0") + (c.depthOutlier ? " out" : " in")}));
        // The checks inside the callback prove nothing if it is never called, so the calls are
        // counted as well.
        int links = 0;
        optimizer->checkOdometryLinks(*map, [&](int from, int to, bool consistent) {
            EXPECT_EQ(from, 1);
            EXPECT_EQ(to, 2);
            EXPECT_EQ(consistent, c.linkConsistent);
            ++links;
        });
        EXPECT_EQ(links, 1);
        int landmarks = 0;
        optimizer->findLandmarkOutliers(*map, [&](int k, int landmark, int camera, bool outlier) {
            // Packs three ids into one number: key frame 2, landmark 9 and camera 0 give 200 + 90
            // + 0 = 290.
            EXPECT_EQ(k * 100 + landmark * 10 + camera, 290);
            EXPECT_EQ(outlier, c.landmarkOutlier);
            ++landmarks;
        });
        EXPECT_EQ(landmarks, 1);
    }
    // Observations removed since are not reported.
    map->removeObservation(1, 1);
    map->removeLandmarkObservations(2, 9);
    int reports = 0;
    optimizer->findReprojectionOutliers(*map, [&](int, int, int, bool) { ++reports; });
    optimizer->findLandmarkOutliers(*map, [&](int, int, int, bool) { ++reports; });
    // The problem was not rebuilt and still has the blocks, so the queries must look at the map
    // again. What remains is the depth observation of key frame 2.
    EXPECT_EQ(reports, 1);
}

// A failed solve skips the residual evaluation and puts back every value
// the solver wrote.
TEST_F(MapOptimizerOnMock, AFailedSolveLeavesTheMapAsItWas) {
    const Eigen::Vector3d before = map->getKeyFrame(2, false).pose.translation;
    const Eigen::Vector3d pointBefore = map->getMapPoint(1).position;
    // The tolerance admits a 0.01 that has been through a float, which is off by about 2.2e-10.
    EXPECT_CALL(*mock, solve(5, ::testing::DoubleNear(0.01, 1e-9)))
        .WillOnce([this](int, double) {
            map->getKeyFrame(2, false).pose.translation.setConstant(NAN);
            map->getMapPoint(1).position.setConstant(NAN);
            return 2;
        })
        .WillOnce([this](int, double) {
            map->getMapPoint(1).position.x() += 1;
            return 1;
        });
    // The single evaluation counts over both optimize calls, so it has to belong to the second,
    // whose result 1 is taken as a success.
    EXPECT_CALL(*mock, evaluateResiduals()).Times(1);
    EXPECT_EQ(optimizer->optimize(*map, nullptr), 2);
    EXPECT_EQ(map->getKeyFrame(2, false).pose.translation, before);
    EXPECT_EQ(map->getMapPoint(1).position, pointBefore);
    EXPECT_FALSE(map->containsNaN());
    EXPECT_EQ(optimizer->optimize(*map, nullptr), 1);
    // The second solve's change is kept, so the values saved for the failed one are not restored
    // again after a good one.
    EXPECT_EQ(map->getMapPoint(1).position.x(), pointBefore.x() + 1);
}

TEST_F(MapOptimizerOnMock, MarginalizeListsTheKeyFramesAndRefusesOtherVariables) {
    map->addVelocityBias(1);
    slam::KeyFrame& k1 = map->getKeyFrame(1, false);
    // The two expectations split on the second argument: exactly one velocity bias is added with
    // true, while those added with false may come in any number.
    EXPECT_CALL(*mock, addVelocityBiasVariable(_, true));
    EXPECT_CALL(*mock, addVelocityBiasVariable(_, false)).Times(::testing::AnyNumber());
    // Key frame 1 stands for three variables, and the list has to name their addresses in this
    // order: translation, rotation coefficients, velocity bias. ElementsAre refuses extra entries,
    // so nothing of key frame 2 may appear.
    EXPECT_CALL(*mock, marginalize(::testing::ElementsAre(k1.pose.translation.data(),
                                                          k1.pose.rotation.coeffs().data(),
                                                          map->getVelocityBias(1).values.data()),
                                   1e-8f, _))
        .WillOnce(Return(true));
    slam::MarginalizationPrior out;
    EXPECT_TRUE(
        optimizer->marginalize(*map, nullptr, {{slam::VariableId::kKeyFrame, 1}}, 1e-8f, out));
    // Set after the successful call, so it counts the refused one alone: the problem has to be
    // cleared even though the call ends in an exception.
    EXPECT_CALL(*mock, clear()).Times(1);
    EXPECT_EQ(test_support::messageOf([&] {
                  optimizer->marginalize(*map, nullptr, {{slam::VariableId::kMapPoint, 1}}, 0, out);
              }),
              internal(slam::kCheckMarginalizedVariableKind));
}

TEST_F(MapOptimizerOnMock, PassThroughAndLinearize) {
    int marker = 0;
    // The first and third arguments share an address and the second is null, so a dropped or
    // altered pointer is noticed.
    EXPECT_CALL(*mock, auxiliaryHook(&marker, nullptr, &marker));
    optimizer->passThrough(&marker, nullptr, &marker);
    EXPECT_CALL(*mock, finalizeProblem());
    EXPECT_CALL(*mock, linearize(nullptr, _, nullptr, nullptr)).WillOnce(Return(2.5));
    Eigen::VectorXd residuals;
    // The adapter's cost comes back unchanged, and the outputs left null here are passed on as
    // null, so the adapter is not asked for results nobody wants.
    EXPECT_EQ(optimizer->linearize(*map, nullptr, nullptr, &residuals, nullptr, nullptr), 2.5);
    int debug = 0;
    optimizer->forEachDebugObservation(*map, [&](const auto&) { ++debug; });
    // The map has observations and its problem has just been linearised, yet the callback is not
    // called.
    EXPECT_EQ(debug, 0);
}

}  // namespace

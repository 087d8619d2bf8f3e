// Problem building against the call-recording adapter: hand-built maps whose
// every element must reach the adapter as the block it stands for, with its
// weights, constants, anchor, gauge fix and priors.

#include "slam/map_problem.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "slam/map.hpp"
#include "slam/map_optimizer.hpp"
#include "slam/map_optimizer_checks.hpp"
#include "slam/map_slice.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/mock_problem_adapter.hpp"

namespace {

using slam::MapSlice;
using slam::VariableId;
using ::testing::_;
using ::testing::NiceMock;
using Block = slam::ProblemAdapter::ResidualBlock;
using Handle = slam::ProblemAdapter::ResidualBlockHandle;

// Everything a problem building handed to the adapter, in order per kind.
struct Recorded {
    // Entries come in key-frame order in these tests, so index 0 is key frame 1 and index 1 is key
    // frame 2. The variables are held as pointers into the map, which lets a test check identity
    // and not just equal values.
    std::vector<slam::ProblemAdapter::PoseVariables> poses;
    // The bool is the second argument of addVelocityBiasVariable. MarginalizationPrior expects it
    // to be true for the states of marginalised key frames.
    std::vector<std::pair<slam::ProblemAdapter::Variable, bool>> velocityBiases;
    std::vector<slam::ProblemAdapter::Variable> points;
    std::vector<slam::ProblemAdapter::CameraVariables> cameras;
    std::vector<slam::ProblemAdapter::VariableList> priors;
    std::vector<slam::ProblemAdapter::IntrinsicsPrior> intrinsicsPriors;
    std::vector<aft::VelocityBiasPriorBlock> velocityBiasPriors;
    std::vector<Block::VioFactor> vioFactors;
    std::vector<slam::optimization::RecoveredImuBlock> recoveredFactors;
    std::vector<Block::ImuFactor> imuFactors;
    std::vector<Block::GaugeFixConstraint> gaugeFixes;
    std::vector<Block::GravityPrior> gravityPriors;
    std::vector<Block::PosePrior> posePriors;
    std::vector<Block::RobustPoseGraphConstraint> robustLinks;
    std::vector<Block::PoseGraphConstraint> links;
    std::vector<Block::ReprojectionErrorWithDepthAndVariableIntrinsics> depthIntrinsics;
    std::vector<Block::ReprojectionErrorWithVariableCamera> variableCameras;
    std::vector<Block::ReprojectionErrorWithDepth> depthReprojections;
    std::vector<Block::ReprojectionError> reprojections;
    // Counts finalizeProblem() calls since the last clear(), so a value of 1 after a build means
    // that build finalised once.
    int finalized = 0;
    // The one field that survives clear(), which resets the rest of the record.
    int clears = 0;
    // Last handle given out. It is incremented before being returned, so the first block gets 1
    // and 0 is never handed out. All block kinds share this one counter.
    Handle next = 0;
};

// A call-recording adapter: records every call and hands out 1, 2, 3, ...
void record(NiceMock<test_support::MockProblemAdapter>& mock, Recorded& r) {
    // Builds the default action for a block call with one argument: store the value in the given
    // list and return a fresh handle. The inner lambda keeps references to r and to the list, so
    // the Recorded object must outlive the mock's actions and stay at the same address.
    const auto push = [&r](auto& list) {
        return [&r, &list](const auto& value) {
            list.push_back(value);
            return ++r.next;
        };
    };
    ON_CALL(mock, clear()).WillByDefault([&r] {
        const int clears = r.clears + 1;
        // Assigning in place keeps r and its vectors at their addresses, so the references
        // captured by the push actions stay valid. It also sends the handle counter back to 0, so
        // handles start at 1 again after each clear.
        r = Recorded();
        r.clears = clears;
    });
    ON_CALL(mock, addPoseVariable(_)).WillByDefault([&r](const auto& v) { r.poses.push_back(v); });
    ON_CALL(mock, addVelocityBiasVariable(_, _)).WillByDefault([&r](const auto& v, bool grouped) {
        r.velocityBiases.emplace_back(v, grouped);
    });
    ON_CALL(mock, addPointVariable(_)).WillByDefault([&r](const auto& v) {
        r.points.push_back(v);
    });
    ON_CALL(mock, addCameraVariables(_)).WillByDefault([&r](const auto& v) {
        r.cameras.push_back(v);
    });
    // Written out because push handles a single argument. The prior's matrix and vector are
    // dropped and only the variable list is kept, which is what the tests compare for order.
    ON_CALL(mock, addMarginalizationPrior(_, _))
        .WillByDefault([&r](const slam::MarginalizationPrior&, const auto& list) {
            r.priors.push_back(list);
            return ++r.next;
        });
    ON_CALL(mock, addIntrinsicsPrior(_)).WillByDefault(push(r.intrinsicsPriors));
    ON_CALL(mock, addVelocityBiasPrior(_)).WillByDefault(push(r.velocityBiasPriors));
    ON_CALL(mock, addVioFactor(_)).WillByDefault(push(r.vioFactors));
    ON_CALL(mock, addRecoveredImuFactor(_)).WillByDefault(push(r.recoveredFactors));
    ON_CALL(mock, addImuFactor(_)).WillByDefault(push(r.imuFactors));
    ON_CALL(mock, addGaugeFixConstraint(_)).WillByDefault(push(r.gaugeFixes));
    ON_CALL(mock, addGravityPrior(_)).WillByDefault(push(r.gravityPriors));
    ON_CALL(mock, addPosePrior(_)).WillByDefault(push(r.posePriors));
    ON_CALL(mock, addRobustPoseGraphConstraint(_)).WillByDefault(push(r.robustLinks));
    ON_CALL(mock, addPoseGraphConstraint(_)).WillByDefault(push(r.links));
    ON_CALL(mock, addReprojectionErrorWithDepthAndVariableIntrinsics(_))
        .WillByDefault(push(r.depthIntrinsics));
    ON_CALL(mock, addReprojectionErrorWithVariableCamera(_)).WillByDefault(push(r.variableCameras));
    ON_CALL(mock, addReprojectionErrorWithDepth(_)).WillByDefault(push(r.depthReprojections));
    ON_CALL(mock, addReprojectionError(_)).WillByDefault(push(r.reprojections));
    ON_CALL(mock, finalizeProblem()).WillByDefault([&r] { ++r.finalized; });
}

// Address of the key frame's translation. Comparing a block's pointer with it proves that the
// block refers to the map's own storage and not to a copy with the same numbers.
double* position(slam::KeyFrame& k) {
    return k.pose.translation.data();
}
// Address of the quaternion's four coefficients, which Eigen stores as x, y, z, w. It serves the
// same identity check as position().
double* orientation(slam::KeyFrame& k) {
    return k.pose.rotation.coeffs().data();
}

// Full text expected for a failed internal check, with the check's number at the end. The Errors
// test compares it with the whole message, so a change in wording fails there.
std::string internal(int check) {
    return "Tavirel error: x:" + std::to_string(check);
}

// Fills the diagonals of two 3x3 blocks stored one after the other and leaves the rest zero. The
// steps of 4 give indices 0, 4, 8 for rotation and 9, 13, 17 for position. Rotation comes first
// here, while the 6x6 weight matrices put position first.
slam::LinkStatistics statistics(float rotation, float position) {
    slam::LinkStatistics s{};
    for (int i = 0; i < 3; ++i) {
        s[std::size_t(i * 4)] = rotation;
        s[std::size_t(9 + i * 4)] = position;
    }
    return s;
}

// A two-camera rig (camera 1 10 cm to the right) of pinhole models and key
// frames 1..count in a chain at x = k, none with states.
std::unique_ptr<slam::Map> rigMap(int count, int cameras = 2) {
    auto map = slam::createMap();
    // Focal lengths 400 and centre (320, 240). The expected values rest on these numbers: pixel
    // column 330 becomes (330 - 320) / 400 = 0.025 in normalised coordinates.
    const double pinhole[4] = {400, 400, 320, 240};
    for (int c = 0; c < cameras; ++c) {
        slam::Camera& camera = map->addCamera(c);
        camera.pose.translation = Eigen::Vector3d(-0.1 * c, 0, 0);
        camera.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, pinhole, 4);
    }
    for (int id = 1; id <= count; ++id) {
        slam::KeyFrame& k = map->addKeyFrame(id);
        // Neighbouring key frames are 0.1 s apart, which is the deltaTime expected of the IMU
        // factor between key frames 1 and 2.
        k.time = 0.1 * id;
        k.pose.translation = Eigen::Vector3d(id, 0, 0);
        // The odometry pose starts equal to the map pose. GravityPriorBasis later turns only
        // vioPose, to tell which of the two a block was built from.
        k.vioPose = k.pose;
        // Key frame 1 starts the chain and has no predecessor to link to.
        if (id > 1)
            map->setPreviousKeyFrame(id, id - 1);
    }
    return map;
}

// Adds an observation and creates the point at (1, 0, 5) on first use, so several key frames can
// observe the same id. Each key point pairs a camera id with a pixel position. A depth of zero or
// less, -1 in these tests, marks an observation without depth.
slam::MapPointObservation& observe(slam::Map& map, int keyFrameId, int pointId, float depth,
                                   std::vector<slam::KeyPointReference> keyPoints) {
    if (!map.hasMapPoint(pointId))
        map.addMapPoint(pointId).position = Eigen::Vector3d(1, 0, 5);
    slam::MapPointObservation& o = map.addObservation(keyFrameId, pointId);
    o.keyPoints = std::move(keyPoints);
    o.depth = depth;
    // This flag separates the plain reprojection blocks from the depth ones in the tests below.
    o.useDepth = depth > 0;
    return o;
}

// Ties a mock adapter to its record and builds a problem on demand. A test sets the parameters and
// the map first, calls build(), then reads the record and the problem's own lists.
class MapProblemTest : public ::testing::Test {
protected:
    MapProblemTest() { record(mock, recorded); }

    // Makes a fresh problem on each call, using the parameters as they are at that moment, so they
    // have to be changed before build(). Tests that build more than once expect only the last
    // build's blocks, which relies on the problem calling clear() on the adapter. A null slice
    // stands for the whole map, and switchable says whether loop closures may use switch
    // variables.
    void build(slam::Map& map, const MapSlice* slice, bool switchable = true,
               const slam::IdSet* marginalised = nullptr) {
        problem = std::make_unique<slam::MapProblem>(parameters, slam::ResidualWeights(parameters),
                                                     mock, switchable);
        problem->setProblem(map, slice, marginalised);
    }

    odometry::Parameters parameters;
    NiceMock<test_support::MockProblemAdapter> mock;
    Recorded recorded;
    // Declared last so that it is destroyed first, before the adapter and the parameters it was
    // built with.
    std::unique_ptr<slam::MapProblem> problem;
};

// Key frames with velocity/bias states, IMU and relative-pose odometry links,
// a loop-closure link, every pose-sample kind, a depth and a plain
// observation, a free camera and a fixed one, and an anchor with a gauge fix.
TEST_F(MapProblemTest, EachElementBecomesItsBlock) {
    parameters.slam.useAbsolutePosePrior = true;
    parameters.slam.useVioAbsolutePrior = false;
    auto map = rigMap(3);
    // Every key frame gets a state, which makes this an inertial map. That changes the gravity
    // priors: one in total here, against one per key frame in ANullSliceIsTheWholeMapFree.
    for (int id = 1; id <= 3; ++id)
        map->addVelocityBias(id).values[0] = id;
    aft::ImuSample sample;
    sample.acceleration = Eigen::Vector3f(0, 0, 9.8f);
    // The two odometry links differ in kind. The IMU sample must give an IMU factor, and the
    // relative pose a pose-graph constraint.
    map->addOdometryLink(1, 2).setImuSample(sample);
    map->addOdometryLink(2, 3).setRelativePose(util::SE3(), statistics(30, 20));
    slam::LoopClosureLink& loop = map->addLoopClosureLink(3, 1);
    loop.statistics = statistics(10, 10);
    // Its value is not checked here. The test checks that this very field is handed over as the
    // switch variable.
    loop.weight = 0.75;
    slam::AbsolutePoseSample absolute;
    absolute.position = Eigen::Vector3d(1, 0.1, 0);
    // Variances with standard deviations 0.2, 0.3 and 0.4. They differ per axis, so the 1/0.3
    // expected below can only come from the second one.
    absolute.positionCovariance = Eigen::Vector3d(0.04, 0.09, 0.16).asDiagonal();
    absolute.hasOrientation = true;
    absolute.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    // One sample kind per key frame. The absolute sample gives the pose prior, kind 2 the
    // velocity/bias prior of variant 1 and kind 4 that of variant 0.
    map->addKeyFramePoseSample(1) = slam::KeyFramePoseSample::fromAbsolutePoseSample(absolute);
    map->addKeyFramePoseSample(2).initKind2();
    map->addKeyFramePoseSample(3).initKind4();
    // Two key points without depth give two plain blocks, one per camera. The observation from key
    // frame 2 has depth 4 and gives one depth block.
    observe(*map, 1, 1, -1, {{0, 330, 250}, {1, 310, 250}});
    observe(*map, 2, 1, 4.0f, {{0, 320, 240}});

    MapSlice::Builder builder;
    MapSlice slice;
    // Camera 0 is fixed by id and camera 1 is not, so the two can be told apart in the camera
    // checks.
    builder.reset(*map).addCamerasFixingIds({0}).addAllKeyFrames(false).addObservedMapPoints(1);
    builder.build(slice);
    // The anchor is set directly on the slice and not through the builder. With its orientation
    // left free, key frame 1 keeps a constant position and needs a gauge fix on its orientation.
    slice.anchorKeyFrameId = 1;
    slice.fixAnchorOrientation = false;
    build(*map, &slice);

    slam::KeyFrame& k1 = map->getKeyFrame(1, false);
    slam::KeyFrame& k2 = map->getKeyFrame(2, false);
    slam::KeyFrame& k3 = map->getKeyFrame(3, false);
    ASSERT_EQ(recorded.poses.size(), 3u);
    EXPECT_EQ(recorded.poses[0].position, position(k1));
    EXPECT_TRUE(recorded.poses[0].positionConstant);  // the anchor
    EXPECT_FALSE(recorded.poses[0].orientationConstant);
    EXPECT_FALSE(recorded.poses[1].positionConstant || recorded.poses[1].orientationConstant);
    ASSERT_EQ(recorded.velocityBiases.size(), 3u);
    EXPECT_EQ(recorded.velocityBiases[2].first.values, map->getVelocityBias(3).values.data());
    EXPECT_FALSE(recorded.velocityBiases[0].first.constant);
    ASSERT_EQ(recorded.cameras.size(), 2u);
    EXPECT_TRUE(recorded.cameras[0].positionConstant && recorded.cameras[0].orientationConstant);
    EXPECT_TRUE(recorded.cameras[0].noIntrinsics);
    // Camera 1 is free, but camera extrinsics are variables only when asked.
    EXPECT_TRUE(recorded.cameras[1].positionConstant);
    ASSERT_EQ(recorded.points.size(), 1u);

    ASSERT_EQ(recorded.imuFactors.size(), 1u);
    EXPECT_FLOAT_EQ(recorded.imuFactors[0].deltaTime, 0.1f);
    EXPECT_EQ(recorded.imuFactors[0].positionA, position(k1));
    EXPECT_EQ(recorded.imuFactors[0].velocityBiasB, map->getVelocityBias(2).values.data());
    EXPECT_EQ(recorded.imuFactors[0].acceleration, sample.acceleration);

    ASSERT_EQ(recorded.links.size(), 1u);
    Eigen::Matrix<float, 6, 6> u;
    // The link must carry exactly the factor this function gives for the same statistics. The
    // scales 0.25 (position) and 0.1 (rotation) match parameters the test leaves at their
    // defaults.
    ASSERT_TRUE(slam::poseGraphSqrtInformation(statistics(30, 20), 0.25f, 0.1f, u));
    EXPECT_EQ(recorded.links[0].sqrtInformation, u);
    EXPECT_EQ(recorded.links[0].positionA, position(k2));
    EXPECT_EQ(recorded.links[0].orientationB, orientation(k3));
    // The problem lists only the relative-pose link here. The IMU link and the loop closure
    // produce blocks but no entry in this list.
    ASSERT_EQ(problem->odometryLinks().size(), 1u);
    EXPECT_EQ(problem->odometryLinks()[0].fromKeyFrameId, 2);

    ASSERT_EQ(recorded.robustLinks.size(), 1u);
    EXPECT_EQ(recorded.robustLinks[0].switchVariable, &map->getLoopClosureLink(3, 1).weight);
    // The switch prior has variance 0.001, so its weight is 1 / sqrt(0.001), about 31.6.
    EXPECT_FLOAT_EQ(recorded.robustLinks[0].switchPriorWeight, 1 / std::sqrt(0.001f));
    EXPECT_EQ(recorded.robustLinks[0].positionA, position(k3));
    EXPECT_EQ(recorded.robustLinks[0].positionB, position(k1));

    // The first key frame of a VIO map: gravity prior, no per-frame priors.
    const slam::ResidualWeights weights(parameters);
    ASSERT_EQ(recorded.gravityPriors.size(), 1u);
    EXPECT_EQ(recorded.gravityPriors[0].orientation, orientation(k1));
    EXPECT_FLOAT_EQ(recorded.gravityPriors[0].sqrtInformation(1, 1), weights.gravityPriorWeight);
    ASSERT_EQ(recorded.velocityBiasPriors.size(), 2u);
    EXPECT_EQ(recorded.velocityBiasPriors[0].variant, 1);
    EXPECT_EQ(recorded.velocityBiasPriors[0].variable, map->getVelocityBias(2).values.data());
    EXPECT_EQ(recorded.velocityBiasPriors[1].variant, 0);
    ASSERT_EQ(recorded.posePriors.size(), 1u);
    EXPECT_EQ(recorded.posePriors[0].meanPosition, absolute.position);
    // chol(Σ⁻¹): 1/σ on the diagonal of a diagonal covariance.
    EXPECT_NEAR(recorded.posePriors[0].sqrtInformation(1, 1), 1 / 0.3, 1e-5);
    // Orientation variance 1e-4 is a standard deviation of 0.01, hence 100. Rows 3 to 5 hold
    // orientation, after the three position rows.
    EXPECT_NEAR(recorded.posePriors[0].sqrtInformation(4, 4), 100, 1e-3);
    ASSERT_EQ(recorded.gaugeFixes.size(), 1u);
    EXPECT_EQ(recorded.gaugeFixes[0].orientation, orientation(k1));

    // Two plain reprojections of key frame 1 (both cameras), one with depth.
    ASSERT_EQ(recorded.reprojections.size(), 2u);
    EXPECT_NEAR(recorded.reprojections[0].observation.x(), 10.0f / 400, 1e-7);
    // The residual is in normalised coordinates, so the pixel weight 1 / 0.012 is multiplied by
    // the focal length 400. The blocks with variable intrinsics work in pixels and use 1 / 0.012
    // alone.
    EXPECT_EQ(recorded.reprojections[0].sqrtInformation,
              Eigen::Matrix2f(Eigen::Matrix2f::Identity() * (400 / 0.012f)));
    EXPECT_EQ(recorded.reprojections[1].cameraPosition, map->getCamera(1).pose.translation.data());
    ASSERT_EQ(recorded.depthReprojections.size(), 1u);
    EXPECT_FLOAT_EQ(recorded.depthReprojections[0].inverseDepth, 0.25f);
    // The depth weight uses the 0.1 m baseline between the two cameras: 0.1 / 0.012, about 8.3.
    // Without a baseline it drops to zero, as SingleCameraDepthAndUnprojectableObservations shows.
    EXPECT_FLOAT_EQ(recorded.depthReprojections[0].sqrtInformation(2, 2), 0.1f / 0.012f);
    // Plain and depth reprojections share one list of records, with key frame 1's two before the
    // depth one of key frame 2.
    ASSERT_EQ(problem->reprojections().size(), 3u);
    EXPECT_TRUE(problem->reprojections()[2].hasDepth);
    EXPECT_EQ(recorded.finalized, 1);
}

// With a null slice the problem makes its own, holding each camera, key frame and map point as a
// free variable, with nothing fixed and no anchor.
TEST_F(MapProblemTest, ANullSliceIsTheWholeMapFree) {
    auto map = rigMap(3, 1);
    observe(*map, 1, 1, -1, {{0, 320, 240}});
    observe(*map, 3, 1, -1, {{0, 300, 240}});
    build(*map, nullptr);
    // One camera, three key frames and one map point. The two observations are not variables and
    // do not count.
    EXPECT_EQ(problem->slice().variables.size(), 1u + 3u + 1u);
    EXPECT_TRUE(problem->slice().fixed.empty());
    EXPECT_EQ(problem->slice().anchorKeyFrameId, -1);
    for (const auto& pose : recorded.poses)
        EXPECT_FALSE(pose.positionConstant || pose.orientationConstant);
    EXPECT_FALSE(recorded.points.at(0).constant);
    // Without inertial states every key frame gets the gravity prior of weight
    // 1/slam.gravityPriorSigma; no gauge fix without an anchor.
    ASSERT_EQ(recorded.gravityPriors.size(), 3u);
    EXPECT_FLOAT_EQ(recorded.gravityPriors[0].sqrtInformation(0, 0), 100.0f);
    EXPECT_TRUE(recorded.gaugeFixes.empty());
    EXPECT_EQ(recorded.reprojections.size(), 2u);
}

// The anchor of a VIO map, with fixAnchorOrientation true: everything of it
// constant, no gauge fix; false: only the position, and a gauge fix; a marker
// sample frees the orientation again.
TEST_F(MapProblemTest, AnchorAndGaugeFix) {
    struct Case {
        const char* name;
        bool fixAnchorOrientation;
        bool marker;
        bool orientationConstant;
        // Whether the anchor's velocity/bias state is held. In these cases it follows the
        // orientation.
        bool stateConstant;
        std::size_t gaugeFixes;
    };
    const Case cases[] = {
        {"held", true, false, true, true, 0},
        {"gauge fix", false, false, false, false, 1},
        {"held, with a marker", true, true, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto map = rigMap(2, 1);
        map->addVelocityBias(1);
        map->addVelocityBias(2);
        // The marker goes on key frame 2, the anchor itself. It must override
        // fixAnchorOrientation, so the third case ends like the second although the flag is true.
        if (c.marker)
            map->addKeyFramePoseSample(2).initKind3();
        MapSlice slice;
        slice.setFromMap(*map, nullptr);
        slice.anchorKeyFrameId = 2;
        slice.fixAnchorOrientation = c.fixAnchorOrientation;
        build(*map, &slice);
        ASSERT_EQ(recorded.poses.size(), 2u);
        // Index 1 is key frame 2, the anchor. Its position is held in all three cases, whatever
        // happens to its orientation.
        EXPECT_TRUE(recorded.poses[1].positionConstant);
        EXPECT_EQ(recorded.poses[1].orientationConstant, c.orientationConstant);
        EXPECT_EQ(recorded.velocityBiases[1].first.constant, c.stateConstant);
        EXPECT_FALSE(recorded.poses[0].positionConstant);
        ASSERT_EQ(recorded.gaugeFixes.size(), c.gaugeFixes);
        if (c.gaugeFixes != 0) {
            EXPECT_EQ(recorded.gaugeFixes[0].orientation, orientation(map->getKeyFrame(2, false)));
            // The gauge fix pulls towards the odometry orientation, converted to the block's float
            // precision, and not towards the map pose.
            EXPECT_EQ(recorded.gaugeFixes[0].referenceOrientation,
                      map->getKeyFrame(2, false).vioPose.rotation.coeffs().cast<float>());
        }
    }
}

// Depth reprojections of a single camera weigh nothing; an observation the
// model cannot unproject adds neither a block nor a record.
TEST_F(MapProblemTest, SingleCameraDepthAndUnprojectableObservations) {
    auto map = rigMap(1, 1);
    // Zero focal lengths leave no way to turn a pixel into a ray, so the key point in camera 5 has
    // to be dropped while the one in camera 0 is kept.
    const double broken[4] = {0, 0, 320, 240};
    map->addCamera(5).model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, broken, 4);
    observe(*map, 1, 1, 3.0f, {{0, 320, 240}, {5, 300, 200}});
    build(*map, nullptr);
    ASSERT_EQ(recorded.depthReprojections.size(), 1u);
    // Two cameras, but the second lies at the first's position: no baseline.
    EXPECT_EQ(recorded.depthReprojections[0].sqrtInformation.diagonal().z(), 0.0f);
    EXPECT_EQ(problem->reprojections().size(), 1u);

    auto single = rigMap(1, 1);
    observe(*single, 1, 1, 3.0f, {{0, 340, 240}});
    build(*single, nullptr);
    ASSERT_EQ(recorded.depthReprojections.size(), 1u);
    // With a single camera the whole weight matrix is zero, not just the depth entry checked for
    // the two-camera map above. The block is still added and finalised with the rest.
    EXPECT_TRUE(recorded.depthReprojections[0].sqrtInformation.isZero());
    // The ray 20 px right of the centre is turned onto the axis.
    Eigen::Vector3f ray(20.0f / 400, 0, 1);
    EXPECT_TRUE((recorded.depthReprojections[0].rayRotation * ray.normalized())
                    .isApprox(Eigen::Vector3f::UnitZ(), 1e-6f));
}

// The map's prior enters only when every one of its variables is in the
// problem, with the positions, orientations and states in the prior's order.
TEST_F(MapProblemTest, MarginalizationPrior) {
    auto map = rigMap(3, 1);
    map->addVelocityBias(2);
    slam::MarginalizationPrior prior;
    // Size 21 is two poses of 6 plus the 9 values of key frame 2's velocity/bias state. Key frame
    // 3 has no state and adds only its pose.
    prior.matrix = Eigen::MatrixXd::Identity(21, 21);
    prior.vector = Eigen::VectorXd::Zero(21);
    map->setMarginalizationPrior(prior, {{VariableId::kKeyFrame, 2}, {VariableId::kKeyFrame, 3}});
    MapSlice outside;
    MapSlice::Builder builder;
    // Key frame 2 alone is in this slice, so the prior lacks key frame 3 and must be left out as a
    // whole, not cut down to what is present.
    builder.reset(*map).addKeyFrame(2).build(outside);
    build(*map, &outside);
    EXPECT_TRUE(recorded.priors.empty());

    build(*map, nullptr);
    ASSERT_EQ(recorded.priors.size(), 1u);
    slam::KeyFrame& k2 = map->getKeyFrame(2, false);
    slam::KeyFrame& k3 = map->getKeyFrame(3, false);
    // Each key frame contributes position, then orientation, then its state if it has one. The
    // order has to match the rows of the prior's matrix, or its values would apply to the wrong
    // variables.
    EXPECT_EQ(recorded.priors[0],
              (slam::ProblemAdapter::VariableList{position(k2), orientation(k2),
                                                  map->getVelocityBias(2).values.data(),
                                                  position(k3), orientation(k3)}));
    // The velocity/bias states of marginalised key frames join the poses.
    const slam::IdSet marginalised{2};
    build(*map, nullptr, true, &marginalised);
    ASSERT_EQ(recorded.velocityBiases.size(), 1u);
    EXPECT_TRUE(recorded.velocityBiases[0].second);
}

// Checks the factor U of an absolute pose sample through its defining property, UᵀU equal to the
// information matrix, then with the vertical row ignored, without orientation and with a
// covariance that cannot be inverted.
TEST_F(MapProblemTest, AbsolutePosePriorSquareRootInformation) {
    const util::SE3 mean(
        Eigen::Vector3d(1, 2, 3),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 0.5).normalized())));
    slam::AbsolutePoseSample sample;
    Eigen::Matrix3d a;
    // Multiplying by the transpose gives a symmetric positive definite covariance with
    // off-diagonal terms. With a plain multiple of the identity, leaving out the rotation into the
    // mean's frame would not show.
    a << 0.2, 0.01, 0, 0.03, 0.1, 0.02, 0, 0.05, 0.3;
    sample.positionCovariance = a * a.transpose();
    sample.hasOrientation = true;
    sample.orientationCovariance = Eigen::Vector3d(1e-4, 2e-4, 4e-4).asDiagonal();
    Eigen::Matrix<float, 6, 6> u;
    ASSERT_TRUE(slam::absolutePoseSqrtInformation(sample, mean, 1, 1, false, u));
    // UᵀU is the inverse covariance of the position error in the mean's frame.
    const Eigen::Matrix3d r = mean.rotation.toRotationMatrix();
    const Eigen::Matrix3d expected = (r.transpose() * sample.positionCovariance * r).inverse();
    const Eigen::Matrix3d up = u.topLeftCorner<3, 3>().cast<double>();
    EXPECT_TRUE((up.transpose() * up).isApprox(expected, 1e-5));
    // The product alone does not fix U, since a rotation applied from the left leaves UᵀU
    // unchanged. The triangular shape singles out the Cholesky form.
    EXPECT_TRUE(up.isUpperTriangular(1e-6));
    // The last orientation variance is 4e-4, a standard deviation of 0.02, so the entry is 50.
    EXPECT_NEAR(u(5, 5), 1 / 0.02, 1e-3);

    Eigen::Matrix<float, 6, 6> ignoreZ;
    ASSERT_TRUE(slam::absolutePoseSqrtInformation(sample, mean, 1, 1, true, ignoreZ));
    // Counting the zero rows shows that ignoring z removes row 2 and leaves the other five rows in
    // force.
    int zeroRows = 0;
    for (int row = 0; row < 6; ++row)
        zeroRows += ignoreZ.row(row).isZero();
    EXPECT_EQ(zeroRows, 1);
    EXPECT_TRUE(ignoreZ.row(2).isZero());

    sample.hasOrientation = false;
    Eigen::Matrix<float, 6, 6> positionOnly;
    ASSERT_TRUE(slam::absolutePoseSqrtInformation(sample, mean, 1, 1, false, positionOnly));
    EXPECT_TRUE(positionOnly.bottomRows<3>().isZero());
    const Eigen::Matrix3f positionRows = positionOnly.topLeftCorner<3, 3>();
    // Exact equality: dropping the orientation must not alter the position block at all.
    EXPECT_EQ(positionRows, Eigen::Matrix3f(u.topLeftCorner<3, 3>()));
    // A zero covariance has no inverse, so the function has to report failure and not return
    // infinite weights.
    sample.positionCovariance.setZero();
    EXPECT_FALSE(slam::absolutePoseSqrtInformation(sample, mean, 1, 1, false, positionOnly));
}

// The pose-graph weights: the factor of M, an indefinite M regularised, a
// zero one refused (and its link left out with a warning).
TEST_F(MapProblemTest, PoseGraphSquareRootInformation) {
    Eigen::Matrix<float, 6, 6> u;
    ASSERT_TRUE(slam::poseGraphSqrtInformation(statistics(2, 8), 0.5f, 0.25f, u));
    Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Zero();
    // The position block is the position statistics divided by the first scale squared: 8 / 0.5² =
    // 32 on the diagonal.
    m.topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() * 8 / 0.25;
    // The rotation block is sqrt(12) / 0.25², about 55.4. Here sqrt(12) is the Frobenius norm of
    // the rotation statistics diag(2, 2, 2), that is sqrt(3 · 2²).
    m.bottomRightCorner<3, 3>() = Eigen::Matrix3d::Identity() * (std::sqrt(12.0) / 0.0625);
    const Eigen::Matrix<double, 6, 6> ud = u.cast<double>();
    EXPECT_TRUE((ud.transpose() * ud).isApprox(m, 1e-6));
    EXPECT_TRUE(ud.isUpperTriangular());

    slam::LinkStatistics indefinite = statistics(1, 1);
    // Index 9 is the first diagonal entry of the position block. A negative value there rules out
    // a plain Cholesky factor, so the result has to come from the regularised matrix, finite and
    // with a positive diagonal.
    indefinite[9] = -1;
    ASSERT_TRUE(slam::poseGraphSqrtInformation(indefinite, 1, 1, u));
    EXPECT_TRUE(u.allFinite());
    EXPECT_GT(u.diagonal().minCoeff(), 0);

    EXPECT_FALSE(slam::poseGraphSqrtInformation(slam::LinkStatistics{}, 1, 1, u));
    auto map = rigMap(2, 1);
    // The zero statistics from the check above, now on a real link: the build goes on, and the
    // link is missing from both the adapter and the problem's own list.
    map->addOdometryLink(1, 2).setRelativePose(util::SE3(), slam::LinkStatistics{});
    ::testing::internal::CaptureStderr();
    build(*map, nullptr);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(recorded.links.empty());
    EXPECT_TRUE(problem->odometryLinks().empty());
    EXPECT_EQ(warning,
              "Tavirel WARN: Pose-graph link 1-2 skipped: its weights have no square root\n");
}

// The gravity prior's basis: orthonormal, perpendicular to the body-frame up
// direction of the odometry pose.
TEST_F(MapProblemTest, GravityPriorBasis) {
    auto map = rigMap(1, 1);
    slam::KeyFrame& k = map->getKeyFrame(1, false);
    // Only the odometry pose is tilted, about an axis with no zero component. A basis taken from
    // the map pose would not be perpendicular to this up direction.
    k.vioPose.rotation =
        Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 0.3).normalized()));
    build(*map, nullptr);
    ASSERT_EQ(recorded.gravityPriors.size(), 1u);
    const Eigen::Matrix<float, 3, 2> b = recorded.gravityPriors[0].tangentBasis;
    // The conjugate is the inverse of a unit quaternion, so this takes the world's z axis into the
    // body frame.
    const Eigen::Vector3f up =
        (k.vioPose.rotation.conjugate() * Eigen::Vector3d::UnitZ()).cast<float>();
    EXPECT_NEAR(b.col(0).dot(up), 0, 1e-6);
    EXPECT_NEAR(b.col(1).dot(up), 0, 1e-6);
    EXPECT_TRUE((b.transpose() * b).isApprox(Eigen::Matrix2f::Identity(), 1e-6f));
    // The reference direction stays the world's z axis. The tilt shows up in the tangent basis
    // alone.
    EXPECT_EQ(recorded.gravityPriors[0].direction, Eigen::Vector3f::UnitZ());
}

// On the system solver (no switch variables) a loop-closure link is a plain
// constraint weighted by its switch value.
TEST_F(MapProblemTest, LoopClosureWithoutSwitchVariables) {
    auto map = rigMap(2, 1);
    slam::LoopClosureLink& loop = map->addLoopClosureLink(2, 1);
    loop.statistics = statistics(10, 10);
    loop.weight = 0.5;
    build(*map, nullptr, false);
    EXPECT_TRUE(recorded.robustLinks.empty());
    ASSERT_EQ(recorded.links.size(), 1u);
    Eigen::Matrix<float, 6, 6> u;
    ASSERT_TRUE(slam::poseGraphSqrtInformation(statistics(10, 10), 0.25f, 0.1f, u));
    // The switch value scales the square root U, so the information UᵀU falls by its square: 0.5
    // leaves a quarter of the weight.
    EXPECT_TRUE(recorded.links[0].sqrtInformation.isApprox(0.5f * u));
    // The loop closure uses the same block type as an odometry link here but must not be listed as
    // one.
    EXPECT_TRUE(problem->odometryLinks().empty());
}

// A prior naming a key frame outside the slice is skipped; the errors of
// problem building keep their texts.
TEST_F(MapProblemTest, Errors) {
    struct Case {
        const char* name;
        // Changes the map and the parameters before the build, so each case adds one cause of
        // failure to an otherwise valid two-key-frame map.
        std::function<void(slam::Map&, odometry::Parameters&)> setUp;
        std::string error;
    };
    const Case cases[] = {
        {"a pose sample of kind 5",
         [](slam::Map& map, odometry::Parameters&) { map.addKeyFramePoseSample(2).kind = 5; },
         "Tavirel error: unsupported 5"},
        {"an odometry link of no kind",
         [](slam::Map& map, odometry::Parameters&) { map.addOdometryLink(1, 2); },
         internal(slam::kCheckOdometryLinkKind)},
        {"a prior over a map point of the problem",
         [](slam::Map& map, odometry::Parameters&) {
             // The point has to be in the problem. A prior with a missing variable is skipped, and
             // the check on the variable's kind would then not be reached.
             map.addMapPoint(7);
             slam::MarginalizationPrior prior;
             map.setMarginalizationPrior(prior, {{VariableId::kMapPoint, 7}});
         },
         internal(slam::kCheckPriorVariableKind)},
        {"intrinsics optimised without a projection",
         [](slam::Map& map, odometry::Parameters& p) {
             // Only this flag is set. VariableIntrinsics also turns on useSecondViewObservations
             // and builds without an error.
             p.slam.optimizeCameraIntrinsics = true;
             observe(map, 1, 1, -1, {{0, 320, 240}});
         },
         "invalid unordered_map<K, T> key"},
        {"a VIO marker on a key frame without state",
         [](slam::Map& map, odometry::Parameters&) { map.addKeyFramePoseSample(1).initKind4(); },
         "invalid map<K, T> key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's parameters are shared by all cases, so they go back to defaults here.
        // Otherwise optimizeCameraIntrinsics would stay on for the case that follows it.
        parameters = odometry::Parameters();
        auto map = rigMap(2, 1);
        c.setUp(*map, parameters);
        EXPECT_EQ(test_support::messageOf([&] { build(*map, nullptr); }), c.error);
    }
}

// Calibrated cameras: the intrinsics are variables only with a second view;
// the prior's unit count follows slam.intrinsicsPriorVariant.
TEST_F(MapProblemTest, VariableIntrinsics) {
    parameters.slam.optimizeCameraIntrinsics = true;
    parameters.slam.useSecondViewObservations = true;
    struct Case {
        int variant;
        int unitCount;
    };
    // Variants 0 and 1 both give a unit count of 2, and variant 2 gives 1. The remaining
    // expectations are the same for all three.
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{2, 1}}) {
        parameters.slam.intrinsicsPriorVariant = c.variant;
        auto map = rigMap(1, 1);
        observe(*map, 1, 1, -1, {{0, 330, 240}});
        // The second point has depth, so each round covers both kinds of block with variable
        // intrinsics.
        observe(*map, 1, 2, 2.0f, {{0, 330, 240}});
        build(*map, nullptr);
        ASSERT_EQ(recorded.intrinsicsPriors.size(), 1u);
        EXPECT_EQ(recorded.intrinsicsPriors[0].unitCount, c.unitCount);
        EXPECT_EQ(recorded.intrinsicsPriors[0].count, 4);
        EXPECT_FLOAT_EQ(recorded.intrinsicsPriors[0].weight, 1000);
        ASSERT_EQ(recorded.cameras.size(), 1u);
        EXPECT_FALSE(recorded.cameras[0].noIntrinsics);
        // The variable is the camera model's own parameter array, so values written by a solver
        // through this pointer land in the model.
        EXPECT_EQ(recorded.cameras[0].intrinsics, map->getCamera(0).model->parameters());
        ASSERT_EQ(recorded.variableCameras.size(), 1u);
        // Raw pixels, not normalised coordinates: with free intrinsics the projection has to be
        // evaluated inside the block.
        EXPECT_EQ(recorded.variableCameras[0].observation, Eigen::Vector2f(330, 240));
        EXPECT_EQ(recorded.variableCameras[0].sqrtInformation,
                  Eigen::Matrix2f(Eigen::Matrix2f::Identity() / 0.012f));
        ASSERT_TRUE(recorded.variableCameras[0].projection != nullptr);
        double projected[2];
        // The normalised point for pixel 330. Projecting it back gives 0.025 · 400 + 320 = 330,
        // which shows that the block carries a working projection.
        const double n[2] = {0.025, 0};
        ASSERT_TRUE((*recorded.variableCameras[0].projection)(
            n, map->getCamera(0).model->parameters(), projected, nullptr, nullptr));
        EXPECT_DOUBLE_EQ(projected[0], 330);
        ASSERT_EQ(recorded.depthIntrinsics.size(), 1u);
        EXPECT_EQ(recorded.depthIntrinsics[0].intrinsicsCount, 4);
        // The ray through pixel 330 has length sqrt(1 + 0.025²), and the inverse depth is that
        // length over the depth 2, about 0.50016. For a key point at the image centre the length
        // is 1, which leaves the plain 1 / depth.
        EXPECT_FLOAT_EQ(recorded.depthIntrinsics[0].inverseDepth,
                        float(std::sqrt(1 + 0.025 * 0.025) / 2));
    }
}

// A motion record (non-zero row time) turns depth observations into the
// variable-intrinsics kind without intrinsics, in normalised coordinates, and
// gives every observation its row term.
TEST_F(MapProblemTest, MotionRecords) {
    auto map = rigMap(1, 1);
    slam::KeyFrameMotion& motion = map->addKeyFrameMotion(1);
    // Row 240 has time offset zero. The two observations lie ten rows on either side of it, so the
    // sign of the offset is tested as well.
    motion.referenceRow = 240;
    motion.rowTime = 1e-4f;
    observe(*map, 1, 1, -1, {{0, 320, 250}});
    observe(*map, 1, 2, 2.0f, {{0, 320, 230}});
    build(*map, nullptr);
    ASSERT_EQ(recorded.reprojections.size(), 1u);
    EXPECT_EQ(recorded.reprojections[0].motion, &map->getKeyFrameMotion(1));
    // The offset is (referenceRow - row) · rowTime: (240 - 250) · 1e-4 = -0.001 s here, and +0.001
    // s for row 230 below.
    EXPECT_FLOAT_EQ(recorded.reprojections[0].timeOffset, -10 * 1e-4f);
    ASSERT_EQ(recorded.depthIntrinsics.size(), 1u);
    // Zero intrinsics and a null projection go together: the block then reads its observation as
    // normalised, (230 - 240) / 400 = -0.025 in y.
    EXPECT_EQ(recorded.depthIntrinsics[0].intrinsicsCount, 0);
    EXPECT_EQ(recorded.depthIntrinsics[0].projection, nullptr);
    EXPECT_NEAR(recorded.depthIntrinsics[0].observation.y(), -10.0f / 400, 1e-7);
    EXPECT_FLOAT_EQ(recorded.depthIntrinsics[0].timeOffset, 10 * 1e-4f);
    // Normalised coordinates again call for the pixel weight times the focal length, as in the
    // plain reprojections.
    EXPECT_FLOAT_EQ(recorded.depthIntrinsics[0].sqrtInformation(0, 0), 400 / 0.012f);
}

}  // namespace

// The output of the newest key frame of a VIO map: labels, pose convention,
// velocity and corrected IMU readings, the trail and the map points, the
// pooled vectors; and the whole-map transforms.

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include "aft/output_converter.hpp"
#include "parameters/parameters.hpp"
#include "tests/aft_maintenance/imu_chain_scene.hpp"
#include "tests/support/allocation_counter.hpp"

namespace {

// Knows the track of every map point with an even id.
class EvenTracks : public aft::KeyFrameCreator {
public:
    bool addVioSample(slam::Map&, const aft::VioSample&) override { return false; }
    bool completeKeyFrame(slam::Map&, const slam::SlamAft::FrameInput&) override { return false; }
    bool createSlamMapPoints(slam::Map&, const tracker::FrameSet&) override { return false; }
    // Splits the map points by parity so that one map tries both outcomes: id 4 has track 1004, id
    // 7 gives -1 for no track.
    int trackIdOfMapPoint(int id) const override { return id % 2 == 0 ? 1000 + id : -1; }
    bool isNewMapPoint(int) const override { return false; }
};

// Holds five chained key frames, with id 5 as the newest, and round numbers in its state and IMU
// sample so that expected outputs can be worked out by hand. Members are destroyed in reverse
// order, so the parameters and tracks handed to the converter outlive it.
class OutputConverterTest : public ::testing::Test {
protected:
    OutputConverterTest() : scene(5, 15) {
        converter = aft::createOutputConverter(parameters, tracks);
        sample.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
        sample.acceleration = Eigen::Vector3f(1, 2, 9.8f);
        // A reference into the map, so the converter sees these values: velocity, gyroscope bias
        // and accelerometer bias, three each, as TrackingOutput reads them back.
        slam::VelocityBias& state = scene.map->getVelocityBias(5);
        state.values << 1, 2, 3, 0.01, 0.02, 0.03, 0.1, 0.2, 0.3;
    }

    const slam::KeyFrame& newest() const { return scene.map->getKeyFrame(5, false); }

    odometry::Parameters parameters;
    imu_chain::Scene scene;
    EvenTracks tracks;
    std::unique_ptr<aft::OutputConverter> converter;
    aft::VioSample sample;
};

// A failure wins over the initialised flag and gives label 3 either way. Only an initialised step
// without failure fills the velocity, trail and map points; the other cases must leave them empty
// although the map holds the data.
TEST_F(OutputConverterTest, Labels) {
    struct Case {
        const char* what;
        bool initialized;
        bool failed;
        int label;
        bool full;
    };
    for (const Case& c :
         {Case{"initialising", false, false, 0, false}, Case{"tracking", true, false, 2, true},
          Case{"failed step", true, true, 3, false},
          Case{"failed before initialising", false, true, 3, false}}) {
        SCOPED_TRACE(c.what);
        odometry::Output output;
        converter->clearOutput(output);
        converter->convert(*scene.map, newest(), sample, c.initialized, c.failed, output);
        EXPECT_EQ(output.statusLabel, c.label);
        // Time and pose always; the orientation is the conjugate, w first.
        EXPECT_EQ(output.time, newest().time);
        // Compared without a tolerance, here and for the orientation: the pose is passed on as
        // stored, and a conjugate only flips signs, so nothing may round.
        EXPECT_EQ(output.getPosition(), newest().pose.translation);
        const Eigen::Quaterniond q = newest().pose.rotation;
        EXPECT_EQ(output.getOrientation(), Eigen::Vector4d(q.w(), -q.x(), -q.y(), -q.z()));
        EXPECT_EQ(output.getPoseTrailSize(), c.full ? 4 : 0);
        EXPECT_EQ(output.mapPoints != nullptr, c.full);
        EXPECT_EQ(output.getVelocity(),
                  c.full ? Eigen::Vector3d(1, 2, 3) : Eigen::Vector3d::Zero());
    }
}

TEST_F(OutputConverterTest, TrackingOutput) {
    odometry::Output output;
    converter->convert(*scene.map, newest(), sample, true, false, output);
    EXPECT_EQ(output.getGyroscopeBias(), Eigen::Vector3d(0.01, 0.02, 0.03));
    EXPECT_EQ(output.getAccelerometerBias(), Eigen::Vector3d(0.1, 0.2, 0.3));
    EXPECT_EQ(output.getAccelerometerTransform(), Eigen::Vector3d::Ones());
    // The bias is subtracted per component, (1, 2, 9.8) - (0.1, 0.2, 0.3), and the result is not
    // rotated, unlike the angular velocity below.
    EXPECT_TRUE(output.acceleration.isApprox(Eigen::Vector3f(0.9f, 1.8f, 9.5f)));
    // Bias first, 0.1 - 0.01 = 0.09 and so on, then the key frame's rotation. The reference is
    // computed in double and the output is float, hence the tolerance.
    const Eigen::Vector3d expected = newest().pose.rotation * Eigen::Vector3d(0.09, 0.18, 0.27);
    EXPECT_TRUE(output.angularVelocity.isApprox(expected.cast<float>(), 1e-5f));

    // The trail: the other key frames, newest first.
    ASSERT_EQ(output.getPoseTrailSize(), 4);
    for (int i = 0; i < 4; ++i) {
        // Entry 0 is key frame 4 and entry 3 is key frame 1; key frame 5 is the output's own pose
        // and stays out of the trail.
        const slam::KeyFrame& k = scene.map->getKeyFrame(4 - i, false);
        EXPECT_EQ(output.getPoseTrailTime(i), k.time);
        EXPECT_EQ(output.getPoseTrailFrameNumber(i), k.frameNumber);
        EXPECT_EQ(output.getPoseTrailPosition(i), k.pose.translation);
    }

    // Map points: of the newest key frame, with the track id where there is
    // one (status 1), else the negated map-point id (status 3).
    ASSERT_NE(output.mapPoints, nullptr);
    ASSERT_EQ(output.mapPoints->size(), scene.map->observedMapPointIds(5).size());
    ASSERT_FALSE(output.mapPoints->empty());
    // Counted because the loop would also pass if the ids all had the same parity and one branch
    // never ran.
    int withTrack = 0, without = 0;
    for (const odometry::Output::MapPoint& p : *output.mapPoints) {
        EXPECT_TRUE(scene.map->hasObservation(5, p.mapPointId));
        EXPECT_EQ(p.position, scene.map->getMapPoint(p.mapPointId).position);
        if (p.mapPointId % 2 == 0) {
            EXPECT_EQ(p.trackId, 1000 + p.mapPointId);
            EXPECT_EQ(p.status, 1);
            ++withTrack;
        } else {
            // Map point 7, for example, has no track and is reported as -7, which cannot collide
            // with the positive track ids.
            EXPECT_EQ(p.trackId, -p.mapPointId);
            EXPECT_EQ(p.status, 3);
            ++without;
        }
    }
    EXPECT_GT(withTrack, 0);
    EXPECT_GT(without, 0);

    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    converter->keyFramePose(newest(), position, orientation);
    EXPECT_EQ(position, output.getPosition());
    EXPECT_EQ(orientation, output.getOrientation());
}

// The order matters: held copies first force several vectors into use, releasing them makes those
// available again, and only then is a steady run measured. The last part holds every output to
// show that reuse stops while someone still needs the data.
TEST_F(OutputConverterTest, PooledVectorsAreReusedOnceTheHostLetsGo) {
    if (!TAVIREL_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "the sanitizer owns the allocator";
    odometry::Output output;
    // Warm-up: the host holds a few outputs.
    std::vector<odometry::Output> held(3);
    for (odometry::Output& h : held) {
        converter->clearOutput(output);
        converter->convert(*scene.map, newest(), sample, true, false, output);
        h = output;
    }
    held.clear();
    // Until every pooled vector has been filled once.
    for (int frame = 0; frame < 10; ++frame)
        converter->convert(*scene.map, newest(), sample, true, false, output);
    // Declared outside the block so that the count is read before the counter's scope ends and
    // checked after it, which keeps the expectation itself out of the measurement.
    std::size_t allocations = 0;
    {
        const test_support::AllocationCounter counter;
        for (int frame = 0; frame < 50; ++frame) {
            converter->clearOutput(output);
            converter->convert(*scene.map, newest(), sample, true, false, output);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    // While the host still holds every output, the pools grow.
    std::vector<odometry::Output> keep;
    for (int frame = 0; frame < 20; ++frame) {
        converter->convert(*scene.map, newest(), sample, true, false, output);
        keep.push_back(output);
    }
    // Neighbours sharing one trail vector would mean that a conversion had overwritten an output
    // the host still holds.
    for (std::size_t i = 1; i < keep.size(); ++i)
        EXPECT_NE(keep[i].poseTrail, keep[i - 1].poseTrail);
}

TEST(MapTransforms, TransformMapMovesMapPosesVelocitiesAndPoints) {
    imu_chain::Scene scene(3, 10);
    slam::Map& map = *scene.map;
    const util::SE3 t(
        Eigen::Vector3d(1, -2, 0.5),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized())));
    // These four are copies, not references, because transformMap changes the map in place and the
    // old values are needed afterwards.
    const util::SE3 vioPose = map.getKeyFrame(2, false).vioPose;
    const util::SE3 pose = map.getKeyFrame(2, false).pose;
    const Eigen::Vector3d velocity = map.getVelocityBias(2).values.head<3>();
    const Eigen::Vector3d point = map.getMapPoint(1).position;
    aft::transformMap(map, t);
    const slam::KeyFrame& k = map.getKeyFrame(2, false);
    // Only the map pose moves. The VIO pose keeps its own frame, and the gravity alignment depends
    // on the difference between the two.
    EXPECT_EQ(k.vioPose.translation, vioPose.translation);
    EXPECT_TRUE(k.pose.translation.isApprox(util::SE3::compose(t, pose).translation));
    EXPECT_LT(k.pose.rotation.angularDistance(t.rotation * pose.rotation), 1e-12);
    // A velocity is only rotated, never shifted, while the map point below takes the rotation and
    // the translation.
    EXPECT_TRUE(map.getVelocityBias(2).values.head<3>().isApprox(t.rotation * velocity));
    EXPECT_TRUE(map.getMapPoint(1).position.isApprox(util::SE3::transformPoint(t, point)));
}

TEST(MapTransforms, GravityAlignmentAppliesTiltsAndNeverAYaw) {
    struct Case {
        const char* what;
        Eigen::Quaterniond rotation;  // applied to the map poses
        double minimumDegrees;
        bool applied;
    };
    const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
    // The tilt of 0.05 rad is about 2.9 degrees, so the same rotation is applied with a minimum of
    // 0 and refused with a minimum of 5.
    const Case cases[] = {
        {"a pure yaw", Eigen::Quaterniond(Eigen::AngleAxisd(0.5, z)), 0.0, false},
        {"a tilt", Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())), 0.0,
         true},
        {"a tilt below the minimum",
         Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())), 5.0, false},
        {"no tilt at all", Eigen::Quaterniond::Identity(), 0.0, false},
    };
    for (const bool newest : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (newest ? ", newest key frame" : ", all key frames"));
            imu_chain::Scene scene(3);
            slam::Map& map = *scene.map;
            // Turns the map poses but not the VIO poses, so the two now differ by exactly
            // c.rotation. The check for unchanged poses relies on the scene starting with both
            // rotations equal.
            aft::transformMap(map, util::SE3(Eigen::Vector3d::Zero(), c.rotation));
            EXPECT_EQ(aft::alignMapGravity(map, newest, c.minimumDegrees), c.applied);
            for (const auto& entry : map.keyFrames()) {
                const slam::KeyFrame& k = entry.second;
                // Takes the VIO vertical into the key frame and back out through the map pose.
                // After a yaw it is still z; after the 0.05 rad tilt it leans by that angle until
                // the alignment removes it.
                const Eigen::Vector3d up = k.pose.rotation * (k.vioPose.rotation.conjugate() * z);
                // Rounding can lift the dot product just above 1, where acos returns NaN and the
                // comparison would fail, hence the min.
                if (c.applied)
                    EXPECT_LT(std::acos(std::min(1.0, up.dot(z))), 1e-6) << "tilt taken out";
                else
                    EXPECT_LT(k.pose.rotation.angularDistance(c.rotation * k.vioPose.rotation),
                              1e-9)
                        << "unchanged";
            }
        }
    }
    // A map without key frames has nothing to compare, so the call reports that no alignment was
    // applied.
    std::unique_ptr<slam::Map> empty = slam::createMap();
    EXPECT_FALSE(aft::alignMapGravity(*empty, true, 0));
}

}  // namespace

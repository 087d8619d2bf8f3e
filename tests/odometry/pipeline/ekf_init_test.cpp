/*
 * Runs the EKF initializer frame by frame on a simulated rig at rest, so the true pose stays the
 * start pose and the filter moves only through a pose update or a deliberate push. Scene holds the
 * filter, the camera trail and the synthetic tracks; its step predicts, writes the observations
 * into the newest trail frame, runs the initializer and only then appends the frame. The first
 * step with enough stereo tracks builds the map, and later ones apply pose updates until the
 * initializer reports that it is done. The tests compare state, covariance and update count around
 * those steps.
 */
#include "odometry/pipeline/ekf_init.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <random>
#include "odometry/camera_trail.hpp"
#include "odometry/filter/ekf.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim_tracks/simulated_frame_sets.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/pose_math.hpp"

namespace {

// A static rig looking at points 3 to 8 m in front of its first camera. Each
// frame fills the newest trail frame with the tracks (pixel and stereo
// point in camera 0) and appends it as the session does.
class Scene {
public:
    // `stereo` picks only the rig; tracker.useStereo stays as the caller set it, because
    // EkfInit::create throws without it.
    Scene(odometry::Parameters& parameters, bool stereo, int tracks)
        : p(parameters),
          sets(stereo ? sim::stereoRig(model()) : sim::monoRig(model())),
          trail(p),
          ekf(odometry::EKF::create(p)) {
        p.odometry.initialPositionStd = 0.1;
        // The filter from the initialiser list was created before the 0.1 was set, so a second one
        // is needed for that value to count.
        ekf = odometry::EKF::create(p);
        ekf->initializeAtRest(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), true);
        propagate(0.0);
        frameSet = sets.make(0, 0.0);
        frameSet->getTrackerFrames(frames);
        // The fixed seed repeats the same points on each run. With u from -0.5 to 0.5, z runs from
        // 3 to 8, while x/z and y/z stay within 0.4 and 0.3, the 4:3 shape of the 320 by 240
        // image.
        std::mt19937 random(5);
        std::uniform_real_distribution<double> u(-0.5, 0.5);
        for (int i = 0; i < tracks; ++i) {
            const double z = 3.0 + 5.0 * (u(random) + 0.5);
            points.push_back(Eigen::Vector3d(u(random) * z * 0.8, u(random) * z * 0.6, z));
            tracker::Feature f;
            // Track i belongs to points[i]; step relies on this pairing when it files observations
            // by id.
            f.id = i + 1;
            output.tracks.push_back(f);
        }
    }

    // The accelerometer reads gravity: the filter stays where it is.
    // `push` is added to it.
    void propagate(double t, const Eigen::Vector3d& push = Eigen::Vector3d::Zero()) {
        ekf->predict(t, Eigen::Vector3d::Zero(),
                     Eigen::Vector3d(0, 0, p.odometry.gravityMagnitude) + push);
    }

    // One frame; `cameraOfTracks` is the camera the observations name.
    bool step(odometry::EkfInit& init, int cameraOfTracks = 0,
              const Eigen::Vector3d& push = Eigen::Vector3d::Zero()) {
        // The constructor has already predicted to time 0, so frame 0 goes to 0.05 s and frame 1
        // to 0.1 s.
        propagate(0.05 * (number + 1), push);
        odometry::CameraTrail::TrailFrame* front = trail.getFrame(0);
        front->frameNumber = number;
        frameSet->tag = number;
        front->observations.clear();
        const tracker::Camera& camera = *frames[0]->camera;
        for (std::size_t i = 0; i < points.size(); ++i) {
            odometry::TrackObservation o;
            // Only the name changes with `cameraOfTracks`: the pixel below is projected with
            // camera 0 whatever is passed.
            o.cameraIndex = {cameraOfTracks, 1};
            Eigen::Vector2d pixel;
            EXPECT_TRUE(camera.rayToPixel(points[i], pixel));
            o.cameras[0].pixel = pixel;
            o.point = util::toInverseDepth(points[i]);
            o.pointValid = true;
            front->observations[output.tracks[i].id] = o;
        }
        const bool applied = init.process(*ekf, trail, camera, output, frames, *frameSet);
        // Comes after process, which needs the observations still in frame 0. The result of
        // addFrame tells the filter which pose to drop, so these two calls must keep their order.
        const int dropped = trail.addFrame(number, 0.05 * number, 0.05 * number);
        ekf->augmentPoseTrail(dropped - 1);
        ++number;
        return applied;
    }

    // Held by reference and written to by the constructor, so the caller's object must outlive the
    // Scene. It is declared first because trail and ekf are initialised from it.
    odometry::Parameters& p;
    sim_tracks::SimulatedFrameSets sets;
    odometry::CameraTrail trail;
    std::unique_ptr<odometry::EKF> ekf;
    std::shared_ptr<tracker::FrameSet> frameSet;
    tracker::FrameSet::FrameList frames;
    std::vector<Eigen::Vector3d> points;
    odometry::TrackerControl::Output output;
    int number = 0;

private:
    static sim::CameraModel model() {
        return sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240);
    }
};

odometry::Parameters stereoParameters(int trailLength) {
    odometry::Parameters p;
    p.tracker.useStereo = true;
    p.odometry.useEkfInitializer = true;
    p.odometry.cameraTrailLength = trailLength;
    return p;
}

TEST(EkfInit, CreationFollowsTheSwitches) {
    odometry::Parameters p = stereoParameters(20);
    EXPECT_NE(odometry::EkfInit::create(p), nullptr);
    p.odometry.useEkfInitializer = false;
    EXPECT_EQ(odometry::EkfInit::create(p), nullptr);
    p.odometry.useEkfInitializer = true;
    p.tracker.useStereo = false;
    try {
        odometry::EkfInit::create(p);
        ADD_FAILURE() << "created without stereo";
    } catch (const std::runtime_error& e) {
        // The full text is compared, so rewording the message means changing it here too.
        EXPECT_STREQ(e.what(), "Tavirel error: EkfInit requires -useStereo.");
    }
}

struct HandOverCase {
    const char* name;
    bool stereo;
    int tracks;
    int trailLength;
    bool anchors;
    int updatesToDone;  // 0: done at once; −1: never within the run
};

// The cases pin both limits: 20 stereo tracks anchor and 19 do not, and the hand-over comes after
// half the trail length in updates, 20 giving 10 and 8 giving 4.
TEST(EkfInit, AnchorsAppliesPoseUpdatesAndHandsOver) {
    const std::vector<HandOverCase> cases = {
        {"no stereo pair: done at once", false, 40, 20, false, 0},
        {"19 stereo tracks: no anchor", true, 19, 20, false, -1},
        {"20 stereo tracks, trail 20: ten updates", true, 20, 20, true, 10},
        {"trail 8: four updates", true, 60, 8, true, 4},
    };
    for (const HandOverCase& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p = stereoParameters(c.trailLength);
        Scene scene(p, c.stereo, c.tracks);
        auto init = odometry::EkfInit::create(p);
        const Eigen::VectorXd start = scene.ekf->getState();
        if (c.updatesToDone == 0) {
            EXPECT_TRUE(scene.step(*init));
            EXPECT_TRUE(init->isDone());
            // Exact equality works because the rest readings cancel gravity, so the prediction
            // inside step leaves the state untouched.
            EXPECT_EQ(scene.ekf->getState(), start);
            continue;
        }
        EXPECT_FALSE(scene.step(*init));  // builds the map
        EXPECT_EQ(init->isAnchored(), c.anchors);
        EXPECT_EQ(scene.ekf->getState(), start);
        int applied = 0;
        // Twelve steps leave room for the ten updates of the longest case. step returns a bool, so
        // each applied update adds one.
        for (int i = 0; i < 12 && !init->isDone(); ++i)
            applied += scene.step(*init);
        if (c.updatesToDone < 0) {
            EXPECT_FALSE(init->isDone());
            EXPECT_EQ(applied, 0);
            EXPECT_EQ(scene.ekf->getState(), start);
        } else {
            EXPECT_TRUE(init->isDone());
            EXPECT_EQ(applied, c.updatesToDone);
            EXPECT_EQ(init->updateCount(), c.updatesToDone);
        }
    }
}

// The rig stands still: a filter that strayed is pulled back onto the pose
// the map gives.
TEST(EkfInit, PoseUpdatesPullTheFilterBack) {
    odometry::Parameters p = stereoParameters(20);
    Scene scene(p, true, 60);
    auto init = odometry::EkfInit::create(p);
    scene.step(*init);
    ASSERT_TRUE(init->isAnchored());
    // A false 20 m/s² over one step would carry the filter 2.5 cm away.
    ASSERT_TRUE(scene.step(*init, 0, Eigen::Vector3d(20, 0, 0)));
    // The limit is a fifth of the 2.5 cm, so the update has to remove most of the false motion.
    EXPECT_LT(scene.ekf->getPosition().norm(), 0.005);
}

// Tracks whose newest observation is another camera's give no
// correspondences: the anchor is dropped and built again.
TEST(EkfInit, ObservationsOfAnotherCameraAreNotUsed) {
    odometry::Parameters p = stereoParameters(20);
    Scene scene(p, true, 40);
    auto init = odometry::EkfInit::create(p);
    scene.step(*init);
    ASSERT_TRUE(scene.step(*init));
    ASSERT_EQ(init->updateCount(), 1);
    const Eigen::Matrix3d before = scene.ekf->getPositionCovariance();
    // Naming camera 1 leaves no usable track, which resets the update count as well as the anchor.
    EXPECT_FALSE(scene.step(*init, 1));
    EXPECT_FALSE(init->isAnchored());
    EXPECT_EQ(init->updateCount(), 0);
    // No measurement: the position only grew more uncertain.
    EXPECT_GE(scene.ekf->getPositionCovariance()(0, 0), before(0, 0));
    // False although it succeeds: the step that builds the map applies no update.
    EXPECT_FALSE(scene.step(*init));  // anchors again
    EXPECT_TRUE(init->isAnchored());
}

}  // namespace

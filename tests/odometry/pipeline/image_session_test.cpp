#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/tracker_control.hpp"
#include "util/bitmap.hpp"

namespace {

using namespace session_test;

struct ImageCase {
    const char* name;
    bool stereo;
    bool cameraEffects;  // noise, blur, vignetting, flicker, exposure steps
    std::uint64_t seed;
    double duration;  // s, 2 s of rest first
    double maxError;  // metres while TRACKING
    bool heavy;       // only with TAVIREL_HEAVY=1
    // The benchmark's mono rig: a Kannala-Brandt fisheye at 30 Hz with the
    // walk's own start (no shortened ramp); otherwise pinhole at 20 Hz.
    bool fisheye = false;
};

// Rendered images through the whole odometry with its own image tracker and
// default settings: the filter initialises during the resting start, reaches
// TRACKING within 2 s of the first frame and never reports TRACKING far from
// the truth.
TEST(ImageSession, RenderedStreamsInitialiseAndTrack) {
    const std::vector<ImageCase> cases = {
        {"stereo with camera effects", true, true, 2, 4.0, 0.1, false},
        {"stereo", true, false, 1, 6.0, 0.15, true},
        {"mono", false, false, 3, 6.0, 0.5, true},
        // A mono filter whose quaternion scale kept covariance learned no
        // vertical accelerometer bias at rest and drifted metres off within
        // 5 s on such a sequence, still reporting TRACKING.
        {"mono fisheye with camera effects", false, true, 103, 5.5, 0.3, false, true},
    };
    for (const ImageCase& c : cases) {
        if (c.heavy && !test_support::heavyTestsEnabled())
            continue;
        SCOPED_TRACE(c.name);
        sim::SequenceConfig config = shortSequence(c.stereo, sim::TrajectoryKind::Walking, c.seed);
        config.trajectory.duration = c.duration;
        if (c.fisheye) {
            config.cameras = sim::monoRig(
                sim::defaultCameraModel(sim::CameraModelKind::KannalaBrandt4, 320, 240));
            config.frameRate = 30.0;
            config.trajectory.rampTime = sim::TrajectoryConfig().rampTime;
        }
        config.features.outlierTracks = 0;
        if (c.cameraEffects)
            config.effects = sim::realisticCameraEffects(c.seed);
        const auto sequence = sim::createSequence(config);
        const sim_tracks::RunResult run =
            sim_tracks::runImageSequence(*sequence, sessionParameters(config));
        const Errors e = evaluate(run, *sequence);
        ASSERT_GE(e.firstTrackingTime, 0);
        EXPECT_LT(e.firstTrackingTime, 2.0);
        EXPECT_GT(e.trackingShare, 0.9);
        EXPECT_TRUE(e.finite);
        EXPECT_LT(e.maxTrackingError, c.maxError);
        EXPECT_EQ(run.frameSetSeconds.size(), run.outputs.size());
        // Nothing here may look like a diverged filter.
        EXPECT_EQ(run.sessions, 1);
        EXPECT_EQ(e.lost, 0);
    }
}

// A mono filter that does diverge through the image tracker (here one whose
// quaternion covariance keeps its scale, so that it never learns the vertical
// accelerometer bias at rest and runs off within seconds of moving, metres
// away while its tracking score stays good) says LOST instead: no TRACKING
// output is more than 1 m from the truth.
TEST(ImageSession, ADivergingMonoFilterSaysLost) {
    sim::SequenceConfig config = shortSequence(false, sim::TrajectoryKind::Walking, 103);
    config.trajectory.duration = 5.0;
    config.cameras =
        sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::KannalaBrandt4, 320, 240));
    config.frameRate = 30.0;
    config.trajectory.rampTime = sim::TrajectoryConfig().rampTime;
    config.features.outlierTracks = 0;
    config.effects = sim::realisticCameraEffects(103);
    const auto sequence = sim::createSequence(config);
    sim_tracks::RunHooks hooks;
    hooks.session.projectQuaternionCovariance = false;
    // Tracks on weak texture measured as loosely as they deserve would keep
    // even this filter on course: it must be measured like corners here.
    hooks.session.weightTracksByTexture = false;
    testing::internal::CaptureStderr();
    const sim_tracks::RunResult run =
        sim_tracks::runImageSequence(*sequence, sessionParameters(config), hooks);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("accelerometer bias beyond physical bounds"), std::string::npos);
    const Errors e = evaluate(run, *sequence);
    EXPECT_TRUE(e.finite);
    EXPECT_GE(e.lost, 1);
    EXPECT_GE(run.sessions, 2);
    EXPECT_LT(e.maxTrackingError, 1.0);
}

}  // namespace

namespace {

// Forwards to the engine's tracker control and counts, per frame set, the
// handed-out views in one camera.
class WatchedControl : public odometry::TrackerControl {
public:
    WatchedControl(std::unique_ptr<odometry::TrackerControl> inner, int camera,
                   std::map<int, int>& views)
        : inner(std::move(inner)), camera(camera), views(views) {}

    void apply(const odometry::VioAdapter& adapter, std::shared_ptr<tracker::FrameSet> frameSet,
               Output& output) override {
        const int tag = frameSet->tag;
        inner->apply(adapter, std::move(frameSet), output);
        int count = 0;
        for (const tracker::Feature& t : output.tracks)
            for (std::size_t slot = 0; slot < 2; ++slot)
                count +=
                    t.cameraIndex[slot] == camera && tracker::Feature::isTracked(t.status[slot]);
        views[tag] = count;
    }
    void removeTrack(std::int32_t id) override { inner->removeTrack(id); }
    void resetReferenceView() override { inner->resetReferenceView(); }
    void clearCameraTracks(int c) override { inner->clearCameraTracks(c); }
    void connectDebugAPI(odometry::DebugAPI* hook) override { inner->connectDebugAPI(hook); }

private:
    std::unique_ptr<odometry::TrackerControl> inner;
    int camera;
    std::map<int, int>& views;
};

// The second camera of a moving stereo rig freezes (it repeats one picture)
// while the first goes on: from the first repeated frame set on, the image
// tracker hands out no view in it, and the odometry goes on tracking with the
// first camera.
TEST(ImageSession, AFrozenCameraIsWithdrawnFromTheImageTracker) {
    sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 4);
    config.trajectory.duration = 3.3;
    config.features.outlierTracks = 0;
    const auto sequence = sim::createSequence(config);
    constexpr int kFrozenFrom = 50;  // 2.55 s, moving
    std::shared_ptr<util::Bitmap> frozen;
    std::map<int, int> views;
    sim_tracks::RunHooks hooks;
    hooks.decorateFrames = [&](tracker::FrameSet& set, int frame) {
        if (frame == kFrozenFrom - 1)
            frozen = set.frames[1]->image;
        else if (frame >= kFrozenFrom)
            set.frames[1]->image = frozen;
    };
    hooks.wrapTrackerControl = [&](std::unique_ptr<odometry::TrackerControl> control) {
        return std::make_unique<WatchedControl>(std::move(control), 1, views);
    };
    const sim_tracks::RunResult run =
        sim_tracks::runImageSequence(*sequence, sessionParameters(config), hooks);
    int before = 0, after = 0, framesAfter = 0;
    for (const auto& [tag, count] : views) {
        if (tag < kFrozenFrom) {
            before += count;
        } else {
            after += count;
            ++framesAfter;
        }
    }
    EXPECT_GT(before, 100);
    EXPECT_GT(framesAfter, 10);
    EXPECT_EQ(after, 0);
    const Errors e = evaluate(run, *sequence);
    EXPECT_TRUE(e.finite);
    EXPECT_EQ(run.sessions, 1);
    ASSERT_FALSE(run.outputs.empty());
    EXPECT_EQ(run.outputs.back().label, kLabelTracking);
    EXPECT_LT(e.maxTrackingError, 0.2);
}

}  // namespace

namespace {

// A walk that turns from the textured half of the room to its plain half
// (walls, floor and boxes in one paint; 320 x 240 stereo with the camera
// effects and bursts of dropped frames): most tracks there sit on straight
// edges or on noise and slide by pixels. Weighted by their texture they keep
// the filter within a few decimetres. Measured like corners (heavy run) they
// pulled it 0.57 m off (RMSE 0.20 m) on this walk.
TEST(ImageSession, APlainViewDoesNotPullTheFilterOff) {
    sim::SequenceConfig config = shortSequence(true, sim::TrajectoryKind::Walking, 105);
    config.trajectory.duration = 9.0;
    config.trajectory.rampTime = sim::TrajectoryConfig().rampTime;
    config.frameRate = 30.0;
    config.scene = sim::sceneConfig(sim::SceneKind::LowTextureRoom, 105);
    config.features.landmarkCount = 0;
    config.features.outlierTracks = 0;
    config.effects = sim::realisticCameraEffects(105);
    config.effects.drops.burstRate = 0.004;
    config.effects.drops.burstMaxLength = 8;
    const auto sequence = sim::createSequence(config);
    constexpr double kMaxError = 0.35, kMaxRmse = 0.12;
    for (bool weighted : {true, false}) {
        if (!weighted && !test_support::heavyTestsEnabled())
            continue;
        SCOPED_TRACE(weighted ? "weighted by texture" : "measured like corners");
        sim_tracks::RunHooks hooks;
        hooks.session.weightTracksByTexture = weighted;
        const sim_tracks::RunResult run =
            sim_tracks::runImageSequence(*sequence, sessionParameters(config), hooks);
        const Errors e = evaluate(run, *sequence);
        EXPECT_TRUE(e.finite);
        EXPECT_EQ(run.sessions, 1);
        EXPECT_EQ(e.lost, 0);
        if (weighted) {
            EXPECT_LT(e.maxTrackingError, kMaxError);
            EXPECT_LT(e.rmse, kMaxRmse);
        } else {
            EXPECT_GT(e.maxTrackingError, kMaxError);
            EXPECT_GT(e.rmse, kMaxRmse);
        }
    }
}

}  // namespace

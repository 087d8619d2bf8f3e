#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/odometry/pipeline/simulated_session.hpp"
#include "tests/support/temp_dir.hpp"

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
    }
}

}  // namespace

/*
 * Runs the tracker on the kinds of input it accepts: camera frames from one, two or three cameras,
 * colour with depth, images built from the frame set, and images with features tracked beforehand.
 * The multi-camera tests sort every output feature into a tally by its cameras and second status,
 * then compare shares of the total, since exact counts depend on the simulated scene. The depth
 * tests check single points against the depth frame instead, and the last tests remove the pixels
 * from the frames so that only the images can be followed.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/tracker/sim_frame_stream.hpp"
#include "tracker/images/image.hpp"
#include "tracker/tracking/tracker.hpp"
#include "tracker/tracking/tracker_rgbd.hpp"

namespace {

using test_support::SimFrameStream;
using test_support::StreamKind;
using tracker::Feature;

// Counts of (camera of the first observation, camera of the second, second status).
struct Tally {
    // Features are counted once per frame, so a track that lives for five frames adds five. A
    // camera index of -1 stands for an observation that does not exist.
    std::map<std::array<std::int32_t, 3>, int> counts;
    int total = 0;
    int count(std::int32_t c0, std::int32_t c1, std::int32_t s1) const {
        // Looks the key up without inserting it, so a combination that never occurred reads as 0
        // and adds no entry to the map the tests loop over.
        const auto it = counts.find({c0, c1, s1});
        return it == counts.end() ? 0 : it->second;
    }
};

// Runs a new tracker over a new stream and sums up all frames. What must hold for every variant is
// checked here: the first observation is tracked, and a feature without a second camera has no
// second status either.
Tally runStream(const sim::SequenceConfig& config, StreamKind kind, const odometry::Parameters& p,
                int frames = 10) {
    SimFrameStream stream(config, kind, p);
    const auto t = tracker::Tracker::create(p);
    Tally tally;
    for (int k = 0; k < frames; ++k) {
        std::vector<Feature> out;
        t->process(stream.input(stream.frameSet(k)), out);
        for (const Feature& f : out) {
            EXPECT_TRUE(Feature::isTracked(f.status[0]));
            if (f.cameraIndex[1] < 0) {
                EXPECT_EQ(f.status[1], tracker::kStatusNone);
            }
            ++tally.counts[{f.cameraIndex[0], f.cameraIndex[1], f.status[1]}];
            ++tally.total;
        }
    }
    return tally;
}

sim::SequenceConfig config(sim::RigKind rig) {
    sim::SequenceConfig c = sim::fixtureConfig(sim::TrajectoryKind::Walking, rig);
    c.trajectory.stationaryPeriods = {};
    return c;
}

TEST(TrackerVariants, MultiCameraStatusesOnMonoStereoAndThreeCameras) {
    odometry::Parameters p;
    {
        SCOPED_TRACE("mono");
        const Tally t = runStream(config(sim::RigKind::Mono), StreamKind::kCameras, p);
        // The first two of the ten sets give no tracks, so 300 asks for about 38 features in each
        // of the other eight.
        EXPECT_GT(t.total, 300);
        EXPECT_EQ(t.count(0, -1, 0), t.total);  // first observation only
    }
    {
        SCOPED_TRACE("stereo");
        const Tally t = runStream(config(sim::RigKind::Stereo), StreamKind::kCameras, p);
        // Most tracks of camera 0 are matched into camera 1.
        EXPECT_GT(t.count(0, 1, 1), t.total / 2);
        for (const auto& [key, n] : t.counts) {
            (void)n;
            EXPECT_TRUE(key[0] == 0 || key[0] == 1);
            // Camera 0 is never the second camera: points detected in camera 1 are not matched
            // back into it.
            EXPECT_NE(key[1], 0);
        }
        // Camera 1 detects only outside what camera 0 covers.
        EXPECT_LT(t.count(1, -1, 0), t.total / 4);
    }
    {
        SCOPED_TRACE("three cameras");
        sim::SequenceConfig c = config(sim::RigKind::Stereo);
        // Replaces the stereo pair but reuses the camera model of its first camera.
        c.cameras = test_support::threeCameraRig(c.cameras[0].model);
        const Tally t = runStream(c, StreamKind::kCameras, p);
        // Collects the tracked matches into camera 2, whichever camera holds the first
        // observation, so the sum below takes in matches from camera 0 and from camera 1.
        int intoTwo = 0;
        for (const auto& [key, n] : t.counts)
            if (key[1] == 2 && tracker::Feature::isTracked(key[2]))
                intoTwo += n;
        EXPECT_GT(t.count(0, 1, 1) + intoTwo, t.total / 2);
        EXPECT_GT(intoTwo, 0);
    }
    {
        SCOPED_TRACE("stereo, tracks of one camera not kept");
        odometry::Parameters strict;
        strict.tracker.keepOneCameraTracks = false;
        const Tally t = runStream(config(sim::RigKind::Stereo), StreamKind::kCameras, strict);
        // The loop below would pass on an empty tally, so a minimum is asked for first. It is
        // lower than in the other runs because tracks seen by one camera alone are dropped.
        EXPECT_GT(t.total, 100);
        for (const auto& [key, n] : t.counts)
            EXPECT_TRUE(Feature::isTracked(key[2])) << key[0] << key[1] << key[2] << " x" << n;
    }
    {
        SCOPED_TRACE("stereo, second observations may be gained");
        odometry::Parameters gain;
        gain.tracker.perCameraTrackFrames = true;
        gain.tracker.allowSecondObservations = true;
        const Tally t = runStream(config(sim::RigKind::Stereo), StreamKind::kCameras, gain);
        // The run with default parameters is the control: second status 2 must be absent there and
        // appear once both switches are on.
        const Tally plain = runStream(config(sim::RigKind::Stereo), StreamKind::kCameras, p);
        EXPECT_EQ(plain.count(0, 1, 2), 0);
        EXPECT_GT(t.count(0, 1, 2), 0);
    }
}

TEST(TrackerVariants, RgbdSecondObservationsComeFromDepth) {
    odometry::Parameters p;
    SimFrameStream stream(config(sim::RigKind::Mono), StreamKind::kRgbd, p);
    const auto t = tracker::Tracker::create(p);
    int withDepth = 0, total = 0;
    for (int k = 0; k < 8; ++k) {
        std::vector<Feature> out;
        const auto set = stream.frameSet(k);
        t->process(stream.input(set), out);
        for (const Feature& f : out) {
            ++total;
            EXPECT_EQ(f.cameraIndex[0], 0);
            // The depth frame counts as camera 1, so every feature names it as second camera, even
            // where no depth was found.
            EXPECT_EQ(f.cameraIndex[1], 1);
            if (f.status[1] == tracker::kStatusTracked) {
                ++withDepth;
                // The same camera: the depth point of the pixel's cell projects
                // back onto that cell's corner.
                EXPECT_NEAR(f.point[1].x, std::floor(f.point[0].x), 0.02f);
                EXPECT_NEAR(f.point[1].y, std::floor(f.point[0].y), 0.02f);
                // The measured distance travels with the track (the second
                // view of one camera has no parallax to give it).
                Eigen::Vector3f x;
                // The call both tests for depth and fills x, so it has to come before the
                // comparison below.
                ASSERT_GT(set->frames[1]->depthFrame->getPoint({f.point[0].x, f.point[0].y}, x),
                          0.0f);
                // The distance is the length of the whole vector and not its z part: a point at
                // (3, 0, 4) is 5 away, not 4.
                EXPECT_FLOAT_EQ(f.stereoDistance, x.norm());
            } else {
                EXPECT_EQ(f.status[1], tracker::kStatusLost);
                // Without depth there is nothing to project, so the second point repeats the first
                // and the negative distance says that none was measured.
                EXPECT_EQ(f.point[1].x, f.point[0].x);
                EXPECT_LT(f.stereoDistance, 0.0f);
            }
        }
    }
    EXPECT_GT(total, 200);
    // Multiplying before dividing keeps the integer arithmetic close: a total of 205 gives 184,
    // while 205 / 10 * 9 would give 180.
    EXPECT_GT(withDepth, total * 9 / 10);
}

TEST(TrackerVariants, ProjectionByDepthLosesPointsWithoutDepth) {
    odometry::Parameters p;
    SimFrameStream stream(config(sim::RigKind::Mono), StreamKind::kRgbd, p);
    auto set = stream.frameSet(0);
    tracker::Frame& depth = *set->frames[1];
    cv::Mat& mm = depth.image->getMat();
    // Clears the depth of pixels 0 to 39 in both directions. The point (10, 10) lies in this hole
    // and (100, 80) lies outside it.
    mm(cv::Rect(0, 0, 40, 40)).setTo(0);
    // The edited image is handed to the depth frame again before anything is projected with it.
    depth.depthFrame->setDepthBitmap(depth.image, nullptr);
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    // Moves points 5 cm to the left in the depth camera's coordinates, which is what a camera 5 cm
    // further right sees.
    shift(0, 3) = -0.05;
    const std::vector<Feature::Point> colour = {{10, 10}, {100, 80}};
    std::vector<Feature::Point> projected;
    std::vector<std::int32_t> statuses;
    std::vector<float> distances;
    tracker::projectByDepth(colour, projected, statuses, *depth.depthFrame, *depth.camera, shift,
                            &distances);
    // The point in the hole gets status 3, distance -1 and keeps its x of 10; the other one is
    // tracked and gets its measured distance.
    EXPECT_EQ(statuses, (std::vector<std::int32_t>{3, 1}));
    ASSERT_EQ(distances.size(), 2u);
    EXPECT_EQ(distances[0], -1.0f);
    Eigen::Vector3f x;
    ASSERT_GT(depth.depthFrame->getPoint({100, 80}, x), 0.0f);
    EXPECT_FLOAT_EQ(distances[1], x.norm());
    EXPECT_EQ(projected[0].x, 10.0f);
    EXPECT_LT(projected[1].x, 100.0f);  // the depth camera sits to the right
}

TEST(TrackerVariants, LegacyFollowsTheFrameSetImages) {
    odometry::Parameters p;
    {
        SCOPED_TRACE("mono");
        const Tally t = runStream(config(sim::RigKind::Mono), StreamKind::kImages, p);
        EXPECT_GT(t.total, 300);
        EXPECT_EQ(t.count(0, -1, 0), t.total);
    }
    {
        SCOPED_TRACE("stereo");
        const Tally t = runStream(config(sim::RigKind::Stereo), StreamKind::kImages, p);
        EXPECT_GT(t.count(0, 1, 1), t.total / 2);
        for (const auto& [key, n] : t.counts) {
            (void)n;
            // Here the first observation is always in camera 0, unlike with camera frames, where
            // camera 1 may start tracks of its own.
            EXPECT_EQ(key[0], 0);
        }
    }
    {
        SCOPED_TRACE("stereo, temporal second camera");
        odometry::Parameters temporal;
        temporal.tracker.temporalSecondCamera = true;
        const Tally t = runStream(config(sim::RigKind::Stereo), StreamKind::kImages, temporal);
        EXPECT_GT(t.count(0, 1, 1), t.total / 2);
    }
}

// The rig's IMU-to-camera transforms, as images take them.
tracker::Image::Transforms imuToCameras(const sim::SequenceConfig& c) {
    // The transforms stand in the order of the configured cameras, so their index is the camera
    // number.
    tracker::Image::Transforms transforms;
    for (const sim::CameraConfig& camera : c.cameras)
        transforms.push_back(camera.imuToCamera.matrix());
    return transforms;
}

// Features tracked by the camera device arrive as pre-tracked images while
// the rig's calibration lists camera frames without pixels: the image-based
// variant follows them by id (the camera-frame variant would need pixels).
TEST(TrackerVariants, PreTrackedFeaturesOfACameraRigFollowTheirIds) {
    odometry::Parameters p;
    const sim::SequenceConfig c = config(sim::RigKind::Stereo);
    SimFrameStream stream(c, StreamKind::kCameras, p);
    const auto factory = tracker::Image::PreTrackedFactory::create(p);
    const tracker::Image::Transforms transforms = imuToCameras(c);
    const auto t = tracker::Tracker::create(p);
    std::set<int> previous;  // track ids of the previous output
    int output = 0, followed = 0;
    for (int k = 0; k < 6; ++k) {
        auto set = stream.frameSet(k);
        std::vector<Feature> features;
        // The simulation's true observations play the part of the device's tracker: they come with
        // ids and pixel positions, here for camera 0 alone.
        const sim::FrameTruth truth = stream.simulation().frameTruth(k);
        for (const sim::FeatureObservation& o : truth.cameras[0].features) {
            Feature f;
            f.id = o.id;
            f.point[0] = {static_cast<float>(o.pixel.x()), static_cast<float>(o.pixel.y())};
            features.push_back(f);
        }
        // All frames lose their pixels but keep size and camera, which the call below still reads.
        for (auto& frame : set->frames)
            frame->image.reset();
        set->images[0] = factory->createPreTracked(set->frames[0]->width, set->frames[0]->height,
                                                   features, set->frames[0]->camera, transforms);
        std::vector<Feature> out;
        t->process(stream.input(set), out);
        std::set<int> ids;
        for (const Feature& f : out) {
            ++output;
            // Counts ids that were also in the output just before. The first output with tracks
            // adds to the total but to none of the followed ones, so the share asked for below is
            // only half.
            followed += previous.count(f.id) ? 1 : 0;
            ids.insert(f.id);
        }
        previous = ids;
    }
    EXPECT_GT(output, 100);
    EXPECT_GT(followed, output / 2);
}

// The direct image path: images built from the host's pixels, with frames
// that list cameras but carry no pixels of their own. The image-based variant
// tracks them (the camera-frame variant would ask those frames for pixels).
TEST(TrackerVariants, ImagesWhoseFramesCarryNoPixelsTakeTheImageVariant) {
    odometry::Parameters p;
    const sim::SequenceConfig c = config(sim::RigKind::Mono);
    SimFrameStream stream(c, StreamKind::kCameras, p);
    const auto factory = tracker::Image::Factory::create(p);
    const tracker::Image::Transforms transforms = imuToCameras(c);
    const auto t = tracker::Tracker::create(p);
    int output = 0;
    for (int k = 0; k < 6; ++k) {
        auto set = stream.frameSet(k);
        tracker::Frame& frame = *set->frames[0];
        // The image has to be built before the reset on the next line, because it is made from the
        // frame's own pixels.
        set->images[0] = factory->createImage(*frame.image, frame.camera, 0, transforms);
        frame.image.reset();
        std::vector<Feature> out;
        t->process(stream.input(set), out);
        output += static_cast<int>(out.size());
    }
    EXPECT_GT(output, 100);
}

}  // namespace

/*
 * Tests the steps around point tracking one by one on hand-placed points: turning mask settings
 * into rectangles, marking masked observations, drawing epipolar curves and rejecting stereo pairs
 * that lie off them. A fixture with two identical pinhole cameras side by side gives easy numbers,
 * since matching points then lie on the same image row. Results are mostly read from the status
 * values, where 1 is tracked, 7 fails the stereo check and 9 is masked.
 */
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/frame_set_fixtures.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/tracking/epipolar_check.hpp"
#include "tracker/tracking/masked_regions.hpp"
#include "tracker/tracking/point_tracking.hpp"
#include "util/check_ids.hpp"

namespace {

using tracker::Feature;
using tracker::MaskRect;

// Two 640x480 (or given size) frames with pinhole cameras, camera 1 10 cm to
// the right of camera 0.
struct TwoFrames {
    // The frames are collected last, after cameras and rig configuration are in place. They are
    // plain pointers obtained from the set, which is why the set is kept next to them.
    explicit TwoFrames(int w = 640, int h = 480) {
        test_support::fill(set, {test_support::colour(w, h), test_support::colour(w, h)});
        test_support::giveCameras(set);
        test_support::configureRig(set);
        set.getTrackerFrames(frames);
    }
    tracker::FrameSet set;
    std::vector<tracker::Frame*> frames;
};

// A negative x1 means no second observation, which gives camera index -1 and status 0; y1 is not
// looked at for this. So track(320.9, 479.5) has cameras {0, -1} and statuses {1, 0}.
Feature track(float x0, float y0, float x1 = -1.0f, float y1 = -1.0f) {
    Feature f;
    f.point = {Feature::Point{x0, y0}, Feature::Point{x1, y1}};
    f.cameraIndex = {0, x1 >= 0.0f ? 1 : -1};
    f.status = {tracker::kStatusTracked, x1 >= 0.0f ? tracker::kStatusTracked : 0};
    return f;
}

bool sameRect(const MaskRect& a, const MaskRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom &&
           a.cameraIndex == b.cameraIndex;
}

TEST(MaskedRegions, RectanglesFromTextAndList) {
    const TwoFrames two;
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> values;
        std::vector<MaskRect> expected;
    };
    // The text gives left, top, right and bottom as fractions of the image, with an underscore
    // between cameras; a single group holds for both. On 640x480, "0,0,0.5,1" ends at 0.5 * 640 =
    // 320 and at 480, which is clipped to the last row 479. A top of 0.9 becomes 432. The text
    // cases leave the list at a single 0.0, which by itself gives no rectangles.
    const std::vector<Case> cases = {
        {"every camera", "0,0,0.5,1", {0.0}, {{0, 0, 320, 479, 0}, {0, 0, 320, 479, 1}}},
        {"per camera", "0,0,0.5,1_0.5,0,1,1", {0.0}, {{0, 0, 320, 479, 0}, {320, 0, 639, 479, 1}}},
        {"incomplete group ignored",
         "0,0,0.5,1,0.1",
         {0.0},
         {{0, 0, 320, 479, 0}, {0, 0, 320, 479, 1}}},
        {"parts beyond the cameras",
         "0,0,1,1_0,0,1,1_0,0,0.5,0.5",
         {0.0},
         {{0, 0, 639, 479, 0}, {0, 0, 639, 479, 1}}},
        {"clipped to the image",
         "-0.5,0.9,2,3",
         {0.0},
         {{0, 432, 639, 479, 0}, {0, 432, 639, 479, 1}}},
        {"outside the image", "1.5,0,2,1", {0.0}, {}},
        {"list for every camera",
         "",
         {0.25, 0.25, 0.5, 0.5},
         {{160, 120, 320, 240, 0}, {160, 120, 320, 240, 1}}},
        {"default list", "", {0.0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters p;
        p.tracker.maskRectangles = c.text;
        p.tracker.maskRectangleValues = c.values;
        const auto rects = tracker::computeMaskedRegions(two.frames, p);
        // The sizes must agree before the loop, which indexes the expected list by the computed
        // one.
        ASSERT_EQ(rects.size(), c.expected.size());
        for (std::size_t i = 0; i < rects.size(); ++i)
            EXPECT_TRUE(sameRect(rects[i], c.expected[i])) << i;
    }
    odometry::Parameters bad;
    // A part that is no number and a number too large for a double fail with different exceptions,
    // the same two that std::stod throws.
    bad.tracker.maskRectangles = "0,0,x,1";
    EXPECT_THROW(tracker::computeMaskedRegions(two.frames, bad), std::invalid_argument);
    bad.tracker.maskRectangles = "0,0,1e999,1";
    EXPECT_THROW(tracker::computeMaskedRegions(two.frames, bad), std::out_of_range);
}

TEST(MaskedRegions, MaskedObservationsGetStatusNine) {
    TwoFrames two;
    struct Case {
        bool keepOneCamera;
        Feature track;
        std::array<std::int32_t, 2> expected;
    };
    // The mask covers columns 0 to 320 with both ends included. A masked first observation takes
    // the whole track with it, while a masked second one costs only itself unless one-camera
    // tracks are not kept. In the last case 320.9 and 479.5 are cut to 320 and 479, which is still
    // inside, and the second status becomes 9 although there was no second observation.
    const std::vector<Case> cases = {
        {true, track(100, 100, 400, 100), {9, 9}},   // first observation masked
        {true, track(400, 100, 100, 100), {1, 9}},   // only the second
        {false, track(400, 100, 100, 100), {9, 9}},  // second, without one-camera tracks
        {true, track(400, 100, 500, 100), {1, 1}},   // neither
        {true, track(320.9f, 479.5f), {9, 9}},       // truncated onto the inclusive corner
    };
    for (const Case& c : cases) {
        odometry::Parameters p;
        p.tracker.maskRectangles = "0,0,0.5,1";
        p.tracker.keepOneCameraTracks = c.keepOneCamera;
        tracker::MaskState state;
        std::vector<Feature> tracks = {c.track};
        tracker::applyMaskedRegions(two.frames, tracks, state, p);
        EXPECT_TRUE(state.computed);
        EXPECT_EQ(tracks[0].status, c.expected) << c.track.point[0].x;
    }
    // A camera missing at the first use gets its rectangles later.
    odometry::Parameters p;
    p.tracker.maskRectangles = "0,0,0.5,1";
    tracker::MaskState state;
    // A null entry stands for the absent camera. Its rectangle cannot be computed yet, so the
    // second observation at x = 100 stays tracked and the state stays open.
    std::vector<tracker::Frame*> partial = {two.frames[0], nullptr};
    std::vector<Feature> tracks = {track(400, 100, 100, 100)};
    tracker::applyMaskedRegions(partial, tracks, state, p);
    EXPECT_FALSE(state.computed);
    EXPECT_EQ(tracks[0].status[1], 1);
    // The same state goes in again, now with both frames, and the rectangle of camera 1 is added
    // and applied.
    tracker::applyMaskedRegions(two.frames, tracks, state, p);
    EXPECT_TRUE(state.computed);
    EXPECT_EQ(tracks[0].status[1], 9);
}

TEST(EpipolarCurve, SamplingAndPolylineDistance) {
    const TwoFrames two;
    const tracker::Camera& cam = *two.frames[0]->camera;
    std::vector<Feature::Point> curve;
    // Identical cameras: the images coincide at once.
    tracker::sampleEpipolarCurve({100, 200}, cam, cam, Eigen::Matrix4d::Identity(), curve, 0.25f);
    // Without a baseline the near and the far image of the ray are the same point, so only the two
    // ends are returned and nothing is sampled between them.
    ASSERT_EQ(curve.size(), 2u);
    EXPECT_NEAR(curve[0].x, 100.0f, 1e-3f);
    // 10 cm baseline: the curve runs from near (large disparity) to the far image.
    Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
    shift(0, 3) = -0.1;
    tracker::sampleEpipolarCurve({320, 240}, cam, cam, shift, curve, 0.25f);
    ASSERT_GE(curve.size(), 3u);
    // The near end has a disparity of focal length times baseline over distance: 500 * 0.1 / 0.25
    // = 200 px, so the curve starts at x = 120. Towards the far end the disparity shrinks to
    // almost nothing and x comes back to about 320.
    EXPECT_NEAR(curve.front().x, 320.0f - 500.0f * 0.1f / 0.25f, 1e-2f);
    EXPECT_NEAR(curve.back().x, 320.0f, 1.0f);
    for (const auto& p : curve)
        EXPECT_NEAR(p.y, 240.0f, 1e-3f);

    const std::vector<Feature::Point> line = {{0, 0}, {10, 0}};
    // Distance is measured to the segment and not to the endless line through it: (-1, 0) is
    // exactly 1 from the end point and fails, while (-0.5, 0) passes. An empty polyline is near to
    // nothing.
    EXPECT_TRUE(tracker::isNearPolyline({5, 0.9f}, line, 1.0f));
    EXPECT_FALSE(tracker::isNearPolyline({5, 1.0f}, line, 1.0f));  // strict
    EXPECT_FALSE(tracker::isNearPolyline({-1.0f, 0}, line, 1.0f));
    EXPECT_TRUE(tracker::isNearPolyline({-0.5f, 0}, line, 1.0f));
    EXPECT_FALSE(tracker::isNearPolyline({0, 0}, {}, 1.0f));
}

TEST(StereoConsistency, ToleranceScalesWithTheImageAndKeepSourceProtectsIt) {
    struct Case {
        int w, h;
        float offset;  // pixels off the epipolar line
        bool keepSource;
        std::array<std::int32_t, 2> expected;  // source, target
    };
    // The offsets close in on the limit from both sides: about 5 px at 1280x720 and about 3.3 px
    // at 640x480, which fits 5 * 480 / 720 = 3.33.
    const std::vector<Case> cases = {
        {1280, 720, 4.9f, false, {1, 1}}, {1280, 720, 5.1f, false, {7, 7}},
        {640, 480, 3.2f, false, {1, 1}},  {640, 480, 3.4f, false, {7, 7}},
        {640, 480, 3.4f, true, {1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        TwoFrames two(c.w, c.h);
        odometry::Parameters p;
        // The cameras differ only by a sideways shift, so the epipolar curve of (300, 200) runs
        // along row 200 and the offset in y is the distance from it.
        std::vector<Feature::Point> source = {{300, 200}}, target = {{280, 200 + c.offset}};
        std::vector<std::int32_t> s = {1}, t = {1};
        std::vector<Feature::Point> scratch;
        tracker::checkStereoConsistency(source, target, *two.frames[0], *two.frames[1], s, t,
                                        scratch, p, c.keepSource, nullptr);
        EXPECT_EQ(s[0], c.expected[0]);
        EXPECT_EQ(t[0], c.expected[1]);
    }
    // Off with a tolerance of 0; pairs not both tracked are not looked at.
    TwoFrames two;
    odometry::Parameters off;
    off.tracker.epipolarTolerance = 0.0f;
    // Both targets are far from row 200, so only the zero tolerance keeps the first call from
    // rejecting them. In the second pair the source has status 3, which takes it out of the check
    // in the later call too.
    std::vector<Feature::Point> source = {{300, 200}, {300, 200}}, target = {{0, 0}, {0, 0}};
    std::vector<std::int32_t> s = {1, 3}, t = {1, 1};
    std::vector<Feature::Point> scratch;
    tracker::checkStereoConsistency(source, target, *two.frames[0], *two.frames[1], s, t, scratch,
                                    off, false, nullptr);
    EXPECT_EQ(t, (std::vector<std::int32_t>{1, 1}));
    odometry::Parameters on;
    on.tracker.stereoDebugMode = 3;
    tracker::FrameVisualization vis;
    tracker::checkStereoConsistency(source, target, *two.frames[0], *two.frames[1], s, t, scratch,
                                    on, false, &vis);
    EXPECT_EQ(s, (std::vector<std::int32_t>{7, 3}));
    EXPECT_EQ(t, (std::vector<std::int32_t>{7, 1}));
    // One curve is recorded, for the one pair that was examined.
    EXPECT_EQ(vis.stereoCurves.size(), 1u);
}

TEST(PointTracking, PredictorAndPyramidsAreRequired) {
    TwoFrames two;
    odometry::Parameters p;
    const auto flow = tracker::OpticalFlow::create({});
    std::vector<Feature::Point> source = {{10, 10}}, target;
    std::vector<std::int32_t> ids = {1}, statuses;
    // An empty predictor throws std::bad_function_call when it is called, which shows that
    // tracking asks it for start positions.
    tracker::PointPredictor empty;
    const tracker::PointTrackingTask task{
        source, target, ids, statuses, *two.frames[0], *two.frames[1], 1, 0,
        *flow,  &empty, p,   1,        nullptr};
    EXPECT_THROW(tracker::trackPoints(task), std::bad_function_call);
    // The task refers to p, so the change reaches it without building it again. With prediction
    // off the predictor is passed over and the next requirement is met: the frames have no
    // tracking pyramids, and that check fails with its own number.
    p.tracker.predictFeatures = false;
    EXPECT_EQ(test_support::messageOf([&] { tracker::trackPoints(task); }),
              "Tavirel error: x:" + std::to_string(util::kCheckTrackingPyramid));
}

}  // namespace

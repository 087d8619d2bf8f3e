/*
 * Holds the tracker's own Lucas-Kanade flow to the results of cv::calcOpticalFlowPyrLK, which
 * serves as the reference throughout. The helpers build image pairs, points and starting guesses;
 * a test then hands the same pyramid levels to both flows and compares statuses and position bits
 * point by point. The library reports only a found flag, so statusOf turns its answer into a
 * tracker status first. The image pairs are built once and shared between tests, some of which
 * pick them by index, so the order of the list matters. A last test counts allocations instead of
 * comparing results.
 */
#include "tracker/primitives/lucas_kanade.hpp"

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include "tests/tracker/sample_images.hpp"
#include "tools/sim/sequence.hpp"
#include "tracker/frames/feature.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "tracker/primitives/optical_flow.hpp"

#define TAVIREL_ALLOCATION_COUNTER_ONLY
#include "tests/support/allocation_counter.hpp"

namespace {

using tracker::Feature;
using tracker::ImagePyramid;
using tracker::OpticalFlow;

// One image pair to follow points across. The shift only feeds guessesOf and is never compared
// with a result, so a rough value is enough.
struct Scene {
    std::string name;
    cv::Mat source, target;
    cv::Point2f shift;  // roughly the motion, for starting guesses
};

// Returns the grey frames first to last, both included: 20 to 28 gives nine frames, with frame 20
// at index 0 and frame 28 at index 8. Frames before the first are decoded and dropped, so the
// position does not depend on seeking in the file.
std::vector<cv::Mat> videoFrames(int first, int last) {
    cv::VideoCapture video(test_support::opencvSamplePath("vtest.avi"));
    if (!video.isOpened())
        throw std::runtime_error("cannot read vtest.avi");
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    for (int k = 0; k <= last && video.read(frame); ++k)
        if (k >= first) {
            // Each frame gets a new, empty Mat, so cvtColor allocates separate pixels for it. The
            // decoding buffer is reused by the next read and must not end up in the list.
            frames.emplace_back();
            cv::cvtColor(frame, frames.back(), cv::COLOR_BGR2GRAY);
        }
    // The loop also ends when a read fails, so a short video shows up here as a wrong count rather
    // than as a bad index in scenes().
    if (static_cast<int>(frames.size()) != last - first + 1)
        throw std::runtime_error("vtest.avi is shorter than expected");
    return frames;
}

cv::Mat readGrey(const std::string& name) {
    const cv::Mat image = cv::imread(test_support::opencvSamplePath(name), cv::IMREAD_GRAYSCALE);
    // cv::imread reports a missing or unreadable file by an empty image, not by an exception.
    // Without this check the failure would surface much later, inside the pyramid code.
    if (image.empty())
        throw std::runtime_error("cannot read " + name);
    return image;
}

// Turns and scales about the image centre, then shifts. With 3 degrees, 1.04 and (12.5, -7.25) the
// centre of a 640x480 image moves from (320, 240) to (332.5, 232.75), while turn and scale alone
// displace a corner, 400 px away, by about 27 px. The motion thus differs from point to point.
cv::Mat warped(const cv::Mat& image, double degrees, double scale, double dx, double dy) {
    cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(image.cols / 2.0f, image.rows / 2.0f), degrees, scale);
    // The third column of the 2x3 matrix is applied after the rotation and scale, so the shift is
    // in output pixels and is itself neither turned nor scaled.
    m.at<double>(0, 2) += dx;
    m.at<double>(1, 2) += dy;
    cv::Mat out;
    // The matrix maps source to output and warpAffine inverts it itself. Reflection fills the
    // uncovered edges with mirrored image content instead of a constant colour.
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

// Real photographs and video, a stereo pair, simulator frames of a fast
// turn, and a photograph with a flat square in it.
const std::vector<Scene>& scenes() {
    // Built on first use and kept, since decoding and rendering are slow. If an image cannot be
    // read the exception leaves the static uninitialised, and the next test that asks for the
    // scenes tries again.
    static const std::vector<Scene> all = [] {
        std::vector<Scene> s;
        const std::vector<cv::Mat> video = videoFrames(20, 28);
        // The tests further down take entries 0 and 1 by index and expect these two video pairs,
        // so new scenes belong at the end.
        s.push_back({"vtest.avi next frame", video[0], video[1], {0.0f, 0.0f}});
        s.push_back({"vtest.avi 8 frames on", video[0], video[8], {2.0f, 0.0f}});
        s.push_back(
            {"basketball", readGrey("basketball1.png"), readGrey("basketball2.png"), {0.0f, 0.0f}});
        const cv::Mat photo = test_support::samplePhoto640x480();
        s.push_back({"building turned and scaled",
                     photo,
                     warped(photo, 3.0, 1.04, 12.5, -7.25),
                     {12.0f, -7.0f}});
        s.push_back({"building moved 37 px",
                     photo,
                     test_support::translated(photo, 37.3, -21.6),
                     {36.0f, -20.0f}});
        const test_support::StereoSample aloe = test_support::aloeStereoPair640x480();
        s.push_back({"Aloe left to right", aloe.left, aloe.right, {-30.0f, 0.0f}});
        const auto sequence = sim::createSequence(
            sim::fixtureConfig(sim::TrajectoryKind::FastRotation, sim::RigKind::Mono));
        s.push_back({"simulated fast turn",
                     sequence->render(30, 0).image,
                     sequence->render(32, 0).image,
                     {0.0f, 0.0f}});
        // Copying a cv::Mat shares its pixels. The clone keeps the square out of the photo, which
        // earlier scenes hold as their source.
        cv::Mat flat = photo.clone(), flatMoved = test_support::translated(photo, 2.5, 1.5);
        // The square is painted at the same place in both images, after the shift, so it stays
        // still while its surroundings move by (2.5, 1.5). Windows wholly inside it have no
        // gradient at the finest level.
        flat(cv::Rect(300, 200, 120, 100)).setTo(cv::Scalar(128));
        flatMoved(cv::Rect(300, 200, 120, 100)).setTo(cv::Scalar(128));
        s.push_back({"flat square", flat, flatMoved, {2.5f, 1.5f}});
        return s;
    }();
    return all;
}

// Corners, a grid over the image and beyond its edges, points on and just
// outside the borders, and points inside the flat square of that scene.
std::vector<Feature::Point> pointsOf(const cv::Mat& image) {
    // The list depends only on the image, so each settings case of a scene sees the same points in
    // the same order. Beside up to 150 corners, a 640x480 image gets 17 by 15 grid points and the
    // 20 listed ones.
    std::vector<Feature::Point> points;
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(image, corners, 150, 0.01, 10);
    for (const cv::Point2f& c : corners)
        points.push_back({c.x, c.y});
    const float w = static_cast<float>(image.cols), h = static_cast<float>(image.rows);
    for (float y = -30.25f; y < h + 30.0f; y += 37.5f)
        for (float x = -25.5f; x < w + 30.0f; x += 41.75f)
            points.push_back({x, y});
    // These sit around the bounds rules: exactly on the last pixel, a fraction before or past a
    // border, about half a window outside it, and absurdly far away. The three points from (320,
    // 250) to (380, 270) fall in the flat square, which covers x 300 to 419 and y 200 to 299.
    const Feature::Point edges[] = {
        {0.0f, 0.0f},     {w - 1.0f, h - 1.0f}, {-0.5f, 40.0f},     {w - 0.25f, 60.3f},
        {37.0f, -0.01f},  {55.5f, h},           {-6.0f, -6.0f},     {w + 5.0f, 30.0f},
        {-11.0f, 100.0f}, {-10.4f, 100.0f},     {w + 10.6f, 90.0f}, {3.3f, h + 11.2f},
        {320.0f, 250.0f}, {350.5f, 240.25f},    {380.0f, 270.0f},   {1.0f, 2.0f},
        {w - 2.5f, 1.5f}, {5.75f, h - 3.125f},  {-1000.0f, 5.0f},   {100.0f, 1e6f}};
    points.insert(points.end(), std::begin(edges), std::end(edges));
    return points;
}

// Derives the starts from the index alone, with no random generator, so a failing point number can
// be reproduced.
std::vector<Feature::Point> guessesOf(const std::vector<Feature::Point>& points,
                                      cv::Point2f shift) {
    std::vector<Feature::Point> guesses;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Starts scattered around the motion by up to a few pixels, some far off.
        const float jitter = static_cast<float>(static_cast<int>(i * 7 % 11) - 5) * 0.6f;
        Feature::Point g{points[i].x + shift.x + jitter, points[i].y + shift.y - 0.5f * jitter};
        // Points 5, 28, 51 and so on start 75 px from their source position, whatever the shift.
        if (i % 23 == 5)
            g = {points[i].x - 60.0f, points[i].y + 45.0f};
        guesses.push_back(g);
    }
    return guesses;
}

// Wraps the vector's memory without copying, which needs Feature::Point to be exactly two packed
// floats. The view is valid only while the vector lives and is not reallocated. Used as an output
// it already has the size and type the library wants, so the library keeps the buffer and its
// results land in the vector.
cv::Mat pointsView(std::vector<Feature::Point>& points) {
    return cv::Mat(static_cast<int>(points.size()), 1, CV_32FC2, points.data());
}

// One combination of settings, given alike to both flows. The level is the index of the coarsest
// one, so 0 means the full-size image alone.
struct FlowCase {
    int windowSize;
    int maxLevel;
    int iterations;
    bool useInitial;
    double minEig;
    double epsilon;
};

std::string nameOf(const FlowCase& c) {
    return "window " + std::to_string(c.windowSize) + ", levels 0.." + std::to_string(c.maxLevel) +
           ", " + std::to_string(c.iterations) + " iterations" +
           (c.useInitial ? ", from guesses" : "") + ", min eig " + std::to_string(c.minEig) +
           ", epsilon " + std::to_string(c.epsilon);
}

// What the tracker makes of the library's result.
std::int32_t statusOf(unsigned char found, Feature::Point p, cv::Size size) {
    // Position comes before the found flag: a point that ends off the image is outside even if the
    // library found it. The upper bounds are exclusive, so with width 640 an x of 639.75 is inside
    // and 640 is not. The negated form also sends NaN coordinates here.
    if (!(p.x >= 0.0f && p.x < static_cast<float>(size.width) && p.y >= 0.0f &&
          p.y < static_cast<float>(size.height)))
        return tracker::kStatusOutsideImage;
    return found ? tracker::kStatusTracked : tracker::kStatusLost;
}

// Stricter than ==, which would accept 0.0 for -0.0, and unlike == it lets a NaN match a NaN of
// the same bits.
bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Our flow and cv::calcOpticalFlowPyrLK on the same pyramids give every point
// the same status and the same position, to the bit: the fixed-point window
// sums, the float accumulation order, the stop rules and the bounds rules all
// agree. Single-level, window 7 (no vector part), 15 (a vector part and a
// 7-pixel rest) and 21, one iteration, no epsilon stop (every step runs, so
// oscillations settle half-way), weak windows under a higher threshold.
TEST(LucasKanade, FollowsPointsExactlyAsTheLibrary) {
    const std::vector<FlowCase> cases = {
        {11, 0, 20, false, 0.001, 0.03}, {11, 1, 20, false, 0.001, 0.03},
        {11, 2, 20, false, 0.001, 0.03}, {11, 3, 20, false, 0.001, 0.03},
        {21, 0, 20, false, 0.001, 0.03}, {21, 1, 20, false, 0.001, 0.03},
        {21, 2, 20, false, 0.001, 0.03}, {21, 3, 20, false, 0.001, 0.03},
        {11, 3, 1, false, 0.001, 0.03},  {21, 2, 1, true, 0.001, 0.03},
        {11, 3, 20, true, 0.001, 0.03},  {21, 0, 20, true, 0.001, 0.03},
        {11, 1, 20, true, 0.02, 0.03},   {11, 3, 20, false, 1e-4, 0.0},
        {7, 2, 20, false, 0.001, 0.03},  {15, 3, 10, true, 0.001, 0.01},
    };
    // Tallied from the library's results over all scenes and cases, so the checks at the end judge
    // the test data and not our flow.
    std::map<std::int32_t, std::size_t> statusCounts;
    std::size_t moved = 0;
    for (const Scene& scene : scenes()) {
        SCOPED_TRACE(scene.name);
        const std::vector<Feature::Point> points = pointsOf(scene.source);
        const std::vector<Feature::Point> guesses = guessesOf(points, scene.shift);
        for (const FlowCase& c : cases) {
            SCOPED_TRACE(nameOf(c));
            // The pyramids are rebuilt for each case because they depend on both the level count
            // and the window size. The window must be the one used for tracking, or handles() may
            // refuse them.
            auto factory = ImagePyramid::Factory::create({c.maxLevel, c.windowSize});
            const auto source = factory->createFromMat(scene.source);
            const auto target = factory->createFromMat(scene.target);
            // Refused pyramids would be followed by the library itself, and the comparison below
            // would then hold without testing our code.
            ASSERT_TRUE(
                tracker::LucasKanade::handles(source->levels(), target->levels(), c.windowSize));

            OpticalFlow::Settings settings;
            settings.windowSize = c.windowSize;
            settings.maxLevel = c.maxLevel;
            settings.maxIterations = c.iterations;
            settings.minEigThreshold = c.minEig;
            settings.epsilon = c.epsilon;
            auto flow = OpticalFlow::create(settings);
            std::vector<Feature::Point> ours = guesses;
            std::vector<std::int32_t> statuses;
            flow->track(*source, *target, points, ours, statuses, c.useInitial);

            // Without the initial-flow flag the library ignores these values. They still have to
            // be there, because the vector's size provides the output buffer.
            std::vector<Feature::Point> theirs = c.useInitial ? guesses : points;
            std::vector<unsigned char> found;
            std::vector<float> errors;
            cv::Mat next = pointsView(theirs);
            // Both flows read the very same level images, so a difference can only come from the
            // tracking. The const_cast is needed for the view alone; the library only reads the
            // source points.
            cv::calcOpticalFlowPyrLK(
                source->levels(), target->levels(),
                pointsView(const_cast<std::vector<Feature::Point>&>(points)), next, found, errors,
                cv::Size(c.windowSize, c.windowSize), c.maxLevel,
                cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, c.iterations,
                                 c.epsilon),
                c.useInitial ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, c.minEig);

            ASSERT_EQ(ours.size(), points.size());
            ASSERT_EQ(statuses.size(), points.size());
            int reported = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const std::int32_t expected = statusOf(found[i], theirs[i], scene.source.size());
                ++statusCounts[expected];
                // Counts points, lost ones included, that the library leaves more than 15 px from
                // where they were in the source.
                moved += std::hypot(theirs[i].x - points[i].x, theirs[i].y - points[i].y) > 15.0;
                if (statuses[i] == expected && sameBits(ours[i].x, theirs[i].x) &&
                    sameBits(ours[i].y, theirs[i].y))
                    continue;
                // At most five points are printed for each scene and case. The loop goes on
                // regardless, so the tallies stay complete.
                if (++reported <= 5)
                    ADD_FAILURE() << "point " << i << " at (" << points[i].x << ", " << points[i].y
                                  << "): ours (" << ours[i].x << ", " << ours[i].y << ") status "
                                  << statuses[i] << ", library (" << theirs[i].x << ", "
                                  << theirs[i].y << ") status " << expected;
            }
        }
    }
    // The cases reach every outcome, and large motions.
    EXPECT_GT(statusCounts[tracker::kStatusTracked], 20000u);
    // Both failure outcomes need many samples too, or an error in the rejection rules could pass
    // unnoticed.
    EXPECT_GT(statusCounts[tracker::kStatusLost], 1000u);
    EXPECT_GT(statusCounts[tracker::kStatusOutsideImage], 1000u);
    EXPECT_GT(moved, 2000u);
}

// With the forward-backward check on, the way back runs through our flow too
// and marks lost exactly the points the library's two calls would.
TEST(LucasKanade, ForwardBackwardCheckAsWithTheLibrary) {
    // The pair eight frames apart: the test needs points that are followed forwards yet do not
    // come back.
    const Scene& scene = scenes()[1];
    auto factory = ImagePyramid::Factory::create({});
    const auto source = factory->createFromMat(scene.source);
    const auto target = factory->createFromMat(scene.target);
    const std::vector<Feature::Point> points = pointsOf(scene.source);

    OpticalFlow::Settings settings;
    // A strict limit in pixels, so that the check has something to drop. The backward level and
    // iteration count appear again as the literals 1 and 5 in the library's second call and must
    // change together with them.
    settings.backwardThreshold = 0.05f;
    settings.backwardMaxLevel = 1;
    settings.backwardMaxIterations = 5;
    auto flow = OpticalFlow::create(settings);
    std::vector<Feature::Point> ours;
    std::vector<std::int32_t> statuses;
    flow->track(*source, *target, points, ours, statuses, false);

    const cv::Size win(settings.windowSize, settings.windowSize);
    std::vector<Feature::Point> forward = points;
    std::vector<unsigned char> found, foundBack;
    std::vector<float> errors;
    cv::Mat next = pointsView(forward);
    cv::calcOpticalFlowPyrLK(source->levels(), target->levels(),
                             pointsView(const_cast<std::vector<Feature::Point>&>(points)), next,
                             found, errors, win, settings.maxLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                              settings.maxIterations, settings.epsilon),
                             0, settings.minEigThreshold);
    // The way back starts from the original points, not from the forward results, and therefore
    // needs the initial-flow flag.
    std::vector<Feature::Point> back = points;
    cv::Mat backView = pointsView(back);
    cv::calcOpticalFlowPyrLK(
        target->levels(), source->levels(), pointsView(forward), backView, foundBack, errors, win,
        1, cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 5, settings.epsilon),
        cv::OPTFLOW_USE_INITIAL_FLOW, settings.minEigThreshold);
    std::size_t droppedByCheck = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::int32_t expected = statusOf(found[i], forward[i], scene.source.size());
        // Only points followed forwards can be dropped, so one that is outside the image keeps
        // that status.
        if (expected == tracker::kStatusTracked) {
            const float dx = back[i].x - points[i].x, dy = back[i].y - points[i].y;
            // Squared distances are compared, with a limit of 0.0025: an offset of (0.03, 0.03)
            // gives 0.0018 and passes, (0.04, 0.04) gives 0.0032 and is lost. The negation makes a
            // NaN distance count as lost.
            if (!foundBack[i] || !(dx * dx + dy * dy <= 0.05f * 0.05f)) {
                expected = tracker::kStatusLost;
                ++droppedByCheck;
            }
        }
        EXPECT_EQ(statuses[i], expected) << i;
        // Positions are compared for dropped points as well: the check changes the status and
        // leaves the forward position in place.
        EXPECT_TRUE(sameBits(ours[i].x, forward[i].x) && sameBits(ours[i].y, forward[i].y)) << i;
    }
    EXPECT_GT(droppedByCheck, 5u);
}

// Pyramids our flow does not take (colour levels, levels without their
// border) are followed by the library, with its results.
TEST(LucasKanade, OtherPyramidsGoToTheLibrary) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    const cv::Mat moved = test_support::translated(photo, 4.5, -2.25);
    std::vector<cv::Mat> colour(2), plain(2);
    cv::cvtColor(photo, colour[0], cv::COLOR_GRAY2BGR);
    cv::cvtColor(moved, colour[1], cv::COLOR_GRAY2BGR);
    auto factory = ImagePyramid::Factory::create({});
    const auto a = factory->createFromMat(colour[0]);
    const auto b = factory->createFromMat(colour[1]);
    EXPECT_FALSE(tracker::LucasKanade::handles(a->levels(), b->levels(), 11));

    const auto grey = factory->createFromMat(photo);
    std::vector<cv::Mat> unbordered;
    // A clone holds just the level's own pixels, without the surrounding memory that a level of
    // the pyramid is a view into.
    for (const cv::Mat& m : grey->levels())
        unbordered.push_back(m.clone());
    EXPECT_FALSE(tracker::LucasKanade::handles(unbordered, unbordered, 11));
    // The same grey levels are accepted for window 11 and refused for 21, so the answer depends on
    // the window as well as on the images.
    EXPECT_TRUE(tracker::LucasKanade::handles(grey->levels(), grey->levels(), 11));
    EXPECT_FALSE(tracker::LucasKanade::handles(grey->levels(), grey->levels(), 21));

    const std::vector<Feature::Point> points = pointsOf(photo);
    auto flow = OpticalFlow::create({});
    std::vector<Feature::Point> ours;
    std::vector<std::int32_t> statuses;
    flow->track(*a, *b, points, ours, statuses, false);
    std::vector<Feature::Point> theirs = points;
    std::vector<unsigned char> found;
    std::vector<float> errors;
    cv::Mat next = pointsView(theirs);
    // The flow was created with default settings, so window 11, levels 0 to 3, 20 iterations, 0.03
    // and 0.001 have to equal those defaults. A changed default must be repeated here.
    cv::calcOpticalFlowPyrLK(
        a->levels(), b->levels(), pointsView(const_cast<std::vector<Feature::Point>&>(points)),
        next, found, errors, cv::Size(11, 11), 3,
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03), 0, 0.001);
    std::size_t tracked = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(statuses[i], statusOf(found[i], theirs[i], photo.size())) << i;
        EXPECT_TRUE(sameBits(ours[i].x, theirs[i].x) && sameBits(ours[i].y, theirs[i].y)) << i;
        tracked += statuses[i] == tracker::kStatusTracked;
    }
    // Guards against an agreement in which nearly every point is merely lost or outside.
    EXPECT_GT(tracked, 100u);
}

// A warmed-up flow keeps its window scratch and the caller's lists: calls of
// any size up to the largest so far allocate nothing, forward-backward
// check included.
TEST(LucasKanade, WarmedUpCallsAllocateNothing) {
    if (!TAVIREL_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the sanitizers";
    const Scene& scene = scenes()[0];
    // Level 3 and window 21 fit the flow's settings below, so the pyramids have the border its
    // larger window needs.
    auto factory = ImagePyramid::Factory::create({3, 21});
    const auto source = factory->createFromMat(scene.source);
    const auto target = factory->createFromMat(scene.target);
    const std::vector<Feature::Point> all = pointsOf(scene.source);
    OpticalFlow::Settings settings;
    settings.windowSize = 21;
    settings.backwardThreshold = 0.5f;
    settings.adaptMinEigThreshold = true;
    auto flow = OpticalFlow::create(settings);
    std::vector<Feature::Point> points, tracked;
    std::vector<std::int32_t> statuses;
    points.reserve(all.size());
    // Warms up with the largest list and with both forms of the call used below, so that each
    // buffer reaches its full size before counting starts.
    for (int pass = 0; pass < 2; ++pass) {
        flow->track(*source, *target, all, tracked, statuses, false);
        flow->track(*source, *target, all, tracked, statuses, true, 3);
    }
    // The sizes fall to a single point and then rise almost to the maximum, which would reveal
    // buffers that give up memory when they shrink.
    for (std::size_t n : {all.size(), all.size() / 3, std::size_t{1}, all.size() - 7}) {
        points.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        std::size_t allocations = 0;
        {
            // The counter lives only in this block. Filling the points and the test framework's
            // own messages stay outside, as they may allocate.
            const test_support::AllocationCounter counter;
            flow->track(*source, *target, points, tracked, statuses, false);
            // Takes the positions left by the previous call as its starts, so that call has to
            // come first to size the list for n points.
            flow->track(*source, *target, points, tracked, statuses, true, 3);
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0u) << n << " points";
        EXPECT_EQ(statuses.size(), n);
    }
}

}  // namespace

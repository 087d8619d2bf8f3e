/*
 * Exercises the path from buffered lidar sweeps and depth frames to coloured point clouds, feature
 * depths and projected map points. LidarBuffer decides which sweeps are stored, and
 * PointCloudHandler::computeLidarCloud picks one for a frame and removes it together with the
 * older ones. For depth frames the handler colours the cloud owned by the DepthFrame in place, so
 * tests read the result back from the frame. A CloudSink connected before the call records what
 * the handler reports for debugging. The images encode their pixel coordinates in the pixel
 * values, so a colour shows where it was sampled.
 */
#include "odometry/point_clouds/point_cloud_handler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "odometry/camera_trail.hpp"
#include "odometry/debug_api.hpp"
#include "odometry/point_clouds/image_color.hpp"
#include "odometry/point_clouds/lidar_buffer.hpp"
#include "parameters/parameters.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/trajectory_vio_adapter.hpp"
#include "tests/tracker/stereo_fixtures.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"

namespace {

using odometry::PointCloudHandler;
using test_support::TrajectoryVioAdapter;

// Gives each listed model an identity calibration. A sweep of a model that is not listed counts as
// uncalibrated.
odometry::Parameters withLidars(std::vector<int> models) {
    odometry::Parameters p;
    for (int m : models)
        p.lidars.emplace_back(m, Eigen::Matrix4d::Identity());
    return p;
}

// The single point lies about 3.7 m away at the sweep's end time, so it passes the default range
// limits and survives if the trail reaches back to that time. Without points the sweep still has
// valid start and end times.
std::shared_ptr<util::LidarSample> sweep(double endTime, int model = 0, bool points = true) {
    auto s = std::make_shared<util::LidarSample>();
    s->model = model;
    s->time = endTime - 0.05;
    s->endTime = endTime;
    if (points) {
        util::LidarSample::Point p;
        p.x = 1;
        p.y = 2;
        p.z = 3;
        p.time = endTime;
        p.valid = true;
        s->points.push_back(p);
    }
    return s;
}

// The oldest pose at 4 s covers the sweeps in these tests, the earliest of which ends at exactly
// 4.0 s.
TrajectoryVioAdapter restingAdapter() {
    return TrajectoryVioAdapter::resting(Eigen::Matrix4d::Identity(), {10.0, 9.0, 4.0});
}

// Records the clouds the handler reports.
struct CloudSink : odometry::DebugAPI {
    struct Report {
        int frame;
        std::size_t points;
        bool colors;
        bool raw;
    };
    void publishPointCloud(int frame, const util::PointCloud& cloud,
                           const util::ColorBuffer* colors, bool raw) override {
        reports.push_back({frame, cloud.positions.size(), colors != nullptr, raw});
    }
    std::vector<Report> reports;
};

// The sweep used and those before it leave the buffer; later ones stay for later frames. For ends
// 4.0, 5.1, 5.3, 5.5 and time 5.0, position 1 is used, positions 0 and 1 are removed and two
// remain. A negative time selects the newest sweep and so empties the buffer.
TEST(PointCloudHandler, LidarCloudUsesTheFirstSweepEndingAtTheFrame) {
    struct Case {
        const char* name;
        std::vector<double> ends;
        double time;
        std::size_t used;       // position of the sweep used
        std::size_t remaining;  // sweeps left after the call
    };
    const std::vector<Case> cases = {
        {"no time: the newest", {4.0, 4.9, 5.2}, -1.0, 2, 0},
        {"the first ending at or after the time", {4.0, 4.9, 5.2}, 5.0, 2, 0},
        {"none ends after it: the last", {4.0, 4.5}, 5.0, 1, 0},
        {"later sweeps stay", {4.0, 5.1, 5.3, 5.5}, 5.0, 1, 2},
    };
    const odometry::Parameters p = withLidars({0});
    const auto handler = PointCloudHandler::create(p);
    CloudSink sink;
    // The handler gets a plain pointer, so the sink has to exist for as long as clouds are
    // computed.
    handler->connectDebugAPI(&sink);
    const TrajectoryVioAdapter adapter = restingAdapter();
    for (const Case& c : cases) {
        PointCloudHandler::LidarSamples buffer;
        std::vector<std::shared_ptr<util::LidarSample>> sweeps;
        for (std::size_t i = 0; i < c.ends.size(); ++i) {
            sweeps.push_back(sweep(c.ends[i]));
            // The x coordinate carries the sweep's position plus one, which tells from the output
            // cloud which sweep was used.
            sweeps.back()->points[0].x = static_cast<float>(i + 1);
            buffer.push_back(sweeps.back());
        }
        util::PointCloud out;
        // Handler and sink are shared by the cases, so the reports of the previous case must go
        // first.
        sink.reports.clear();
        handler->computeLidarCloud(adapter, buffer, out, 7, c.time, Eigen::Matrix4d::Identity());
        ASSERT_EQ(out.positions.size(), 1u) << c.name;
        EXPECT_FLOAT_EQ(out.positions[0].x(), static_cast<float>(c.used + 1)) << c.name;
        EXPECT_EQ(buffer.size(), c.remaining) << c.name;
        // The filtered cloud, then the raw sweep.
        ASSERT_EQ(sink.reports.size(), 2u) << c.name;
        EXPECT_FALSE(sink.reports[0].raw);
        EXPECT_TRUE(sink.reports[1].raw);
        EXPECT_EQ(sink.reports[1].frame, 7);
    }
}

// A sweep that cannot be used yet stays in the buffer, so a later call can still take it. The
// output cloud is emptied even then; otherwise the caller would see the points of an earlier
// frame.
TEST(PointCloudHandler, LidarSweepsWaitForPointsAndATrail) {
    const odometry::Parameters p = withLidars({0});
    const auto handler = PointCloudHandler::create(p);
    // With the current pose alone there is no trail to place the points' times in.
    const TrajectoryVioAdapter noTrail =
        TrajectoryVioAdapter::resting(Eigen::Matrix4d::Identity(), {10.0});
    struct Case {
        const char* name;
        bool points;
        const TrajectoryVioAdapter adapter;
    };
    const std::vector<Case> cases = {{"no points", false, restingAdapter()},
                                     {"no trail", true, noTrail}};
    for (const Case& c : cases) {
        PointCloudHandler::LidarSamples buffer = {sweep(5.0, 0, c.points)};
        util::PointCloud out;
        // A leftover point, to show that the early return clears the output as well.
        out.positions.emplace_back(1, 1, 1);
        handler->computeLidarCloud(c.adapter, buffer, out, 1, 5.0, Eigen::Matrix4d::Identity());
        EXPECT_TRUE(out.positions.empty()) << c.name;
        EXPECT_EQ(buffer.size(), 1u) << c.name;
    }
}

TEST(PointCloudHandler, SweepWithoutCalibrationFailsOnceAndIsRemoved) {
    const odometry::Parameters p = withLidars({0});
    const auto handler = PointCloudHandler::create(p);
    PointCloudHandler::LidarSamples buffer = {sweep(5.0, 3), sweep(5.5, 0)};
    util::PointCloud out;
    const TrajectoryVioAdapter adapter = restingAdapter();
    EXPECT_EQ(test_support::messageOf([&] {
                  handler->computeLidarCloud(adapter, buffer, out, 1, 5.0,
                                             Eigen::Matrix4d::Identity());
              }),
              "Tavirel error: Missing `imuToLidar` matrix (kind 3). Include it in "
              "`calibration.json`.");
    ASSERT_EQ(buffer.size(), 1u);
    handler->computeLidarCloud(adapter, buffer, out, 1, 5.0, Eigen::Matrix4d::Identity());
    EXPECT_EQ(out.positions.size(), 1u);
    EXPECT_TRUE(buffer.empty());
}

// The selection is matched against the sweep's model number, not its position in the list of
// lidars: with models 0 and 2 calibrated, selection 2 keeps model 2. It is also applied before the
// calibration check, so an uncalibrated model that is not selected is dropped without a warning.
TEST(LidarBuffer, RefusesSweepsWithoutCalibrationAndKeepsTheSelectedModel) {
    struct Case {
        const char* name;
        int selection;
        std::vector<int> models;  // added in this order
        std::vector<int> kept;
        std::string warnings;
    };
    const std::string missing =
        "Tavirel WARN: Missing `imuToLidar` matrix (kind 4). Include it in `calibration.json`.\n";
    const std::vector<Case> cases = {
        {"every calibrated model", -1, {0, 2, 0}, {0, 2, 0}, ""},
        {"the selected model", 2, {0, 2, 0, 2}, {2, 2}, ""},
        // Printed at the 1st and the 10th refusal.
        {"uncalibrated refused", -1, {4, 0, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {0}, missing + missing},
        {"uncalibrated but not selected", 0, {4, 0}, {0}, ""},
    };
    for (const Case& c : cases) {
        odometry::Parameters p = withLidars({0, 2});
        p.odometry.lidarIndex = c.selection;
        // A new buffer per case, so that sweeps kept in one case don't appear in the next.
        odometry::LidarBuffer buffer(p);
        testing::internal::CaptureStderr();
        for (int m : c.models)
            buffer.add({sweep(1.0, m)});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings) << c.name;
        std::vector<int> kept;
        for (const auto& s : buffer.samples())
            kept.push_back(s->model);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
}

// Twenty sweeps start at 1 to 20 s. Pruning at 0.5 s removes none for its age, so the capacity of
// 15 decides and the oldest five go, leaving 6 s in front. Pruning at 10 s then leaves 10 to 20 s,
// eleven sweeps: one that starts exactly at the limit is kept.
TEST(LidarBuffer, PruneDropsSweepsBeforeTheTrailAndBeyondFifteen) {
    odometry::LidarBuffer buffer(withLidars({0}));
    for (int i = 0; i < 20; ++i) {
        auto s = sweep(1.0 + i);
        // Replaces the start time that sweep() sets 0.05 s before the end, so the exact
        // comparisons below work with whole seconds.
        s->time = 1.0 + i;
        buffer.add({s});
    }
    buffer.prune(0.5);
    ASSERT_EQ(buffer.samples().size(), odometry::LidarBuffer::kCapacity);
    EXPECT_EQ(buffer.samples().front()->time, 6.0);
    buffer.prune(10.0);
    ASSERT_EQ(buffer.samples().size(), 11u);
    EXPECT_EQ(buffer.samples().front()->time, 10.0);
}

// The settings are checked in create(), so a wrong configuration shows up at start and not at the
// first sweep. The two parameter sets each have one fault, so neither hides the other.
TEST(PointCloudHandler, UnusableLidarSettingsAreRefusedWhenItIsMade) {
    odometry::Parameters step;
    step.odometry.lidarColumnStep = 0;
    odometry::Parameters zone;
    zone.odometry.lidarExclusionZone = {350.0, 10.0};
    for (const odometry::Parameters* p : {&step, &zone})
        EXPECT_NE(test_support::messageOf([&] { PointCloudHandler::create(*p); }), "<no error>");
}

// The return value is the channel count, or 0 outside the image, where the output bytes are left
// as they were. Grey is written to the first three bytes so that callers can read it as a colour.
// Swapping exchanges the first and third byte and leaves alpha in place: (1, 2, 3, 4) becomes (3,
// 2, 1, 4).
TEST(ImageColor, SamplesGreyColourAndAlphaPixels) {
    struct Case {
        const char* name;
        cv::Mat image;
        int x, y;
        bool swap;
        int channels;
        std::vector<int> bytes;
    };
    const std::vector<Case> cases = {
        {"grey", cv::Mat(2, 3, CV_8UC1, cv::Scalar(42)), 2, 1, false, 1, {42, 42, 42, 0}},
        {"colour", cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)), 0, 0, false, 3, {1, 2, 3, 0}},
        {"colour swapped",
         cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)),
         1,
         1,
         true,
         3,
         {3, 2, 1, 0}},
        {"alpha", cv::Mat(2, 3, CV_8UC4, cv::Scalar(1, 2, 3, 4)), 2, 0, true, 4, {3, 2, 1, 4}},
        {"right of the image", cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)), 3, 0, false, 0, {0, 0, 0, 0}},
        {"above the image", cv::Mat(2, 3, CV_8UC1, cv::Scalar(9)), 0, -1, false, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Zeroed beforehand, so that a fourth byte of 0 shows that grey and three-channel pixels
        // did not write it.
        std::uint8_t out[4] = {0, 0, 0, 0};
        EXPECT_EQ(odometry::sampleImageColor(c.image, c.x, c.y, out, c.swap), c.channels) << c.name;
        EXPECT_EQ(std::vector<int>(out, out + 4), c.bytes) << c.name;
    }
    // Two channels are neither grey nor a colour, and the function throws instead of picking an
    // interpretation.
    std::uint8_t out[4];
    EXPECT_EQ(test_support::messageOf(
                  [&] { odometry::sampleImageColor(cv::Mat(2, 2, CV_8UC2), 0, 0, out, false); }),
              "Tavirel error: invalid number of channels");
}

// A frame whose aligned depth sees the plane z = 2 m, with a colour image.
std::unique_ptr<tracker::Frame> depthFrameOf(const cv::Mat& colour, const odometry::Parameters& p) {
    auto frame = tracker::Frame::create();
    frame->camera = test_support::pinholeCamera(100, 64, 48);
    frame->colourImage = util::Bitmap::createLike(colour);
    colour.copyTo(frame->colourImage->getMat());
    frame->depthFrame = tracker::DepthFrame::create(p);
    // The scale of 0.001 turns the raw 16-bit value 2000 into 2 m.
    frame->depthFrame->setup(64, 48, 0.001, true, frame->camera, frame->camera, std::nullopt,
                             std::nullopt);
    std::shared_ptr<util::Bitmap> depth = util::Bitmap::createLike(cv::Mat(48, 64, CV_16UC1));
    depth->getMat().setTo(cv::Scalar(2000));
    frame->depthFrame->setDepthBitmap(depth, nullptr);
    return frame;
}

// Each cloud point is projected back through the camera to find the pixel it came from, and its
// colour is compared with that pixel. This needs no knowledge of the order or density of the
// points in the cloud.
TEST(PointCloudHandler, DepthCloudIsColouredFromGreyAndColourImages) {
    cv::Mat grey(48, 64, CV_8UC1);
    cv::Mat colour(48, 64, CV_8UC3);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            // The largest value is 63 + 3 * 47 = 204, so nothing wraps around in 8 bits. A sample
            // one pixel off differs by 1 in x and by 3 in y.
            grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(x + 3 * y);
            colour.at<cv::Vec3b>(y, x) = cv::Vec3b(x, y, 200);
        }
    struct Case {
        const char* name;
        cv::Mat image;
        int channels;
    };
    odometry::Parameters p;
    p.odometry.computeDepthClouds = true;
    for (const Case& c : {Case{"grey", grey, 1}, Case{"colour", colour, 3}}) {
        auto frame = depthFrameOf(c.image, p);
        tracker::FrameSet frameSet;
        frameSet.frameNumber = 12;
        const auto handler = PointCloudHandler::create(p);
        CloudSink sink;
        handler->connectDebugAPI(&sink);
        std::vector<odometry::PointFeature> features;
        handler->process(features, restingAdapter(), frameSet, {frame.get()});
        const auto cloud = frame->depthFrame->getPointCloud();
        ASSERT_FALSE(cloud->positions.empty()) << c.name;
        ASSERT_EQ(cloud->colors.channels, c.channels) << c.name;
        ASSERT_EQ(cloud->colors.size(), cloud->positions.size()) << c.name;
        for (std::size_t i = 0; i < cloud->positions.size(); ++i) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(frame->camera->rayToPixel(cloud->positions[i].cast<double>(), pixel));
            // Projection gives fractional pixels close to whole numbers; truncating could turn
            // 11.9999 into 11 and pick the wrong pixel, so the value is rounded.
            const int x = static_cast<int>(std::lround(pixel.x())),
                      y = static_cast<int>(std::lround(pixel.y()));
            std::uint8_t rgb[3];
            cloud->colors.getRGB24(rgb, i);
            if (c.channels == 1) {
                EXPECT_EQ(rgb[0], grey.at<std::uint8_t>(y, x)) << c.name << i;
            } else {
                EXPECT_EQ(rgb[0], colour.at<cv::Vec3b>(y, x)[0]) << c.name << i;
                EXPECT_EQ(rgb[1], colour.at<cv::Vec3b>(y, x)[1]) << c.name << i;
            }
        }
        // One process() call gives one report, and it carries the frame number of the frame set.
        ASSERT_EQ(sink.reports.size(), 1u);
        EXPECT_EQ(sink.reports[0].frame, 12);
        EXPECT_EQ(sink.reports[0].points, cloud->positions.size());
    }
}

// The same frame is first processed by a handler with the switch off, which must leave its cloud
// uncoloured. With the switch on and no depth frame, the hook still gets a report, with zero
// points and no colour buffer, so a listener hears about frames without depth too.
TEST(PointCloudHandler, DepthCloudNeedsItsSwitchAndDepth) {
    odometry::Parameters off;
    odometry::Parameters on;
    on.odometry.computeDepthClouds = true;
    cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(5));
    auto frame = depthFrameOf(grey, on);
    tracker::FrameSet frameSet;
    std::vector<odometry::PointFeature> features;
    PointCloudHandler::create(off)->process(features, restingAdapter(), frameSet, {frame.get()});
    EXPECT_TRUE(frame->depthFrame->getPointCloud()->colors.empty());
    // Without a depth frame an empty cloud is reported.
    frame->depthFrame.reset();
    const auto handler = PointCloudHandler::create(on);
    CloudSink sink;
    handler->connectDebugAPI(&sink);
    handler->process(features, restingAdapter(), frameSet, {frame.get()});
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0].points, 0u);
    EXPECT_FALSE(sink.reports[0].colors);
}

// A key frame's cloud is coloured whatever the depth-cloud switch, and only
// the switch's per-frame clouds reach the debug hook.
TEST(PointCloudHandler, KeyFrameCloudIsColouredWithoutTheSwitch) {
    cv::Mat grey(48, 64, CV_8UC1);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            grey.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(2 * x + y);
    for (const bool depthClouds : {false, true}) {
        SCOPED_TRACE(depthClouds);
        odometry::Parameters p;
        p.odometry.computeDepthClouds = depthClouds;
        auto frame = depthFrameOf(grey, p);
        tracker::FrameSet frameSet;
        const auto handler = PointCloudHandler::create(p);
        CloudSink sink;
        handler->connectDebugAPI(&sink);
        // Called directly, without process(), so colours in the cloud can come from this call
        // alone.
        handler->colourKeyFrameCloud(frameSet, {frame.get()});
        const auto cloud = frame->depthFrame->getPointCloud();
        ASSERT_FALSE(cloud->positions.empty());
        ASSERT_EQ(cloud->colors.channels, 1);
        ASSERT_EQ(cloud->colors.size(), cloud->positions.size());
        for (std::size_t i = 0; i < cloud->positions.size(); ++i) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(frame->camera->rayToPixel(cloud->positions[i].cast<double>(), pixel));
            std::uint8_t rgb[3];
            cloud->colors.getRGB24(rgb, i);
            ASSERT_EQ(rgb[0], grey.at<std::uint8_t>(static_cast<int>(std::lround(pixel.y())),
                                                    static_cast<int>(std::lround(pixel.x()))))
                << i;
        }
        EXPECT_TRUE(sink.reports.empty());
        // Without depth there is nothing to colour and nothing to report.
        frame->depthFrame.reset();
        // The handler has to cope with a frame whose depth pointer is null.
        handler->colourKeyFrameCloud(frameSet, {frame.get()});
        EXPECT_TRUE(sink.reports.empty());
    }
}

// An RGB-D pair's key-frame cloud: the depth frame's, coloured from the
// colour frame's RGB image.
TEST(PointCloudHandler, KeyFrameCloudOfAnRgbdPairTakesTheColourFramesColours) {
    cv::Mat colour(48, 64, CV_8UC3);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            colour.at<cv::Vec3b>(y, x) = cv::Vec3b(3 * x, 4 * y, 90);
    const odometry::Parameters p;
    tracker::FrameSet frameSet;
    // Creates the two frames that are filled in below: index 0 for the colour camera and index 1
    // for the depth camera.
    frameSet.resize(2);
    // The depth frame of the pair sees the plane z = 2 m; its colour frame
    // has the picture.
    auto depth = depthFrameOf(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), p);
    tracker::Frame& colourFrame = *frameSet.frames[0];
    colourFrame.camera = depth->camera;
    colourFrame.colourImage = util::Bitmap::createLike(colour);
    colour.copyTo(colourFrame.colourImage->getMat());
    frameSet.frames[1]->camera = depth->camera;
    // The depth frame is shared, not copied, so the colours written through the frame set can be
    // read from the original frame afterwards. Its black grey image is not handed over, so the
    // three-channel colours have to come from frame 0.
    frameSet.frames[1]->depthFrame = depth->depthFrame;
    auto config = tracker::FrameSetConfig::create();
    // Colour index first, depth index second. This pairing is what links the depth frame to
    // another frame's image.
    config->setAlignedRgbdPair(0, 1);
    frameSet.config = std::move(config);
    tracker::FrameSet::FrameList trackerFrames;
    frameSet.getTrackerFrames(trackerFrames);
    ASSERT_EQ(trackerFrames.size(), 2u);

    // The parameters are the defaults, so the colouring has to happen without the depth-cloud
    // switch being set here.
    PointCloudHandler::create(p)->colourKeyFrameCloud(frameSet, trackerFrames);
    const auto cloud = depth->depthFrame->getPointCloud();
    ASSERT_FALSE(cloud->positions.empty());
    ASSERT_EQ(cloud->colors.channels, 3);
    ASSERT_EQ(cloud->colors.size(), cloud->positions.size());
    for (std::size_t i = 0; i < cloud->positions.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(depth->camera->rayToPixel(cloud->positions[i].cast<double>(), pixel));
        const cv::Vec3b expected = colour.at<cv::Vec3b>(static_cast<int>(std::lround(pixel.y())),
                                                        static_cast<int>(std::lround(pixel.x())));
        std::uint8_t rgb[3];
        cloud->colors.getRGB24(rgb, i);
        ASSERT_EQ(cv::Vec3b(rgb[0], rgb[1], rgb[2]), expected) << i;
    }
}

// An input image that answers only its depth frame and counts stereo requests.
class DepthOnlyImage : public tracker::Image {
public:
    explicit DepthOnlyImage(std::shared_ptr<tracker::DepthFrame> depth)
        : Image(64, 48, 0), depth(std::move(depth)) {}
    void detectFeatures(const Points&, int, Points&, tracker::FrameVisualization*) override {}
    void trackFeatures(Image&, const Points&, Points&, std::vector<std::int32_t>&, bool,
                       int) override {}
    void computeStereoDepth(Image&) override { ++stereoRequests; }
    float getDepthAt(const Eigen::Vector2f&) const override { return -1; }
    bool hasBitmap() const override { return false; }
    bool isPreTracked() const override { return true; }
    bool supportsEpipolarCheck() const override { return false; }
    bool differsFrom(Image&) override { return true; }
    const util::Bitmap& getBitmap() const override { return *bitmap; }
    std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
    std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth; }
    void drawVisualization(cv::Mat&, int) override {}

    std::shared_ptr<tracker::DepthFrame> depth;
    // getBitmap() returns a reference, so there has to be an object behind it even though
    // hasBitmap() says there is none.
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    int stereoRequests = 0;
};

// Depths are assigned when three conditions hold together: feature depths are on, stereo depth or
// the stereo point cloud is computed, and there are two tracker frames. The cases switch these off
// one at a time. In the refused cases the distance is -1 and no stereo computation is requested.
TEST(PointCloudHandler, FeatureDepthsComeFromTheDepthMap) {
    struct Case {
        const char* name;
        bool featureDepths;
        bool stereoDepth;
        bool stereoCloud;
        std::size_t trackerFrames;
        bool assigned;
    };
    const std::vector<Case> cases = {
        {"stereo depth", true, true, false, 2, true},
        {"stereo point cloud", true, false, true, 2, true},
        {"feature depths off", false, true, true, 2, false},
        {"no stereo depth", true, false, false, 2, false},
        {"one tracker frame", true, true, false, 1, false},
    };
    for (const Case& c : cases) {
        odometry::Parameters p;
        p.tracker.stereoFeatureDepths = c.featureDepths;
        p.tracker.computeStereoDepth = c.stereoDepth;
        p.tracker.computeStereoPointCloud = c.stereoCloud;
        auto frame = depthFrameOf(cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)), p);
        tracker::FrameSet frameSet;
        auto first = std::make_shared<DepthOnlyImage>(frame->depthFrame);
        frameSet.images = {first, std::make_shared<DepthOnlyImage>(nullptr)};
        // The same frame is repeated, since the cases differ in the number of tracker frames and
        // not in their content.
        std::vector<tracker::Frame*> trackerFrames(c.trackerFrames, frame.get());
        odometry::TrackerControl::Output output;
        output.tracks.resize(2);
        output.tracks[0].cameraIndex = {0, 1};
        output.tracks[0].point[0] = {40.0f, 10.0f};
        // This track is seen by the second camera alone. The depth map belongs to the first
        // camera, so looking up this pixel there would give the depth of something else; its
        // distance has to be -1.
        output.tracks[1].cameraIndex = {1, -1};
        output.tracks[1].point[0] = {20.0f, 30.0f};
        PointCloudHandler::create(p)->assignFeatureDepths(frameSet, trackerFrames, output);
        const float depth = frame->depthFrame->getDepthAt(Eigen::Vector2f(40, 10));
        // Makes sure that the reference depth is a real one near 2 m; otherwise -1 compared with
        // -1 would pass unnoticed.
        ASSERT_GT(depth, 1.9f) << c.name;
        const float expected = c.assigned ? depth : -1.0f;
        EXPECT_FLOAT_EQ(output.tracks[0].stereoDistance, expected) << c.name;
        EXPECT_EQ(output.tracks[1].stereoDistance, -1.0f) << c.name;
        // Two tracks, but a single request: the depth map is computed once per call and not per
        // track.
        EXPECT_EQ(first->stereoRequests, c.assigned ? 1 : 0) << c.name;
    }
}

// A track is collected if the first camera observed it in the newest trail frame and the adapter
// has a 3D point for it. Track 2 fails the first condition and track 3 the second, which leaves 1
// and 4.
TEST(PointCloudHandler, TrackPointsOfTheNewestFrameAreCollected) {
    odometry::Parameters p;
    const auto handler = PointCloudHandler::create(p);
    odometry::CameraTrail trail(p);
    trail.addFrame(3, 1.0, 1.0);
    struct Track {
        int id;
        int camera;
        bool hasPoint;
        bool collected;
    };
    const std::vector<Track> tracks = {
        {1, 0, true, true}, {2, 1, true, false}, {3, 0, false, false}, {4, 0, true, true}};
    TrajectoryVioAdapter adapter = restingAdapter();
    for (const Track& t : tracks) {
        odometry::TrackObservation o;
        o.cameraIndex = {t.camera, -1};
        // The id is part of both the pixel and the 3D point, so a feature that mixes the data of
        // two tracks is noticed.
        o.cameras[0].pixel = Eigen::Vector2d(10 + t.id, 20);
        trail.getFrame(0)->observations[t.id] = o;
        if (t.hasPoint)
            adapter.trackPoints[t.id] = Eigen::Vector3d(t.id, 0, 5);
    }
    auto frame = tracker::Frame::create();
    frame->camera = test_support::pinholeCamera(100, 64, 48);
    frame->setImuToCamera(Eigen::Matrix4d::Identity());
    tracker::FrameSet frameSet;
    // Starts with three leftover entries, which the call has to replace and not append to.
    std::vector<odometry::PointFeature> out(3);
    handler->collectTrackPoints(adapter, trail, *frame->camera, {frame.get()}, frameSet, out);
    std::vector<int> ids;
    for (const odometry::PointFeature& f : out) {
        ids.push_back(f.id);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.position, Eigen::Vector3d(f.id, 0, 5));
        EXPECT_EQ(f.pixel, Eigen::Vector2f(10 + f.id, 20));
    }
    // Sorted first, so the test does not depend on the order in which the observations are
    // visited.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 4}));
}

// The output has one list per camera and, for a camera that is present, one entry per map point. A
// point behind the camera gets (-1, -1) instead of being skipped, so entry j still belongs to map
// point j. A null frame gives an empty list and keeps the later positions in step.
TEST(MapPointProjection, PointsBehindACameraAreMinusOne) {
    auto front = tracker::Frame::create();
    front->camera = test_support::pinholeCamera(100, 64, 48);
    front->setImuToCamera(Eigen::Matrix4d::Identity());
    auto back = tracker::Frame::create();
    back->camera = front->camera;
    Eigen::Matrix4d turned = Eigen::Matrix4d::Identity();
    // Negating x and z is a half turn about y, a proper rotation. The point (0.2, 0.1, -4) becomes
    // (-0.2, 0.1, 4) in this camera and, with a focal length of 100, lands 5 pixels left of and
    // 2.5 below the centre (32, 24).
    turned(0, 0) = -1;
    turned(2, 2) = -1;  // looks along -z
    back->setImuToCamera(turned);
    std::vector<odometry::SlamPoint> points(2);
    points[0].position = Eigen::Vector3d(0, 0, 2);
    points[1].position = Eigen::Vector3d(0.2, 0.1, -4);
    // Four old entries for three frames: the surplus one must disappear, and the others are filled
    // afresh.
    std::vector<std::vector<Eigen::Vector2f>> out = {{}, {}, {}, {Eigen::Vector2f(1, 1)}};
    odometry::projectSlamMapPoints(restingAdapter(), {front.get(), back.get(), nullptr}, points,
                                   out);
    ASSERT_EQ(out.size(), 3u);
    ASSERT_EQ(out[0].size(), 2u);
    EXPECT_TRUE(out[0][0].isApprox(Eigen::Vector2f(32, 24)));
    EXPECT_EQ(out[0][1], Eigen::Vector2f(-1, -1));
    ASSERT_EQ(out[1].size(), 2u);
    EXPECT_EQ(out[1][0], Eigen::Vector2f(-1, -1));
    EXPECT_TRUE(out[1][1].isApprox(Eigen::Vector2f(32 - 5, 24 + 2.5)));
    EXPECT_TRUE(out[2].empty());
}

}  // namespace

// What a replay hands its host with each output: the frame lists of stereo
// and RGB-D frame sets as pooled copies, the auxiliary colour video's frames
// (undistorted on request), and the latency statistics.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/player/internal_replay.hpp"
#include "tests/replay/recording_engine.hpp"
#include "tests/replay/replay_fixture.hpp"
#include "tracker/images/image.hpp"
#include "util/child_process.hpp"
#include "util/timer_stats.hpp"

namespace {

using Frames = std::vector<std::shared_ptr<const tavirel::Frame>>;
using replay_test::EngineLog;
using replay_test::framesLine;
using replay_test::grayEntry;
using replay_test::RecordingFolder;

// An output whose camera pose i sits at x = i, for `cameras` cameras.
struct ScriptedOutput : public tavirel::VioOutput {
    int cameras = 2;
    tavirel::CameraPose getCameraPose(int i) const override {
        if (i < 0 || i >= cameras)
            throw std::out_of_range("invalid vector subscript");
        tavirel::CameraPose pose;
        pose.pose.position.x = i;
        return pose;
    }
};

std::shared_ptr<const tavirel::VioOutput> output(int tag) {
    auto o = std::make_shared<ScriptedOutput>();
    o->tag = tag;
    return o;
}

std::shared_ptr<util::Bitmap> filled(int width, int height, tavirel::ColorFormat format,
                                     int value) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::createFromColorFormat(width, height, format);
    b->getMat().setTo(value);
    return b;
}

std::shared_ptr<const tracker::Camera> pinhole() {
    tracker::CameraDefinition d;
    d.focalLengthX = d.focalLengthY = 100;
    d.principalPointX = 16;
    d.principalPointY = 12;
    return tracker::buildCamera(d, 32, 24);
}

// IMU-to-camera of a stereo pair 10 cm apart.
tracker::Image::Transforms transforms() {
    Eigen::Matrix4d second = Eigen::Matrix4d::Identity();
    second(0, 3) = -0.1;
    return {Eigen::Matrix4d::Identity(), second};
}

std::shared_ptr<tracker::FrameSet> stereoSet(int number, int value) {
    static const odometry::Parameters parameters;
    static auto factory = tracker::Image::Factory::create(parameters);
    auto set = std::make_shared<tracker::FrameSet>();
    set->frameNumber = number;
    auto a = filled(32, 24, tavirel::ColorFormat::GRAY, value);
    auto b = filled(32, 24, tavirel::ColorFormat::GRAY, value + 1);
    auto images = factory->createStereo(*a, *b, pinhole(), pinhole(), transforms());
    set->images[0] = std::move(images.first);
    set->images[1] = std::move(images.second);
    return set;
}

std::shared_ptr<tracker::FrameSet> rgbdSet(int number) {
    static const odometry::Parameters parameters;
    static auto factory = tracker::Image::RGBDFactory::create(parameters, transforms());
    auto set = std::make_shared<tracker::FrameSet>();
    set->frameNumber = number;
    auto colour = filled(32, 24, tavirel::ColorFormat::RGB, 77);
    auto depth = filled(32, 24, tavirel::ColorFormat::GRAY16, 1234);
    auto images = factory->createRgbd(pinhole(), *colour, nullptr, *depth, 0.001, transforms());
    set->images[0] = std::move(images.first);
    set->images[1] = std::move(images.second);
    // The colour copy the engine keeps once a frame-set function is set.
    set->resize(2);
    set->frames[0]->colourImage = colour;
    return set;
}

struct Played {
    RecordingFolder folder;
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    std::unique_ptr<replay::InternalReplay> replay;
    std::vector<Frames> delivered;
    std::vector<int> tags;
};

// A replay of one frames line on a stand-in, played out with callbacks set.
std::unique_ptr<Played> play(const std::string& yaml, const std::string& entries,
                             const std::function<void(RecordingFolder&)>& media, bool extended) {
    auto p = std::make_unique<Played>();
    p->folder.lines({framesLine(0.1, 1, entries)});
    p->folder.calibration();
    media(p->folder);
    tavirel::Vio::Builder vio = tavirel::Vio::builder().setConfigurationYAML(yaml);
    tavirel::Replay::Builder builder = tavirel::Replay::builder(p->folder.path(), vio);
    replay_test::useRecordingEngine(builder, p->log);
    p->replay.reset(dynamic_cast<replay::InternalReplay*>(builder.build().release()));
    Played* raw = p.get();
    if (extended)
        p->replay->setExtendedOutputCallback(
            [raw](std::shared_ptr<const tavirel::VioOutput> o, const Frames& frames) {
                raw->tags.push_back(o->tag);
                raw->delivered.push_back(frames);
            });
    else
        p->replay->setOutputCallback(
            [raw](std::shared_ptr<const tavirel::VioOutput> o) { raw->tags.push_back(o->tag); });
    p->replay->setPlaybackSpeed(0);
    // The frames line is posted but the stand-in's callbacks stay usable.
    EXPECT_TRUE(p->replay->replayOneLine());
    return p;
}

void grayMedia(RecordingFolder& f) {
    f.frames(0, 1, 32, 24);
    f.frames(1, 1, 32, 24);
}

TEST(ReplayOutputs, StereoFrameListsArePooledCopies) {
    auto p = play("", grayEntry(0) + "," + grayEntry(1), grayMedia, true);
    const auto calls = p->log->snapshot();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setFrameSetCallback"), calls.end());

    std::shared_ptr<tracker::FrameSet> set = stereoSet(5, 40);
    p->log->frameSetCallback(set);
    p->log->outputCallback(output(0));  // not a frame's output: no frames
    p->log->outputCallback(output(5));
    p->log->outputCallback(output(5));  // its frame set is gone
    ASSERT_EQ(p->delivered.size(), 3u);
    EXPECT_TRUE(p->delivered[0].empty());
    EXPECT_TRUE(p->delivered[2].empty());
    const Frames& frames = p->delivered[1];
    ASSERT_EQ(frames.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i]->index, i);
        EXPECT_EQ(frames[i]->cameraPose.pose.position.x, i);
        ASSERT_TRUE(frames[i]->image);
        EXPECT_EQ(frames[i]->image->getWidth(), 32);
        EXPECT_EQ(frames[i]->image->getConstData()[0], 40 + i);
        EXPECT_NE(frames[i]->image.get(), &set->images[i]->getBitmap());
    }
    // Released copies go back to their pool: many outputs use a handful of bitmaps.
    p->delivered.clear();
    std::set<const tavirel::Bitmap*> used;
    for (int n = 6; n < 40; ++n) {
        p->log->frameSetCallback(stereoSet(n, n));
        p->log->outputCallback(output(n));
        ASSERT_EQ(p->delivered.back().size(), 2u);
        EXPECT_EQ(p->delivered.back()[1]->image->getConstData()[0], n + 1);
        for (const auto& frame : p->delivered.back())
            used.insert(frame->image.get());
        p->delivered.clear();
    }
    EXPECT_LE(used.size(), 5u);
}

// A host that keeps every frame it is given: past the copy pool's capacity the
// copies come from outside it (warned of once), and the replay goes on.
TEST(ReplayOutputs, AHostMayKeepEveryFrame) {
    auto p = play("", grayEntry(0) + "," + grayEntry(1), grayMedia, true);
    testing::internal::CaptureStderr();
    for (int n = 1; n <= 200; ++n) {
        p->log->frameSetCallback(stereoSet(n, n % 200));
        p->log->outputCallback(output(n));
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(p->delivered.size(), 200u);
    std::set<const tavirel::Bitmap*> distinct;
    for (int n = 1; n <= 200; ++n) {
        const Frames& frames = p->delivered[static_cast<std::size_t>(n - 1)];
        ASSERT_EQ(frames.size(), 2u) << n;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(frames[i]->image->getConstData()[0], (n % 200) + i) << n;
            distinct.insert(frames[i]->image.get());
        }
    }
    EXPECT_EQ(distinct.size(), 400u);
    const std::string warning = "outside the pool";
    const std::size_t first = warnings.find(warning);
    EXPECT_NE(first, std::string::npos) << warnings;
    EXPECT_EQ(warnings.find(warning, first + 1), std::string::npos) << warnings;
}

// The cameras of a set may differ in size: each copy has its source's.
TEST(ReplayOutputs, CopiesHaveTheSizeOfTheirImage) {
    auto p = play("", grayEntry(0) + "," + grayEntry(1), grayMedia, true);
    static const odometry::Parameters parameters;
    static auto factory = tracker::Image::Factory::create(parameters);
    tracker::CameraDefinition d;
    d.focalLengthX = d.focalLengthY = 50;
    d.principalPointX = 8;
    d.principalPointY = 6;
    for (int n = 1; n <= 3; ++n) {
        auto set = std::make_shared<tracker::FrameSet>();
        set->frameNumber = n;
        auto a = filled(32, 24, tavirel::ColorFormat::GRAY, 10 * n);
        auto b = filled(16, 12, tavirel::ColorFormat::GRAY, 10 * n + 1);
        auto images =
            factory->createStereo(*a, *b, pinhole(), tracker::buildCamera(d, 16, 12), transforms());
        set->images[0] = std::move(images.first);
        set->images[1] = std::move(images.second);
        p->log->frameSetCallback(set);
        p->log->outputCallback(output(n));
    }
    ASSERT_EQ(p->delivered.size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        const Frames& frames = p->delivered[static_cast<std::size_t>(n - 1)];
        ASSERT_EQ(frames.size(), 2u);
        const util::Bitmap& second = dynamic_cast<const util::Bitmap&>(*frames[1]->image);
        EXPECT_EQ(frames[0]->image->getWidth(), 32);
        EXPECT_EQ(second.getWidth(), 16);
        EXPECT_EQ(second.getHeight(), 12);
        EXPECT_EQ(cv::countNonZero(second.getMat() != 10 * n + 1), 0) << n;
    }
}

// Five frame sets are kept beyond what the engine's own frame queue may hold,
// so that the outputs of an engine catching up still find their frames.
TEST(ReplayOutputs, FiveFrameSetsBeyondTheEngineQueueAreKept) {
    auto p = play("frameQueueSize: 2\n", grayEntry(0) + "," + grayEntry(1), grayMedia, true);
    for (int n = 1; n <= 8; ++n)
        p->log->frameSetCallback(stereoSet(n, 10 * n));
    p->log->outputCallback(output(1));  // dropped as the eighth came
    p->log->outputCallback(output(2));
    ASSERT_EQ(p->delivered.size(), 2u);
    EXPECT_TRUE(p->delivered[0].empty());
    EXPECT_EQ(p->delivered[1].size(), 2u);
}

TEST(ReplayOutputs, OutputCallbackAloneStoresNoFrameSets) {
    auto p = play("", grayEntry(0) + "," + grayEntry(1), grayMedia, false);
    const auto calls = p->log->snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setFrameSetCallback"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setOutputCallback"), 1);
    p->log->outputCallback(output(3));
    EXPECT_EQ(p->tags, std::vector<int>{3});
}

TEST(ReplayOutputs, RgbdFramesCarryTheDepthPose) {
    const std::string rgb = R"({"cameraInd":0,"colorFormat":"rgb","width":32,"height":24})";
    struct Case {
        const char* name;
        bool aligned;
        double depthPoseX;
    };
    for (const Case& c : {Case{"aligned", true, 0.0}, Case{"unaligned", false, 1.0}}) {
        SCOPED_TRACE(c.name);
        const std::string depth =
            std::string(
                R"({"cameraInd":1,"colorFormat":"gray16","width":32,"height":24,"depthScale":0.001,"aligned":)") +
            (c.aligned ? "true" : "false") + "}";
        auto p = play(
            "", rgb + "," + depth,
            [](RecordingFolder& f) {
                f.frames(0, 1, 32, 24, 3);
                f.depthFrames(1, 1, 32, 24);
            },
            true);
        p->replay->runReplay();  // the frame step has set the depth mode
        p->log->frameSetCallback(rgbdSet(1));
        p->log->outputCallback(output(1));
        ASSERT_EQ(p->delivered.size(), 1u);
        const Frames& frames = p->delivered[0];
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0]->index, 0);
        EXPECT_EQ(frames[0]->cameraPose.pose.position.x, 0);
        EXPECT_EQ(frames[0]->image->getColorFormat(), tavirel::ColorFormat::RGB);
        EXPECT_EQ(frames[1]->index, 1);
        EXPECT_EQ(frames[1]->cameraPose.pose.position.x, c.depthPoseX);
        EXPECT_EQ(frames[1]->image->getColorFormat(), tavirel::ColorFormat::GRAY16);
        EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(frames[1]->image->getConstData())[0],
                  1234);
    }
}

TEST(ReplayOutputs, LatencyReachesTheTimingStatistics) {
    auto p = play(
        "useStereo: False\ntimingStatistics: True\nframeLatencyStatistics: True", grayEntry(0),
        [](RecordingFolder& f) { f.frames(0, 1, 32, 24); }, false);
    p->replay->runReplay();
    const util::TimerStats* stats = p->replay->latencyStatistics();
    ASSERT_NE(stats, nullptr);
    // The one frame was numbered 1: its output adds one value, a repeated or
    // unknown tag none.
    p->log->outputCallback(output(1));
    p->log->outputCallback(output(1));
    p->log->outputCallback(output(7));
    const util::TimerStats::Snapshot s = stats->snapshot();
    ASSERT_EQ(s.totals.count("frame->output latency"), 1u);
    EXPECT_EQ(s.totals.at("frame->output latency").count, 1.0);
    EXPECT_GE(s.totals.at("frame->output latency").total, 0.0);
    util::disableGlobalTimerStats();
}

}  // namespace

namespace {

// A recording with an auxiliary colour video of 4 frames and trigger lines
// tagged 1, 2, 3, played out on a stand-in.
std::unique_ptr<Played> playRgbVideo(const std::string& yaml,
                                     const std::string& calibration = replay_test::kCalibration,
                                     const std::string& size = "32x24") {
    auto p = std::make_unique<Played>();
    p->folder.lines({R"({"time":0.1,"trigger":{"tag":1}})", R"({"time":0.2,"trigger":{"tag":2}})",
                     R"({"time":0.3,"trigger":{"tag":3}})"});
    p->folder.calibration(calibration);
    util::runCommand({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=size=" + size + ":rate=10", "-frames:v", "4", "-c:v", "mpeg4",
                      p->folder.path() + "/rgb_video.mp4"},
                     true);
    tavirel::Vio::Builder vio = tavirel::Vio::builder().setConfigurationYAML(yaml);
    tavirel::Replay::Builder builder = tavirel::Replay::builder(p->folder.path(), vio);
    replay_test::useRecordingEngine(builder, p->log);
    p->replay.reset(dynamic_cast<replay::InternalReplay*>(builder.build().release()));
    Played* raw = p.get();
    p->replay->setExtendedOutputCallback(
        [raw](std::shared_ptr<const tavirel::VioOutput> o, const Frames& frames) {
            raw->tags.push_back(o->tag);
            raw->delivered.push_back(frames);
        });
    p->replay->setPlaybackSpeed(0);
    p->replay->runReplay();
    return p;
}

// The tags the stand-in engine was given with the triggers.
std::vector<int> triggerTags(EngineLog& log) {
    std::vector<int> tags;
    for (const std::string& call : log.snapshot()) {
        double time;
        int tag;
        if (std::sscanf(call.c_str(), "addTrigger %lf %d", &time, &tag) == 2)
            tags.push_back(tag);
    }
    return tags;
}

TEST(ReplayOutputs, RgbVideoFramesFollowTheTriggers) {
    struct Case {
        const char* name;
        std::string yaml;
    };
    // With latency statistics the engine sees renumbered triggers; the video
    // is still read one frame per trigger, not to its end at once.
    for (const Case& c :
         {Case{"recorded tags", ""}, Case{"latency tags", "timingStatistics: True"}}) {
        SCOPED_TRACE(c.name);
        auto p = playRgbVideo(c.yaml);
        const std::vector<int> tags = triggerTags(*p->log);
        ASSERT_EQ(tags.size(), 3u);
        // Outputs for the first and the third trigger, then the third again.
        p->log->outputCallback(output(tags[0]));
        p->log->outputCallback(output(tags[2]));
        p->log->outputCallback(output(tags[2]));
        ASSERT_EQ(p->delivered.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(p->delivered[k].size(), 1u);
            EXPECT_EQ(p->delivered[k][0]->index, 2);
            // The calibration names no auxiliary camera: only the time is set.
            EXPECT_EQ(p->delivered[k][0]->cameraPose.camera, nullptr);
        }
        ASSERT_TRUE(p->delivered[0][0]->image);
        ASSERT_TRUE(p->delivered[1][0]->image);
        EXPECT_EQ(p->delivered[1][0]->image->getWidth(), 32);
        EXPECT_FALSE(p->delivered[2][0]->image);
        util::disableGlobalTimerStats();
    }
}

// An auxiliary colour camera with radial distortion, 64 x 48 pixels.
const std::string kDistortedColourCalibration =
    R"({"cameras":[{"focalLengthX":100,"focalLengthY":100,"principalPointX":16,"principalPointY":12,"imageWidth":32,"imageHeight":24,"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}],)"
    R"("auxiliary":[{"rgbToPrimary":[[1,0,0],[0,1,0],[0,0,1]],"imageWidth":64,"imageHeight":48,)"
    R"("focalLengthX":40,"focalLengthY":40,"principalPointX":32,"principalPointY":24,)"
    R"("distortionCoefficients":[-0.3,0.08,0,0,0,0,0,0]}]})";

// With undistortColor the colour frames of a distorted auxiliary camera come
// in a pinhole camera of the same focal length, resampled as OpenCV's
// undistortion maps them; without it they come as recorded.
TEST(ReplayOutputs, DistortedColourFramesAreUndistortedOnRequest) {
    auto raw = playRgbVideo("", kDistortedColourCalibration, "64x48");
    auto undistorted = playRgbVideo("undistortColor: True", kDistortedColourCalibration, "64x48");
    for (Played* p : {raw.get(), undistorted.get()}) {
        const std::vector<int> tags = triggerTags(*p->log);
        ASSERT_EQ(tags.size(), 3u);
        p->log->outputCallback(output(tags[0]));
        p->log->outputCallback(output(tags[1]));
        ASSERT_EQ(p->delivered.size(), 2u);
        for (const Frames& frames : p->delivered) {
            ASSERT_EQ(frames.size(), 1u);
            ASSERT_TRUE(frames[0]->image);
            ASSERT_TRUE(frames[0]->cameraPose.camera);
        }
    }
    const tavirel::Camera& recorded = *raw->delivered[0][0]->cameraPose.camera;
    const tavirel::Camera& pinhole = *undistorted->delivered[0][0]->cameraPose.camera;
    // Every frame in the same undistorted camera.
    EXPECT_EQ(undistorted->delivered[1][0]->cameraPose.camera.get(), &pinhole);
    const tavirel::Matrix3x3 k = pinhole.getIntrinsicMatrix();
    EXPECT_NEAR(k[0][0], 40.0, 1e-9);
    EXPECT_NEAR(k[1][1], 40.0, 1e-9);
    EXPECT_NEAR(k[0][2], 32.0, 1e-9);
    EXPECT_NEAR(k[1][2], 24.0, 1e-9);
    // A ray off the axis lands further out in the pinhole image than in the
    // barrel-distorted one.
    tavirel::PixelCoordinates a{}, b{};
    ASSERT_TRUE(recorded.rayToPixel({0.5, 0.0, 1.0}, a));
    ASSERT_TRUE(pinhole.rayToPixel({0.5, 0.0, 1.0}, b));
    EXPECT_NEAR(b.x, 52.0f, 1e-4);
    EXPECT_LT(a.x, b.x - 1.0f);

    for (std::size_t k2 = 0; k2 < 2; ++k2) {
        SCOPED_TRACE(k2);
        const cv::Mat source =
            dynamic_cast<const util::Bitmap&>(*raw->delivered[k2][0]->image).getMat();
        const cv::Mat result =
            dynamic_cast<const util::Bitmap&>(*undistorted->delivered[k2][0]->image).getMat();
        ASSERT_EQ(result.size(), source.size());
        ASSERT_EQ(result.type(), source.type());
        const cv::Matx33d camera(40, 0, 32, 0, 40, 24, 0, 0, 1);
        const std::vector<double> distortion = {-0.3, 0.08, 0, 0, 0, 0, 0, 0};
        cv::Mat mapX, mapY, reference;
        cv::initUndistortRectifyMap(camera, distortion, cv::noArray(), camera, source.size(),
                                    CV_32FC1, mapX, mapY);
        cv::remap(source, reference, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        EXPECT_GT(cv::norm(result, source, cv::NORM_L1) / source.total(), 10.0);
        // Away from the border, where both sample inside the recorded image:
        // grey levels within interpolation error.
        const cv::Rect inner(8, 6, 48, 36);
        EXPECT_LT(cv::norm(result(inner), reference(inner), cv::NORM_L1) / inner.area(), 1.5);
    }
}

}  // namespace

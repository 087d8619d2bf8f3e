/*
 * Tests the filter that joins video images to input samples, and the helper that turns a camera
 * calibration by quarter turns. Scripted samples feed the filter from upstream, lists of in-memory
 * bitmaps take the place of video files, and the tests look at the images, sizes, camera
 * parameters, warnings and errors that come out. The videos of one set share a reset counter owned
 * by the test, which is how a restart of the input is seen from outside. Pixel values follow a
 * formula, so a single pixel tells which frame was read and where a turn moved it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/LU>

#include "replay/filters/input_filters.hpp"
#include "replay/video/quarter_turns.hpp"
#include "tests/replay/scripted_input.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using odometry::InputSample;
using replay_test::framesSample;
using replay_test::readAll;
using replay_test::script;

// Frames in order from a list; the list entry null gives no bitmap, a 0 × 0
// bitmap a bad frame. Counts resets.
class ListVideoInput : public replay::VideoInput {
public:
    // The counter belongs to the test and is only pointed at, so it must outlive the filter that
    // ends up owning this input.
    ListVideoInput(std::vector<std::shared_ptr<util::Bitmap>> frames, int* resets)
        : frames(std::move(frames)), resets(resets) {}

    void getResolution(int& width, int& height) override {
        width = 8;
        height = 6;
    }
    bool getFps(double& fps) override {
        fps = 30.0;
        return true;
    }
    bool getColorFormat(int& format) override {
        format = static_cast<int>(tavirel::ColorFormat::GRAY);
        return true;
    }
    // The index asked for is ignored: frames come in list order, one per call. Past the end the
    // answer is an empty bitmap, not null, and `next` stays where it is, so further calls answer
    // the same until reset().
    std::shared_ptr<util::Bitmap> readFrame(int) override {
        if (next >= frames.size())
            return std::shared_ptr<util::Bitmap>(util::Bitmap::createEmpty());
        return frames[next++];
    }
    void setTargetSize(int, int) override {}
    void preload() override {}
    // Adds one per video, so restarting a set of two cameras raises the shared counter by 2.
    void reset() override {
        next = 0;
        ++*resets;
    }

private:
    std::vector<std::shared_ptr<util::Bitmap>> frames;
    std::size_t next = 0;
    int* resets;
};

// An 8 × 6 grey image whose pixel (x, y) is 10 y + x + value.
std::shared_ptr<util::Bitmap> image(int value) {
    std::shared_ptr<util::Bitmap> b = util::Bitmap::create(8, 6, 1, util::DataType::UINT8);
    // The formula runs from 0 to 57 (10 * 5 + 7), so `value` can go up to 198 before a pixel wraps
    // around in its byte. Within one image no two pixels are equal, because x stays below 10.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            b->getMat().at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(10 * y + x + value);
    return b;
}

// Gives camera c the c-th list of frames, with keys counted from 0. The scale is only noted beside
// the sizes; the bitmaps stay 8 × 6 whatever it is.
std::unique_ptr<replay::VideoInputSet> videosOf(
    std::vector<std::vector<std::shared_ptr<util::Bitmap>>> cameras, int* resets,
    double scale = 1.0) {
    auto set = std::make_unique<replay::VideoInputSet>();
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        set->inputs[static_cast<int>(c)] = std::make_unique<ListVideoInput>(cameras[c], resets);
        set->sizes[static_cast<int>(c)] = {8, 6, 8, 6, scale};
    }
    return set;
}

// Each case sends one frame sample and then a gyroscope sample. A dropped frame set must still
// come out as a sample, only without frames and images, and must not disturb the one behind it.
TEST(FilterReadImages, DecodesFramesAndDropsBadOrMissingOnes) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<util::Bitmap>> frames;
        // Set on the sample's frame, not on the video. The case that uses it has an empty frame
        // list, so its good result cannot come from pixels of the video.
        bool missingBitmap;
        bool shouldSkip;
        bool good;
        std::string warnings;
    };
    // A null bitmap and an empty one both cost the sample its frames, but only the empty one is
    // reported with a warning.
    const Case cases[] = {
        {"decoded", {image(0)}, false, false, true, ""},
        {"no bitmap", {nullptr}, false, false, false, ""},
        {"bad frame",
         {std::shared_ptr<util::Bitmap>(util::Bitmap::createEmpty())},
         false,
         false,
         false,
         "Tavirel WARN: Discarding a bad frame 0 of camera 0.\n"},
        {"missing bitmap", {}, true, false, true, ""},
        {"skipped", {image(0)}, false, true, false, ""},
    };
    for (const Case& c : cases) {
        int resets = 0;
        InputSample s = framesSample(1.0, 0);
        s.frames[0].missingBitmap = c.missingBitmap;
        s.shouldSkip = c.shouldSkip;
        InputSample gyro = replay_test::gyroSample(1.5);
        auto filter = odometry::createFilterReadImages(
            script({s, gyro}), std::make_shared<std::vector<int>>(std::vector<int>{0}),
            videosOf({c.frames}, &resets), true, {-1});
        // Capturing starts once the filter is built, so only the output of reading is compared.
        // The text must match as a whole: an extra warning fails a case as surely as a lost one.
        testing::internal::CaptureStderr();
        const std::vector<InputSample> out = readAll(*filter);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings) << c.name;
        ASSERT_EQ(out.size(), 2u) << c.name;
        EXPECT_EQ(out[0].hasFrames, c.good) << c.name;
        EXPECT_EQ(out[0].hasImages, c.good) << c.name;
        EXPECT_TRUE(out[1].hasGyroscope) << c.name;
        if (c.good) {
            const util::Bitmap& decoded = *out[0].images.at(0);
            EXPECT_EQ(decoded.getWidth(), 8) << c.name;
            EXPECT_EQ(out[0].frames[0].colorFormat, tavirel::ColorFormat::GRAY) << c.name;
            if (c.missingBitmap) {
                EXPECT_EQ(cv::countNonZero(decoded.getMat()), 0) << "blank";
            }
        }
        // A set dropped because of its bitmap also loses its frame number. Nothing is asked about
        // the number of a sample that was marked to be skipped.
        if (!c.good && !c.shouldSkip) {
            EXPECT_EQ(out[0].frameNumber, -1) << c.name;
        }
    }
}

TEST(FilterReadImages, QuarterTurnsTurnTheImageAndItsCamera) {
    // 5 is a full turn and one more, so it covers counts beyond 3; like 1 and 3 it must swap width
    // and height.
    for (int turns : {1, 2, 3, 5}) {
        int resets = 0;
        InputSample s = framesSample(1.0, 0);
        s.frames[0].width = 8;
        s.frames[0].height = 6;
        // The focal lengths differ so that a swap shows: after an odd number of turns the x focal
        // length must be the old y one, 110.
        s.frames[0].cameraParameters = {100.0, 110.0, 3.0, 2.0};
        const std::shared_ptr<util::Bitmap> source = image(0);
        auto filter = odometry::createFilterReadImages(
            script({s}), std::make_shared<std::vector<int>>(std::vector<int>{0}),
            videosOf({{source}}, &resets), true, {turns});
        const std::vector<InputSample> out = readAll(*filter);
        ASSERT_EQ(out.size(), 1u);
        const cv::Mat& turned = out[0].images.at(0)->getMat();
        const InputSample::Frame& f = out[0].frames[0];
        const bool odd = turns % 2 == 1;
        EXPECT_EQ(turned.cols, odd ? 6 : 8) << turns;
        EXPECT_EQ(f.width, odd ? 6 : 8) << turns;
        EXPECT_EQ(f.height, odd ? 8 : 6) << turns;
        // The principal point lands on the pixel its source pixel went to.
        const int px = static_cast<int>(f.cameraParameters.principalPointX);
        const int py = static_cast<int>(f.cameraParameters.principalPointY);
        // Mat::at takes the row first, so (2, 3) is x = 3, y = 2, whose value is 10 * 2 + 3 = 23.
        // No other pixel has it, so equality pins down the exact place.
        EXPECT_EQ(turned.at<std::uint8_t>(py, px), source->getMat().at<std::uint8_t>(2, 3))
            << turns;
        EXPECT_EQ(f.cameraParameters.focalLengthX, odd ? 110.0 : 100.0) << turns;
        EXPECT_EQ(source->getMat().cols, 8) << "the decoded bitmap is left alone";
    }
}

TEST(FilterReadImages, ScalesCameraParametersAndRestartsVideosWithTheInput) {
    int resets = 0;
    InputSample first = framesSample(1.0, 0, 2);
    first.frames[0].cameraParameters = {100.0, 100.0, 40.0, 30.0};
    InputSample second = framesSample(1.1, 1, 2);
    auto cameras = std::make_shared<std::vector<int>>(std::vector<int>{0, 1});
    // Kept in a variable, unlike in the other tests, because the script is rewound later
    // underneath the filter that reads from it.
    auto upstream = script({first, second});
    auto filter = odometry::createFilterReadImages(
        upstream, cameras,
        videosOf({{image(0), image(1), image(0)}, {image(5), image(6), image(5)}}, &resets, 0.5),
        true, {-1});
    const std::vector<InputSample> out = readAll(*filter);
    ASSERT_EQ(out.size(), 2u);
    // The scale 0.5 applies to focal lengths and principal point alike: 100 becomes 50, and 30
    // becomes 15.
    EXPECT_EQ(out[0].frames[0].cameraParameters.focalLengthX, 50.0);
    EXPECT_EQ(out[0].frames[0].cameraParameters.principalPointY, 15.0);
    // Camera 1's second frame is image(6), whose corner pixel is 0 + 0 + 6.
    EXPECT_EQ(out[1].images.at(1)->getMat().at<std::uint8_t>(0, 0), 6);
    // The input starting over (frame number back to 0) restarts every video.
    upstream->reset();
    InputSample again;
    ASSERT_TRUE(filter->read(again));
    // One reset for each of the two videos. The very first sample also had frame number 0 and must
    // not have caused a restart, or the count would be higher.
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(again.images.at(1)->getMat().at<std::uint8_t>(0, 0), 5);
}

// Without decoding, samples still count as having images although the image map stays empty, and
// each camera keeps the size found at the first sample.
TEST(FilterReadImages, WithoutDecodingTheFirstSizesAreImposed) {
    int resets = 0;
    InputSample first = framesSample(1.0, 0, 2);
    first.frames[0].width = 320;
    first.frames[0].height = 240;
    InputSample later = framesSample(1.1, 1, 2);
    // A size that disagrees with the first sample's must be overwritten: 320 is expected for both
    // samples.
    later.frames[0].width = 1;
    auto filter = odometry::createFilterReadImages(
        script({first, later}), std::make_shared<std::vector<int>>(std::vector<int>{0, 1}),
        videosOf({{}, {}}, &resets), false, {-1});
    const std::vector<InputSample> out = readAll(*filter);
    ASSERT_EQ(out.size(), 2u);
    for (const InputSample& s : out) {
        EXPECT_TRUE(s.hasImages && s.images.empty());
        EXPECT_EQ(s.frames[0].width, 320);
        EXPECT_EQ(s.frames[1].width, 8);  // from the video's resolution
        EXPECT_FALSE(s.frames[0].autoCamera);
    }

    // The list names camera 2 while the set has a video for camera 0 only, so there is nowhere to
    // get a size from. The error belongs to the first read; building the filter must succeed.
    auto missing = odometry::createFilterReadImages(
        script({framesSample(1.0, 0, 3)}), std::make_shared<std::vector<int>>(std::vector<int>{2}),
        videosOf({{}}, &resets), false, {-1});
    InputSample s;
    EXPECT_EQ(test_support::messageOf([&] { missing->read(s); }),
              "Tavirel error: Could not determine video resolution for camera #2. Is the video "
              "file missing?");

    // A camera list the filter fills itself reads no pixels either, and
    // marks the frames as chosen automatically.
    auto cameras = std::make_shared<std::vector<int>>();
    auto automatic =
        odometry::createFilterReadImages(script({framesSample(1.0, 0, 2)}), cameras,
                                         videosOf({{image(0)}, {image(0)}}, &resets), true, {-1});
    const std::vector<InputSample> chosen = readAll(*automatic);
    ASSERT_EQ(chosen.size(), 1u);
    // The choice is written into the list shared with the caller, here one entry for each of the
    // sample's two frames.
    EXPECT_EQ(*cameras, (std::vector<int>{0, 1}));
    EXPECT_TRUE(chosen[0].images.empty());
    EXPECT_TRUE(chosen[0].frames[1].autoCamera);
    EXPECT_EQ(chosen[0].frames[1].width, 8);
}

TEST(QuarterTurns, CalibrationTurnsWithTheImage) {
    api::CameraCalibration calibration;
    calibration.intrinsics.focalLengthX = 100.0;
    calibration.intrinsics.focalLengthY = 120.0;
    calibration.intrinsics.principalPointX = 3.0;
    calibration.intrinsics.principalPointY = 2.0;
    calibration.imageWidth = 8;
    calibration.imuToCamera = Eigen::Matrix4d::Identity();
    // The offset makes the order of multiplication visible. With the turn applied after the old
    // transform the point checked below lands at y = 1; applied before it, y would be 0.5.
    calibration.imuToCamera(0, 3) = 0.5;
    const Eigen::Matrix4d original = calibration.imuToCamera;
    replay::rotateCameraCalibration(calibration, 8, 6, 1);
    EXPECT_EQ(calibration.intrinsics.focalLengthX, 120.0);
    EXPECT_EQ(calibration.intrinsics.principalPointX, 3.0);  // 6 - 1 - 2
    EXPECT_EQ(calibration.intrinsics.principalPointY, 3.0);
    EXPECT_EQ(calibration.imageWidth, 6);
    // A point on the old camera x axis lies on the new y axis.
    const Eigen::Vector4d x =
        (calibration.imuToCamera * original.inverse()) * Eigen::Vector4d(1, 0, 0, 1);
    EXPECT_NEAR(x.y(), 1.0, 1e-12);
    // One turn and three more make a full turn, so everything must return to the start. The size
    // passed is that of the already turned image, 6 × 8: x takes the old y, 3, and y becomes 6 - 1
    // - 3 = 2.
    replay::rotateCameraCalibration(calibration, 6, 8, 3);
    EXPECT_EQ(calibration.intrinsics.focalLengthX, 100.0);
    EXPECT_EQ(calibration.intrinsics.principalPointX, 3.0);
    EXPECT_EQ(calibration.intrinsics.principalPointY, 2.0);
    // Compared approximately, since the matrix went through multiplications by rotations.
    EXPECT_TRUE(calibration.imuToCamera.isApprox(original));
}

}  // namespace

// Recording datasets from data.jsonl: the inertial pairing, the time bases,
// repeated frame lines and poses, and recordings written by the engine's
// recorder and by the simulator.

#include "tavirel/calibration/vio_dataset.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.hpp"
#include "recorder/recorder.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/calibration_samples/chessboard_recording.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"

namespace {

using rigcal::LoadDatasetArgs;

// `std::to_string` writes six decimals, so test times must not need more than microseconds. The
// closing newline lets the lines of a recording be joined with `+`.
std::string gyro(double t, double x) {
    return "{\"time\": " + std::to_string(t) +
           ", \"sensor\": {\"type\": \"gyroscope\", \"values\": [" + std::to_string(x) +
           ", 0, 0]}}\n";
}
// Only the x value varies. The constant y = 1 must survive interpolation unchanged, which the
// pairing test checks.
std::string accel(double t, double x) {
    return "{\"time\": " + std::to_string(t) +
           ", \"sensor\": {\"type\": \"accelerometer\", \"values\": [" + std::to_string(x) +
           ", 1, 2]}}\n";
}
std::string frame(double t) {
    return "{\"time\": " + std::to_string(t) + ", \"frames\": [{\"cameraInd\": 0}]}\n";
}
// Only w is set, so w = 2 gives a rotation that needs scaling to unit length and w = 0 one that
// cannot be scaled.
std::string pose(double t, double w) {
    return "{\"time\": " + std::to_string(t) +
           ", \"groundTruth\": {\"position\": {\"x\": 1, \"y\": 2, \"z\": 3}, "
           "\"orientation\": {\"w\": " +
           std::to_string(w) + ", \"x\": 0, \"y\": 0, \"z\": 0}}}\n";
}

// A folder recording whose one camera is a PNG folder of `images` 4 × 3 frames.
std::string pngRecording(const test_support::TempDir& dir, const std::string& jsonl,
                         int images = 20) {
    // The folder name is fixed, so a second recording in the same `TempDir` would write into the
    // first. Tests that need two use two directories.
    const std::string folder = dir.file("recording");
    std::filesystem::create_directories(folder + "/video");
    for (int i = 0; i < images; ++i) {
        // Image i is a uniform grey of 10 · i, which identifies it after loading. The value fits a
        // byte up to image 25.
        std::vector<unsigned char> grey(12, static_cast<unsigned char>(10 * i));
        char name[32];
        // Zero padding makes the order of the names the same as the order of the numbers.
        std::snprintf(name, sizeof name, "/video/%05d.png", i);
        EXPECT_EQ(lodepng::encode(folder + name, grey, 4, 3, LCT_GREY, 8), 0u);
    }
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // caller loads the folder.
    std::ofstream(folder + "/data.jsonl") << jsonl;
    return folder;
}

std::shared_ptr<rigcal::VioDataset> load(const std::string& folder, double shift = 0.0) {
    LoadDatasetArgs args;
    args.dataset_path = folder;
    args.shift_frame_timestamps_seconds = shift;
    return rigcal::loadDataset(args);
}

TEST(RecordingDataset, PairsGyroscopeSamplesWithInterpolatedAccelerometerValues) {
    const test_support::TempDir dir;
    // The times are multiples of 1/16 s, exact in binary, so the nanosecond values can be compared
    // exactly. The line order matters too: the samples at 1.0625 and 1.1875 come before the later
    // accelerometer line they are interpolated with.
    const std::string text = gyro(0.9375, 9) + accel(1.0, 10) + gyro(1.0625, 1) + gyro(1.0625, 99) +
                             accel(1.125, 20) + gyro(1.125, 2) + gyro(1.1875, 3) + accel(1.25, 40) +
                             accel(1.1875, 0) + gyro(1.5, 4);
    const auto dataset = load(pngRecording(dir, text));
    const auto& g = dataset->gyroData();
    const auto& a = dataset->accelData();
    // 0.9375 is before any accelerometer sample, the repeated 1.0625 and the
    // earlier accelerometer sample are dropped, 1.5 is after the last
    // accelerometer sample; 1.125 falls on an accelerometer time.
    ASSERT_EQ(g.size(), 3u);
    ASSERT_EQ(a.size(), 3u);
    // Times count from the first paired sample, 1.0625 s. Its accelerometer value is halfway
    // between 10 at 1.0 and 20 at 1.125, so 15; the one at 1.1875 is halfway between 20 and 40, so
    // 30.
    const struct {
        std::int64_t t;
        double gyroscope, accelerometer;
    } expected[] = {{0, 1, 15}, {62500000, 2, 20}, {125000000, 3, 30}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g[i].timestamp_ns, expected[i].t);
        EXPECT_EQ(a[i].timestamp_ns, expected[i].t);
        EXPECT_EQ(g[i].x, expected[i].gyroscope);
        EXPECT_NEAR(a[i].x, expected[i].accelerometer, 1e-9);
        EXPECT_NEAR(a[i].y, 1.0, 1e-12);
    }
    EXPECT_TRUE(dataset->hasImu());
    // Without gyroscope samples there is no IMU.
    const test_support::TempDir other;
    EXPECT_FALSE(load(pngRecording(other, accel(1.0, 1) + accel(1.1, 2) + frame(1.0)))->hasImu());
}

TEST(RecordingDataset, TimeBasesShiftAndRecordedTimes) {
    // `images` and `imu` count from t0, `recorded` holds the times as written, all in nanoseconds.
    // In the second case t0 is the first paired gyroscope sample, 1.125, not the accelerometer
    // line at 1.0, so the frame at 1.5 lands at 0.375 s.
    const struct {
        const char* what;
        std::string text;
        double shift;
        std::vector<std::int64_t> images, recorded, imu;
    } cases[] = {
        {"a frame line first sets t0",
         frame(2.0) + accel(2.0, 1) + accel(2.25, 1) + gyro(2.125, 0) + frame(2.5),
         0.0,
         {0, 500000000},
         {2000000000, 2500000000},
         {125000000}},
        {"an IMU sample first sets t0",
         accel(1.0, 1) + accel(1.25, 1) + gyro(1.125, 0) + frame(1.5),
         0.0,
         {375000000},
         {1500000000},
         {0}},
        {"shifted frames, recorded times unshifted",
         frame(3.0) + frame(3.5),
         0.5,
         {500000000, 1000000000},
         {3000000000, 3500000000},
         {}},
        {"repeated and earlier frame times give no image",
         frame(1.0) + frame(1.0) + frame(0.75) + frame(1.25),
         0.0,
         {0, 250000000},
         {1000000000, 1250000000},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test_support::TempDir dir;
        const auto dataset = load(pngRecording(dir, c.text), c.shift);
        EXPECT_EQ(dataset->imageTimestamps(), c.images);
        EXPECT_EQ(dataset->recordedTimestamps(), c.recorded);
        std::vector<std::int64_t> imu;
        // Without IMU lines the list stays empty, which is what the last two cases expect.
        for (const auto& s : dataset->gyroData())
            imu.push_back(s.timestamp_ns);
        EXPECT_EQ(imu, c.imu);
    }
}

TEST(RecordingDataset, RepeatedPosesAndExtraFrameLines) {
    const test_support::TempDir dir;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto dataset =
        load(pngRecording(dir,
                          pose(1.0, 1) + pose(1.0, 1) + pose(0.5, 1) + pose(1.5, 2) + frame(1.0) +
                              frame(1.125) + frame(1.25),
                          2));
    // Two warnings: one for the repeated 1.0 and one for 0.5, which goes back in time but gets the
    // same text. The poses at 1.0 and 1.5 remain.
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "Warning: duplicate timestamp in pose data\nWarning: duplicate timestamp in pose data\n");
    // Three frame lines meet two images, so the line with index 2 has no picture and is skipped
    // with a message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Frame index 2 is higher than number of PNG images 2 skipping it.\n");
    EXPECT_EQ(dataset->groundTruthTimestamps(), (std::vector<std::int64_t>{0, 500000000}));
    ASSERT_EQ(dataset->groundTruthPoses().size(), 2u);
    EXPECT_NEAR(dataset->groundTruthPoses()[1].unitQuaternion().w(), 1.0,
                1e-15);  // scaled to unit length
    EXPECT_EQ(dataset->groundTruthPoses()[1].translation(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(dataset->imageTimestamps().size(), 2u);
    int width = 0, height = 0;
    dataset->imageSize(width, height);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 3);
    // PNG frames by frame-line index, as grey × 256.
    const auto images = dataset->imagesAt(125000000);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ((*images[0].image)(3, 2), 10 * 256);

    const test_support::TempDir bad;
    // GoogleTest allows one stderr capture at a time, so the earlier one had to be fetched before
    // this starts, and this one is fetched at the end.
    testing::internal::CaptureStderr();
    // A quaternion of length zero has no direction to scale, so loading must fail instead of
    // producing a pose.
    EXPECT_NE(test_support::messageOf([&] {
                  load(pngRecording(bad, pose(1.0, 0) + frame(1.0)));
              }).find("below 1e-10"),
              std::string::npos);
    testing::internal::GetCapturedStderr();
}

TEST(RecordingDataset, RefusesMissingPieces) {
    const test_support::TempDir dir;
    // Stays active until the matching fetch further down, which keeps what the failing loads print
    // out of the test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(test_support::messageOf([&] { load(dir.file("nothing")); }),
              "Tavirel No dataset found in: " + dir.file("nothing"));
    std::filesystem::create_directories(dir.file("empty"));
    EXPECT_EQ(test_support::messageOf([&] { load(dir.file("empty")); }),
              "Tavirel No video found in: " + dir.file("empty"));
    // A file with a video suffix is not enough: `data2.mp4` alone, without a first video, still
    // counts as no video.
    std::ofstream(dir.file("empty/data2.mp4")) << "x";
    EXPECT_EQ(test_support::messageOf([&] { load(dir.file("empty")); }),
              "Tavirel No video found in: " + dir.file("empty"));
    EXPECT_EQ(test_support::messageOf([&] { tavirel::calibration::joinPath("", "x"); }),
              "Tavirel Cannot join string to empty path.");
    // A slash already at the end of the folder is not doubled.
    EXPECT_EQ(tavirel::calibration::joinPath("a/", "b"), "a/b");
    LoadDatasetArgs args;
    // The recording itself is complete, so the missing base calibration is the only reason left
    // for the load to fail.
    args.dataset_path = pngRecording(dir, frame(1.0));
    args.base_calibration_path = dir.file("none.json");
    EXPECT_EQ(test_support::messageOf([&] { rigcal::loadDataset(args); }),
              "Tavirel Base calibration not found at: " + dir.file("none.json"));
    // An image size that is not known is an error, not a silent −1.
    std::filesystem::remove_all(dir.file("recording/video"));
    std::filesystem::create_directories(dir.file("recording/video"));
    testing::internal::CaptureStdout();
    // Loading succeeds even with an empty image folder; the error comes only when the image size
    // is asked for.
    const auto dataset = load(dir.file("recording"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Frame index 0 is higher than number of PNG images 0 skipping it.\n");
    int width = 0, height = 0;
    EXPECT_NE(
        test_support::messageOf([&] { dataset->imageSize(width, height); }).find("is not known"),
        std::string::npos);
    testing::internal::GetCapturedStderr();
    // Video suffixes are case-sensitive.
    args.dataset_path = "in.MKV";
    // The decision rests on the path text alone; neither file is created by this test.
    EXPECT_FALSE(rigcal::isVideoPath(args));
    args.dataset_path = "in.mkv";
    EXPECT_TRUE(rigcal::isVideoPath(args));
}

TEST(RecordingDataset, LoadsARecordingOfTheEnginesRecorder) {
    const test_support::TempDir dir;
    const auto pairs = calibration_samples::opencvStereoPairs();
    const cv::Mat left = cv::imread(pairs[0].first, cv::IMREAD_GRAYSCALE);
    const cv::Mat right = cv::imread(pairs[0].second, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(left.empty());
    odometry::Parameters parameters;
    {
        // The inner scope destroys the recorder before the folder is loaded, so loading does not
        // compete with a recorder that is still open.
        auto recorder = recorder::Recorder::create(dir.path(), parameters);
        for (int k = 0; k < 40; ++k) {
            const double t = 10.0 + 0.005 * k;
            recorder->recordGyro(t, {0.01, 0.02, 0.03});
            // Each accelerometer sample follows its gyroscope sample by 1 ms. So the gyroscope
            // sample of k = 0 has nothing before it to interpolate from, while the other 39 lie
            // between two accelerometer samples.
            recorder->recordAcc(t + 0.001, {0.0, 0.0, 9.81});
            // True for k = 5, 15, 25 and 35, which gives the four frames expected below.
            if (k % 10 == 5) {
                recorder::Intrinsics intrinsics{500.0, 501.0, 320.0, 240.0};
                recorder->recordStereoFrame(t, left.cols, left.rows, left.data, right.data,
                                            &intrinsics, &intrinsics, tavirel::ColorFormat::GRAY,
                                            20.0f);
            }
        }
    }
    const auto dataset = load(dir.path());
    EXPECT_EQ(dataset->cameraCount(), 2u);
    EXPECT_TRUE(dataset->hasImu());
    EXPECT_EQ(dataset->gyroData().size(), 39u);  // the first precedes every accelerometer sample
    ASSERT_EQ(dataset->imageTimestamps().size(), 4u);
    // Repeats the arithmetic of the loop for k = 5, about 10.025 s, so that rounding and
    // truncation to nanoseconds agree.
    EXPECT_EQ(dataset->recordedTimestamps()[0],
              static_cast<std::int64_t>((10.0 + 0.005 * 5) * 1e9));
    for (std::int64_t t : dataset->imageTimestamps()) {
        const auto images = dataset->imagesAt(t);
        ASSERT_EQ(images.size(), 2u);
        ASSERT_EQ(images[0].image->w, 640u);
        // H.264 is lossy: close to the photographs, not equal.
        double difference = 0;
        for (int y = 0; y < left.rows; ++y)
            for (int x = 0; x < left.cols; ++x)
                difference +=
                    std::abs((*images[1].image)(x, y) / 256.0 - right.at<std::uint8_t>(y, x));
        // The mean absolute difference in grey levels of 0 to 255. Comparing the second image with
        // the right photograph also checks the camera order.
        EXPECT_LT(difference / left.total(), 3.0);
    }
}

TEST(RecordingDataset, LoadsASimulatorRecordingWithItsGroundTruth) {
    const test_support::TempDir dir;
    sim::SequenceConfig config = sim::fixtureConfig(sim::TrajectoryKind::Walking);
    config.trajectory.duration = 1.0;
    const auto sequence = sim::createSequence(config);
    sim::RecordingOptions options;
    // Needed for the exact pixel comparison at the end of the test; a lossy video would change
    // grey values.
    options.lossless = true;
    options.renderThreads = 2;
    sim::writeRecording(*sequence, dir.path(), options);
    const auto dataset = load(dir.path());
    EXPECT_EQ(dataset->cameraCount(), 2u);
    int frames = 0;
    // Dropped frames leave neither an image nor a ground-truth pose, so both lists are compared
    // with the count of the remaining ones.
    for (int k = 0; k < sequence->frameCount(); ++k)
        frames += sequence->isDropped(k) ? 0 : 1;
    EXPECT_EQ(static_cast<int>(dataset->imageTimestamps().size()), frames);
    EXPECT_EQ(static_cast<int>(dataset->groundTruthTimestamps().size()), frames);
    // Pairing discards gyroscope samples without accelerometer samples on both sides, so a tenth
    // may be missing.
    EXPECT_GT(dataset->gyroData().size(), sequence->imuSamples().size() * 9 / 10);
    // Ground truth at the capture times: the IMU poses of the trajectory.
    const sim::FrameTruth truth = sequence->frameTruth(0);
    EXPECT_LT((dataset->groundTruthPoses()[0].translation() - truth.imu.position).norm(), 1e-6);
    const auto images = dataset->imagesAt(dataset->imageTimestamps()[0]);
    ASSERT_EQ(images.size(), 2u);
    // Frame 0 of camera 1 is rendered again and must match the loaded image exactly: an 8-bit grey
    // g is stored as g · 256. Mismatches are counted so that a failure reports one number and not
    // one line per pixel.
    const cv::Mat rendered = sequence->render(0, 1).image;
    int differing = 0;
    for (int y = 0; y < rendered.rows; ++y)
        for (int x = 0; x < rendered.cols; ++x)
            differing += (*images[1].image)(x, y) != rendered.at<std::uint8_t>(y, x) * 256;
    EXPECT_EQ(differing, 0);
}

}  // namespace

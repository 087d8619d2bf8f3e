/*
 * Checks the filters that repeat, thin out, cut, pause, shift or dim a stream of samples. Each
 * test scripts an upstream stage, wraps it in one filter and compares what readAll or single reads
 * deliver. Many filters clear parts of a sample and still deliver it, so the number of delivered
 * samples and their remaining content are checked separately. Bitmaps are shared by pointer
 * between the input and the samples passed on, which is why several tests look at the decoded
 * image again after the filter has run.
 */
#include "replay/filters/input_filters.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/replay/scripted_input.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"
#include "util/geodesy.hpp"
#include "util/string_utils.hpp"

namespace {

using odometry::InputSample;
using replay_test::framesSample;
using replay_test::gyroSample;
using replay_test::readAll;
using replay_test::script;

// A failed numbered check shows only its id: 12 would give `Tavirel error: x:12`. Taking the ids
// from check_ids.hpp keeps the tests valid when the numbers change.
std::string checkMessage(int id) {
    return util::stringFormat("Tavirel error: x:%d", id);
}

TEST(FilterRepeatInput, LaterPassesMoveOnInTimeAndFeatureIds) {
    InputSample first = framesSample(0.0, 0);
    first.frames[0].features = {{7, 1.0f, 2.0f}};
    first.triggerTag = 3;
    InputSample gnss;
    gnss.time = 4.0;
    gnss.hasGnss = true;
    gnss.gnss.time = 4.0;
    InputSample lidar;
    lidar.time = 6.0;
    lidar.hasLidar = true;
    lidar.lidar.time = 6.0;
    lidar.lidar.endTime = 6.5;
    lidar.lidar.points.resize(1);
    // GNSS, lidar and pose data carry times of their own besides the sample time, down to the
    // single lidar point. Each has to move by the same shift, or the second pass would mix old and
    // new times.
    lidar.lidar.points[0].time = 6.2;
    InputSample pose;
    pose.time = 8.0;
    pose.hasExternalPose = true;
    pose.externalPose.pose.time = 8.0;
    InputSample last = framesSample(10.0, 1);
    last.frames[0].features = {{9, 0.0f, 0.0f}};

    auto upstream = script({first, gnss, lidar, pose, last});
    auto filter = odometry::createFilterRepeatInput(upstream, 2);
    const std::vector<InputSample> out = readAll(*filter);
    ASSERT_EQ(out.size(), 10u);
    // Two passes need one reset, between them; reaching the end of the last pass must not cause
    // another.
    EXPECT_EQ(upstream->resets, 1);
    // The last sample time, 10.0, plus a gap of 0.0001. Without the gap the second pass would
    // start at exactly 10.0 and the strict time order checked below would break at index 5.
    const double shift = 10.0001;
    EXPECT_DOUBLE_EQ(out[5].time, shift);
    EXPECT_DOUBLE_EQ(out[5].frames[0].time, shift);
    EXPECT_EQ(out[5].frames[0].features[0].id, 7 + 10);  // above the largest id 9
    EXPECT_DOUBLE_EQ(out[6].gnss.time, 4.0 + shift);
    EXPECT_DOUBLE_EQ(out[7].lidar.time, 6.0 + shift);
    EXPECT_DOUBLE_EQ(out[7].lidar.endTime, 6.5 + shift);
    EXPECT_DOUBLE_EQ(out[7].lidar.points[0].time, 6.2 + shift);
    EXPECT_DOUBLE_EQ(out[8].externalPose.pose.time, 8.0 + shift);
    // The id offset is the largest id plus one, 9 + 1 = 10. Ids 7 and 9 become 17 and 19, so a
    // feature of the second pass cannot be taken for a track of the first.
    EXPECT_EQ(out[9].frames[0].features[0].id, 9 + 10);
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_GT(out[i].time, out[i - 1].time);
    // The first sample came in with tag 3, so the tag is cleared in the first pass too, not just
    // in the repeated one.
    for (const InputSample& s : out)
        EXPECT_EQ(s.triggerTag, -1);
}

TEST(FilterRepeatInput, CountZeroRepeatsWithoutEnd) {
    for (int count : {0, -1}) {
        auto filter =
            odometry::createFilterRepeatInput(script({gyroSample(0.0), gyroSample(1.0)}), count);
        // The limit of 25 is what ends this loop. With two samples per pass it is reached in the
        // 13th pass, which shows that a count of zero or below does not stop the filter.
        EXPECT_EQ(readAll(*filter, 25).size(), 25u);
    }
}

TEST(FilterConsecutiveCheck, WarnsAboutGapsAndOrderButDropsNothing) {
    std::vector<InputSample> in;
    // 5 is reported because the numbering does not start at zero, and 6 follows it. 8 arrives
    // where 7 was expected, hence `7 -> 8`, and the late 7 is then reported as out of order. The
    // gyroscope sample has no frames and causes no warning.
    for (int n : {5, 6, 8, 7})
        in.push_back(framesSample(n, n));
    in.push_back(gyroSample(9.0));
    auto filter = odometry::createFilterConsecutiveCheck(script(in), false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(readAll(*filter).size(), 5u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: First frame number is 5.\n"
              "Tavirel WARN: Frame metadata indices are not consecutive: 7 -> 8\n"
              "Tavirel WARN: missing / duplicate / out-of-order frame 7\n");
}

TEST(FilterSubsampling, KeepsEveryNthFrameAndImuSample) {
    std::vector<InputSample> in;
    for (int n = 0; n < 7; ++n) {
        InputSample f = framesSample(n, n);
        f.hasImages = true;
        // Only the hasImages flag matters to this test, so the entry needs no bitmap.
        f.images[0] = nullptr;
        in.push_back(f);
        InputSample imu;
        imu.time = n + 0.5;
        imu.hasAccelerometer = true;
        imu.hasGyroscope = n % 2 == 0;  // gyroscope counted on its own
        in.push_back(imu);
    }
    auto frames = readAll(*odometry::createFilterFrameSub(script(in), 3));
    std::vector<int> kept;
    for (const InputSample& s : frames) {
        if (s.hasFrames)
            kept.push_back(s.frameNumber);
        // A sample that lost its frames may still be delivered with its frame number. Its images
        // must then be gone too, or a later stage would see images without frames.
        if (!s.hasFrames && s.frameNumber >= 0) {
            EXPECT_FALSE(s.hasImages);
        }
    }
    EXPECT_EQ(kept, (std::vector<int>{0, 3, 6}));

    auto imu = readAll(*odometry::createFilterImuSub(script(in), 2));
    std::vector<double> accelerometer, gyroscope;
    for (const InputSample& s : imu) {
        if (s.hasAccelerometer)
            accelerometer.push_back(s.time);
        if (s.hasGyroscope)
            gyroscope.push_back(s.time);
    }
    EXPECT_EQ(accelerometer, (std::vector<double>{0.5, 2.5, 4.5, 6.5}));
    // Gyroscope values exist at 0.5, 2.5, 4.5 and 6.5, and every second one is kept. With one
    // counter for both sensors, all four would have survived, because they fall on the kept
    // accelerometer samples.
    EXPECT_EQ(gyroscope, (std::vector<double>{0.5, 4.5}));

    // A factor of zero is refused when the filter is created; the empty script shows that no
    // sample has to be read.
    EXPECT_EQ(test_support::messageOf([&] { odometry::createFilterFrameSub(script({}), 0); }),
              checkMessage(util::kCheckFrameSubFactor));
    EXPECT_EQ(test_support::messageOf([&] { odometry::createFilterImuSub(script({}), 0); }),
              checkMessage(util::kCheckImuSubFactor));
}

// Frames at base + 0, 1, ... 9 s with a gyroscope sample half a second after
// each; the first frame at `firstFrameTime` instead.
std::vector<InputSample> tenSeconds(double firstFrameTime, double base = 0.0) {
    std::vector<InputSample> in;
    // Gives 20 samples in time order as long as firstFrameTime is not above base + 0.5. With 0.2
    // and base 0 the times are 0.2, 0.5, 1.0, 1.5 and so on up to 9.5.
    for (int i = 0; i < 10; ++i) {
        in.push_back(framesSample(i == 0 ? firstFrameTime : base + i, i));
        in.push_back(gyroSample(base + i + 0.5));
    }
    return in;
}

TEST(FilterStreamBounds, RunUntilSkipUntilAndMaxFrames) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<odometry::InputFilter>(odometry::InputStage)> make;
        double firstFrameTime;
        std::vector<double> times;  // of the delivered samples that are not cleared
        // Counts cleared samples as well: the skip case delivers all 20, of which 14 still have
        // content.
        std::size_t delivered;
    };
    // Limits count from the start time, and a frames sample ends or opens the stream. With limit 2
    // from 0.2 the bound is 2.2: the gyroscope sample at 2.5 still passes and the frame at 3.0
    // ends the run. Skipping 2 from 0.5 clears everything up to and including 2.5. Three frames
    // allow the gyroscope sample after the third, up to 2.5; zero frames end the stream at its
    // first sample.
    const Case cases[] = {
        {"run until 2.5",
         [](auto up) { return odometry::createFilterRunUntil(up, 2.5); },
         0.0,
         // The first frames sample at time 0 does not set the start: frame 1 does.
         {0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5},
         8},
        {"run until 2 from 0.2",
         [](auto up) { return odometry::createFilterRunUntil(up, 2.0); },
         0.2,
         {0.2, 0.5, 1.0, 1.5, 2.0, 2.5},
         6},
        {"skip until 2",
         [](auto up) { return odometry::createFilterSkipUntil(up, 2.0); },
         0.5,
         {3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0, 6.5, 7.0, 7.5, 8.0, 8.5, 9.0, 9.5},
         20},
        {"max frames 3",
         [](auto up) { return odometry::createFilterMaxFrames(up, 3); },
         0.0,
         {0.0, 0.5, 1.0, 1.5, 2.0, 2.5},
         6},
        {"max frames 0",
         [](auto up) { return odometry::createFilterMaxFrames(up, 0); },
         0.0,
         {},
         0},
    };
    for (const Case& c : cases) {
        const std::vector<InputSample> out = readAll(*c.make(script(tenSeconds(c.firstFrameTime))));
        EXPECT_EQ(out.size(), c.delivered) << c.name;
        std::vector<double> times;
        for (const InputSample& s : out) {
            if (!s.isEmpty())
                times.push_back(s.time);
        }
        EXPECT_EQ(times, c.times) << c.name;
    }
}

TEST(FilterPauseData, PausesKindsOverIntervals) {
    // Frames and gyroscope survivors are listed apart because one sample may lose one kind and
    // keep another, and a sample that lost everything can still be delivered.
    struct Case {
        std::string spec;
        std::vector<double> frames;  // times of samples whose frames survive
        std::vector<double> gyro;    // times of samples whose gyroscope survives
        std::size_t delivered;
        std::string warnings;
    };
    const std::vector<double> allFrames = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<double> allGyro = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5};
    // Groups are separated by colons, each a kind followed by start and end pairs, hence the odd
    // token count. Interval ends are exclusive: `frames,2,4` removes frame 3 but keeps 2 and 4.
    // Pausing all kinds to the end stops the stream after 5.0, which makes 11 samples, while
    // `imu,3,end` still delivers all 20 because the frames go on. A malformed group is skipped
    // with a warning and pauses nothing.
    const Case cases[] = {
        {"all,5,end", {0, 1, 2, 3, 4, 5}, {0.5, 1.5, 2.5, 3.5, 4.5}, 11, ""},
        {"all,5,6",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {0.5, 1.5, 2.5, 3.5, 4.5, 6.5, 7.5, 8.5, 9.5},
         20,
         ""},
        {"frames,2,4:gyro,0,1",
         {0, 1, 2, 4, 5, 6, 7, 8, 9},
         {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5},
         20,
         ""},
        {"imu,3,end", allFrames, {0.5, 1.5, 2.5}, 20, ""},
        {"gyro,5", allFrames, allGyro, 20,
         "Tavirel WARN: Failed parsing -pauseData type `gyro,5`. Expected odd number of tokens.\n"},
        {"wobble,1,2", allFrames, allGyro, 20,
         "Tavirel WARN: Failed to parse -pauseData sensor kind `wobble`.\n"},
        {"frames,2,1", allFrames, allGyro, 20,
         "Tavirel WARN: -pauseData end time 1.000000 before start time 2.000000 for `frames`.\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        odometry::ParametersTracker tracker;
        // A reference time of exactly 0 would count as unset: start at 100 s.
        auto filter =
            odometry::createFilterPauseData(script(tenSeconds(100.0, 100.0)), c.spec, tracker);
        const std::vector<InputSample> out = readAll(*filter);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings) << c.spec;
        EXPECT_EQ(out.size(), c.delivered) << c.spec;
        // Times are compared exactly after subtracting the start. That works because multiples of
        // 0.5 of this size have exact double values.
        std::vector<double> frames, gyro;
        for (const InputSample& s : out) {
            if (s.hasFrames)
                frames.push_back(s.time - 100.0);
            if (s.hasGyroscope)
                gyro.push_back(s.time - 100.0);
        }
        EXPECT_EQ(frames, c.frames) << c.spec;
        EXPECT_EQ(gyro, c.gyro) << c.spec;
    }
    odometry::ParametersTracker tracker;
    // A time that is not a number is not handled as warn-and-skip: the exception leaves the create
    // call.
    EXPECT_THROW(odometry::createFilterPauseData(script({}), "frames,a,2", tracker),
                 std::invalid_argument);
}

// Single-channel image with the same value in each pixel, so pixel (0, 0) speaks for the whole
// image.
std::shared_ptr<util::Bitmap> filled(int width, int height, int value) {
    std::shared_ptr<util::Bitmap> b =
        util::Bitmap::createZeros(width, height, 1, util::DataType::UINT8);
    b->getMat().setTo(value);
    return b;
}

TEST(FilterPauseData, OcclusionScalesAndFreezeHoldsImagesWithoutTouchingThem) {
    std::vector<InputSample> in;
    std::vector<std::shared_ptr<util::Bitmap>> decoded;
    for (int i = 0; i < 6; ++i) {
        InputSample s = framesSample(100.0 + i, i);
        // Each frame has its own grey value, 100, 102, ... 110, so a held image can be told from a
        // fresh one.
        decoded.push_back(filled(4, 3, 100 + 2 * i));
        s.hasImages = true;
        s.images[0] = decoded.back();
        in.push_back(s);
    }
    odometry::ParametersTracker tracker;
    tracker.occlusionFactor = 0.5f;
    auto filter =
        odometry::createFilterPauseData(script(in), "occlusion,0.5,1.5:freeze,2.5,4.5", tracker);
    const std::vector<InputSample> out = readAll(*filter);
    ASSERT_EQ(out.size(), 6u);
    // Offset 1 lies in the occlusion interval: 102 * 0.5 = 51. Offsets 3 and 4 lie in the freeze
    // interval, whose first image, 106, is held in place of 108. Offset 5 is past it and shows its
    // own 110.
    const int expected[] = {100, 51, 104, 106, 106, 110};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i].images.at(0)->getMat().at<std::uint8_t>(0, 0), expected[i]) << i;
        // `decoded` holds the same bitmaps as the input samples, so scaling in place would show up
        // here as 51 instead of 102.
        EXPECT_EQ(decoded[i]->getMat().at<std::uint8_t>(0, 0), 100 + 2 * i)
            << "decoded bitmap changed";
    }
}

TEST(FilterPoseOffset, MovesAndTurnsGnssFixes) {
    InputSample fix;
    fix.time = 1.0;
    fix.hasGnss = true;
    fix.gnss.latitude = 60.17;
    fix.gnss.longitude = 24.94;
    fix.gnss.altitude = 10.0;
    fix.gnss.hasOrientation = true;
    fix.gnss.orientation = {0.0, 0.0, 0.0, 1.0};
    InputSample later = fix;
    // About 111 m further north, so the second fix tests the offset away from the first one.
    later.gnss.latitude += 0.001;

    // The position offset is in metres east, north, up, and the quaternion is written with w
    // first. The gyroscope sample has no fix and just has to pass through.
    auto filter = odometry::createFilterPoseOffset(script({fix, later, gyroSample(2.0)}),
                                                   "gnss-pos,1,0,0:gnss-ori,0,0,0,1");
    const std::vector<InputSample> out = readAll(*filter);
    ASSERT_EQ(out.size(), 3u);
    // Both fixes are measured in one local frame, placed at the first fix, which turns degrees
    // into metres for the comparison.
    const util::EnuFrame enu = util::makeEnuFrame(60.17, 24.94, 10.0);
    for (int i = 0; i < 2; ++i) {
        const InputSample& source = i == 0 ? fix : later;
        const Eigen::Vector3d before = enu.wgsToEnu(
            Eigen::Vector3d(source.gnss.latitude, source.gnss.longitude, source.gnss.altitude));
        const Eigen::Vector3d after = enu.wgsToEnu(
            Eigen::Vector3d(out[i].gnss.latitude, out[i].gnss.longitude, out[i].gnss.altitude));
        EXPECT_NEAR((after - before).x(), 1.0, 1e-6) << i;
        EXPECT_NEAR((after - before).y(), 0.0, 1e-6) << i;
        EXPECT_NEAR((after - before).z(), 0.0, 1e-6) << i;
        // Offset w=0, z=1 (a half turn about up) times identity.
        EXPECT_DOUBLE_EQ(out[i].gnss.orientation.z, 1.0);
        EXPECT_DOUBLE_EQ(out[i].gnss.orientation.w, 0.0);
    }

    struct Bad {
        std::string spec;
        std::string warning;
    };
    // A position needs three numbers and an orientation four; these groups have two and three. The
    // last one is complete but names an unknown kind.
    const Bad bad[] = {
        {"gnss-pos,1,2",
         "Tavirel WARN: Failed parsing position for sensor kind `gnss-pos` in "
         "-poseOffset (skipping).\n"},
        {"gnss-ori,1,0,0",
         "Tavirel WARN: Failed parsing orientation for sensor kind `gnss-ori` "
         "in -poseOffset (skipping).\n"},
        {"imu-pos,1,2,3", "Tavirel WARN: Failed to parse -poseOffset sensor kind `imu-pos`.\n"},
    };
    for (const Bad& b : bad) {
        testing::internal::CaptureStderr();
        auto f = odometry::createFilterPoseOffset(script({fix}), b.spec);
        // The capture ends before anything is read, so the warning must come from creating the
        // filter.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), b.warning);
        const std::vector<InputSample> unchanged = readAll(*f);
        EXPECT_DOUBLE_EQ(unchanged.at(0).gnss.latitude, fix.gnss.latitude) << b.spec;
    }
    EXPECT_THROW(odometry::createFilterPoseOffset(script({}), "gnss-pos,x,0,0"),
                 std::invalid_argument);
}

TEST(FilterMatchIntensities, OverTimeAndAcrossTheStereoPair) {
    // Builds a horizontal grey ramp in three equal channels. ramp(20, 1.0) runs from 20 to 140
    // with mean 80, ramp(90, 0.5) from 90 to 150 with mean 120. Neither saturates, and the means
    // start 40 apart, far outside the tolerance of 1 used below.
    auto ramp = [](int offset, double gain) {
        std::shared_ptr<util::Bitmap> b = util::Bitmap::create(16, 8, 3, util::DataType::UINT8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x)
                b->getMat().at<cv::Vec3b>(y, x) =
                    cv::Vec3b::all(cv::saturate_cast<std::uint8_t>(offset + gain * (x * 8)));
        return b;
    };
    // Channel 0 is enough for both kinds of image, as the three input channels are equal and the
    // output has one.
    auto meanOf = [](const util::Bitmap& b) { return cv::mean(b.getMat())[0]; };

    // Over time, weight 1: the second image takes the first one's statistics.
    InputSample a = framesSample(0, 0);
    a.hasImages = true;
    a.images[0] = ramp(20, 1.0);
    InputSample b = framesSample(1, 1);
    b.hasImages = true;
    b.images[0] = ramp(90, 0.5);
    const std::shared_ptr<util::Bitmap> decodedB = b.images[0];
    odometry::ParametersTracker tracker;
    tracker.intensityMatchingWeight = 1.0;
    auto overTime = readAll(*odometry::createFilterMatchIntensities(script({a, b}), 0, tracker));
    ASSERT_EQ(overTime.size(), 2u);
    EXPECT_EQ(overTime[1].images[0]->getMat().type(), CV_8UC1);
    // The frame's format has to follow the image, otherwise a reader would take one-channel data
    // for colour.
    EXPECT_EQ(overTime[1].frames[0].colorFormat, tavirel::ColorFormat::GRAY);
    EXPECT_NEAR(meanOf(*overTime[1].images[0]), meanOf(*overTime[0].images[0]), 1.0);
    EXPECT_EQ(decodedB->getMat().type(), CV_8UC3) << "decoded bitmap changed";

    // Stereo pair: image 1 fully matched to image 0.
    InputSample pair = framesSample(0, 0, 2);
    pair.hasImages = true;
    pair.images[0] = ramp(20, 1.0);
    pair.images[1] = ramp(90, 0.5);
    tracker.intensityMatchingWeight = 0.0;  // not used by the pair mode
    auto stereo = readAll(*odometry::createFilterMatchIntensities(script({pair}), 1, tracker));
    ASSERT_EQ(stereo.size(), 1u);
    EXPECT_NEAR(meanOf(*stereo[0].images[1]), meanOf(*stereo[0].images[0]), 1.0);
    EXPECT_EQ(stereo[0].frames[1].colorFormat, tavirel::ColorFormat::GRAY);

    // Without images the sample passes unchanged; mode 0 without camera 0 fails.
    InputSample noImage = framesSample(0, 0);
    EXPECT_EQ(
        readAll(*odometry::createFilterMatchIntensities(script({noImage}), 0, tracker)).size(), 1u);
    InputSample other = framesSample(0, 0, 2);
    other.hasImages = true;
    // Camera 1 alone has an image. Mode 0 looks up camera 0 and throws during read, not at
    // creation.
    other.images[1] = ramp(0, 1.0);
    auto failing = odometry::createFilterMatchIntensities(script({other}), 0, tracker);
    InputSample s;
    EXPECT_EQ(test_support::messageOf([&] { failing->read(s); }), "invalid map<K, T> key");
}

TEST(ToggledFilters, GnssPauseAndSimulatedOcclusion) {
    InputSample s;
    s.time = 1.0;
    s.hasGnss = s.hasExternalPose = s.hasVelocity = s.hasGyroscope = true;
    s.hasImages = true;
    s.images[0] = filled(2, 2, 200);
    s.hasFrames = true;
    s.frames.resize(1);
    // The four copies share one bitmap, so dimming it in place would also darken the samples still
    // to be read.
    std::vector<InputSample> many(4, s);

    auto gnss = odometry::InputFilterGnssPause::create(script(many));
    odometry::Parameters parameters;
    parameters.tracker.occlusionFactor = 0.25f;
    auto occlusion = odometry::InputFilterSimulatedOcclusion::create(script(many), parameters);

    InputSample out;
    ASSERT_TRUE(gnss->read(out));
    EXPECT_TRUE(out.hasGnss && out.hasExternalPose && out.hasVelocity);
    // toggle returns the new state and applies from the next read on. While it is on, fixes,
    // external poses and velocities are removed, but the gyroscope stays.
    EXPECT_TRUE(gnss->toggle());
    ASSERT_TRUE(gnss->read(out));
    EXPECT_FALSE(out.hasGnss || out.hasExternalPose || out.hasVelocity);
    EXPECT_TRUE(out.hasGyroscope);
    EXPECT_FALSE(gnss->toggle());
    ASSERT_TRUE(gnss->read(out));
    EXPECT_TRUE(out.hasGnss);

    ASSERT_TRUE(occlusion->read(out));
    EXPECT_EQ(out.images[0]->getMat().at<std::uint8_t>(0, 0), 200);
    EXPECT_TRUE(occlusion->toggle());
    ASSERT_TRUE(occlusion->read(out));
    // 200 * 0.25 = 50, while the source bitmap checked next keeps its 200.
    EXPECT_EQ(out.images[0]->getMat().at<std::uint8_t>(0, 0), 50);
    EXPECT_EQ(s.images[0]->getMat().at<std::uint8_t>(0, 0), 200);
}

}  // namespace

/*
 * Writes one-second stereo recordings into temporary folders and compares what can be read back
 * with the sequence they came from. The data lines, calibration, simulation settings and decoded
 * videos are each checked, first for a complete recording and then for one with dropped frames and
 * camera effects. The last two tests cover an ffmpeg that cannot be started and one that starts
 * but fails. Reading the videos needs OpenCV's FFmpeg backend.
 */
#include "tools/sim/recording_writer.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;

// Base configuration for all tests here. The expected counts depend on it: one second at 200 Hz
// gives 201 IMU samples with both ends included, and 10 frames per second give 10 frames. Changing
// the rates or the duration means changing those counts too.
sim::SequenceConfig tinyStereo() {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = 1.0;
    c.trajectory.stationaryPeriods = {{0.0, 0.3}};
    c.trajectory.rampTime = 0.2;
    c.imu.rate = 200.0;
    c.cameras =
        sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::KannalaBrandt4, 64, 48));
    // Only the second camera has a rolling shutter, so one recording shows the calibration both
    // with and without the roll time.
    c.cameras[1].readoutTime = 0.01;
    c.frameRate = 10.0;
    // Shifts the time written for a frame away from its capture time, so a writer that ignored the
    // offset would be noticed.
    c.timeOffset = 0.003;
    c.features.landmarkCount = 0;
    return c;
}

// A file that cannot be opened gives an empty list and no error, so callers have to check that
// they got the lines they expect.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(RecordingWriter, WritesAFolderTheReplayReads) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    const sim::SequenceConfig config = tinyStereo();
    const auto sequence = sim::createSequence(config);
    ASSERT_EQ(sequence->frameCount(), 10);
    sim::writeRecording(*sequence, folder, {});

    const std::vector<std::string> lines = readLines(folder + "/data.jsonl");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "{\"version\":\"1.0.0\"}");
    int gyroscope = 0, accelerometer = 0, frames = 0, truths = 0;
    double lastTime = -1.0;
    // Starts after the version line, which has no time.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const json line = json::parse(lines[i]);
        const double time = line.at("time").get<double>();
        // Equal times are allowed, because the gyroscope and accelerometer lines of one IMU sample
        // share a time.
        EXPECT_GE(time, lastTime) << lines[i];
        lastTime = time;
        if (line.contains("sensor")) {
            const std::string type = line["sensor"]["type"];
            // Each sensor type has its own counter into the same sample list, so the two kinds may
            // interleave freely as long as each is in order. A surplus line makes at() throw.
            const sim::ImuSample& s =
                sequence->imuSamples().at(type == "gyroscope" ? gyroscope : accelerometer);
            const Eigen::Vector3d& expected = type == "gyroscope" ? s.gyroscope : s.accelerometer;
            // Exact equality is intended: the numbers must be written with enough digits to give
            // back the same double when parsed.
            EXPECT_EQ(time, s.time);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(line["sensor"]["values"][k].get<double>(), expected[k]);
            (type == "gyroscope" ? gyroscope : accelerometer)++;
        } else if (line.contains("frames")) {
            EXPECT_EQ(line["number"], frames);
            // The sum is recomputed here and may differ from the writer's in the last bits, hence
            // the comparison within a few units of the last place.
            EXPECT_DOUBLE_EQ(time, sequence->captureTime(frames) + 0.003);
            ++frames;
        } else if (line.contains("groundTruth")) {
            // Ground truth is evaluated at the line's own time, without the camera's time offset.
            const sim::TrajectorySample s = sequence->trajectory().evaluate(time);
            EXPECT_EQ(line["groundTruth"]["position"]["x"].get<double>(), s.position.x());
            EXPECT_EQ(line["groundTruth"]["orientation"]["w"].get<double>(), s.orientation.w());
            EXPECT_EQ(line["groundTruth"]["orientation"]["z"].get<double>(), s.orientation.z());
            ++truths;
        } else {
            ADD_FAILURE() << "unexpected line " << lines[i];
        }
    }
    EXPECT_EQ(gyroscope, 201);
    EXPECT_EQ(accelerometer, 201);
    EXPECT_EQ(frames, 10);
    EXPECT_EQ(truths, 10);
    // The frames line as the recorder writes one for a stereo grey input.
    const std::string firstFrames =
        "{\"frames\":[{\"cameraInd\":0,\"colorFormat\":\"gray\",\"height\":48,\"number\":0,"
        "\"width\":64},"
        "{\"cameraInd\":1,\"colorFormat\":\"gray\",\"height\":48,\"number\":0,\"width\":64}],"
        "\"number\":0,"
        "\"time\":0.023}";
    // The whole text is compared, so key order and number formatting count as well. The time 0.023
    // is the first capture time, 0.02, plus the offset of 0.003.
    bool found = false;
    for (const std::string& line : lines)
        found |= line == firstFrames;
    EXPECT_TRUE(found);

    std::ifstream calibrationFile(folder + "/calibration.json");
    const json calibration = json::parse(calibrationFile);
    ASSERT_EQ(calibration["cameras"].size(), 2u);
    for (int c = 0; c < 2; ++c) {
        const json& camera = calibration["cameras"][c];
        EXPECT_EQ(camera["model"], "kannala-brandt4");
        EXPECT_EQ(camera["focalLengthX"].get<double>(), config.cameras[c].model.fx);
        EXPECT_EQ(camera["principalPointY"].get<double>(), config.cameras[c].model.cy);
        EXPECT_EQ(camera["distortionCoefficients"].get<std::vector<double>>(),
                  config.cameras[c].model.coefficients);
        EXPECT_EQ(camera["imageWidth"], 64);
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 4; ++k) {
                // The matrix is stored as a list of rows. Eigen keeps matrices column by column by
                // default, so copying its memory straight out would transpose it.
                EXPECT_EQ(camera["imuToCamera"][r][k].get<double>(),
                          config.cameras[c].imuToCamera.matrix()(r, k));
            }
        }
        // The roll time is left out for a global shutter and is not written as zero.
        EXPECT_EQ(camera.contains("shutterRollTimeSeconds"), c == 1);
    }
    EXPECT_EQ(calibration["cameras"][1]["shutterRollTimeSeconds"], 0.01);

    // Each camera's video holds its rendered frames in order.
    for (int c = 0; c < 2; ++c) {
        const std::string path = folder + (c == 0 ? "/data.mkv" : "/data2.mkv");
        cv::VideoCapture video(path, cv::CAP_FFMPEG);
        ASSERT_TRUE(video.isOpened()) << path;
        int decoded = 0;
        // The loop ends at the first failed read, so a video that is too short shows up only in
        // the count checked after it.
        for (cv::Mat frame; video.read(frame); ++decoded) {
            ASSERT_EQ(frame.cols, 64);
            ASSERT_EQ(frame.rows, 48);
            cv::Mat grey;
            // OpenCV delivers decoded frames as BGR by default, even for a grey video.
            cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
            sim::RenderOptions options;
            options.depth = false;
            const cv::Mat expected = sequence->render(decoded, c, options).image;
            // Compares the mean absolute difference per pixel, which may reach almost 4 grey
            // levels, since encoding and colour conversion need not preserve exact values.
            EXPECT_LT(cv::norm(grey, expected, cv::NORM_L1) / expected.total(), 4.0)
                << "frame " << decoded;
        }
        EXPECT_EQ(decoded, 10);
    }
    std::ifstream simulationFile(folder + "/simulation.json");
    const json simulation = json::parse(simulationFile);
    EXPECT_EQ(simulation["trajectory"]["kind"], "walking");
    EXPECT_EQ(simulation["frameCount"], 10);
}

// Dropped frames have no frames line and no video frame; the frames that
// remain are numbered as their video frames; simulation.json lists the drops.
// The camera effects reach the video: the second camera is darker by its gain.
TEST(RecordingWriter, LeavesDroppedFramesOutAndRecordsTheEffects) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    sim::SequenceConfig config = tinyStereo();
    config.effects = sim::realisticCameraEffects(3);
    // Replaces the preset's drop settings with the defaults, so that only the frames listed next
    // are missing.
    config.effects.drops = {};
    config.effects.drops.alwaysDropped = {3, 6, 7};
    config.effects.cameraGains = {1.0, 0.7};
    const auto sequence = sim::createSequence(config);
    EXPECT_EQ(sequence->droppedFrames(), (std::vector<int>{3, 6, 7}));
    sim::RecordingOptions options;
    options.renderThreads = 1;
    sim::writeRecording(*sequence, folder, options);

    std::vector<double> times;
    std::vector<int> numbers;
    for (const std::string& text : readLines(folder + "/data.jsonl")) {
        const json line = json::parse(text);
        if (line.contains("frames")) {
            times.push_back(line["time"].get<double>());
            numbers.push_back(line["number"].get<int>());
            EXPECT_EQ(line["frames"][1]["number"], numbers.back());
        }
    }
    // Frame 4 is the first after a gap: it is written as number 3 but keeps the capture time of
    // frame 4. Numbers therefore index the video, and times must not be derived from them.
    const std::vector<int> kept = {0, 1, 2, 4, 5, 8, 9};
    ASSERT_EQ(times.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_DOUBLE_EQ(times[i], sequence->captureTime(kept[i]) + config.timeOffset);
        EXPECT_EQ(numbers[i], static_cast<int>(i));
    }
    // Sums of frame means can stand in for averages because both videos must hold the same 7
    // frames. The tolerance leaves room for the cameras' different views.
    double brightness[2] = {0.0, 0.0};
    for (int c = 0; c < 2; ++c) {
        cv::VideoCapture video(folder + (c == 0 ? "/data.mkv" : "/data2.mkv"), cv::CAP_FFMPEG);
        int decoded = 0;
        for (cv::Mat frame; video.read(frame); ++decoded)
            brightness[c] += cv::mean(frame)[0];
        EXPECT_EQ(decoded, 7);
    }
    EXPECT_NEAR(brightness[1] / brightness[0], 0.7, 0.05);

    std::ifstream simulationFile(folder + "/simulation.json");
    const json simulation = json::parse(simulationFile);
    EXPECT_EQ(simulation["camera"]["droppedFrames"], json::array({3, 6, 7}));
    EXPECT_EQ(simulation["recordedFrameCount"], 7);
    // This value comes from the effects preset, as the test sets no exposure time itself.
    EXPECT_EQ(simulation["camera"]["exposureTime"], 0.008);
    EXPECT_EQ(simulation["imu"]["gravity"], config.imu.gravity);
}

TEST(RecordingWriter, ReportsAnEncoderThatCannotStart) {
    test_support::TempDir dir;
    const auto sequence = sim::createSequence(tinyStereo());
    sim::RecordingOptions options;
    // The temporary folder is new, so no program can exist at this path.
    options.ffmpeg = dir.file("no-such-ffmpeg");
    // Caught by hand because the message matters too: it must name the command and the system's
    // reason.
    try {
        sim::writeRecording(*sequence, dir.file("recording"), options);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "Tavirel error: Could not start `" + options.ffmpeg +
                                "`: No such file or directory.");
    }
}

// Unlike the test above, the process does start here, so the writer has to notice the failure of a
// running encoder and turn it into an exception.
TEST(RecordingWriter, ReportsAFailingEncoder) {
    test_support::TempDir dir;
    const auto sequence = sim::createSequence(tinyStereo());
    sim::RecordingOptions options;
    options.preset = "no-such-preset";  // ffmpeg exits with an error
    EXPECT_THROW(sim::writeRecording(*sequence, dir.file("recording"), options),
                 std::runtime_error);
}

}  // namespace

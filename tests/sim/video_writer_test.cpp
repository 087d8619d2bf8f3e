// Board recordings made by the tavirel_sim command: the folder form (IMU
// lines, lossless videos, calibration and simulation.json) and the single
// video of camera 0.

#include "tools/sim/video_writer.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tests/support/temp_dir.hpp"
#include "util/child_process.hpp"

namespace {

using nlohmann::json;

// Decodes a whole video into one grey image per frame, in file order. A file that does not open
// gives an empty vector, so callers check the size before they index. A grey pixel decodes to
// three equal channels and the conversion keeps that value, so lossless frames can be compared
// exactly.
std::vector<cv::Mat> readVideo(const std::string& path) {
    cv::VideoCapture video(path, cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    if (!video.isOpened())
        return frames;
    for (cv::Mat frame; video.read(frame);) {
        // Declared inside the loop so that each stored image has its own pixels. Copying a cv::Mat
        // shares the buffer, and one grey image reused throughout would leave every entry showing
        // the last frame.
        cv::Mat grey;
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        frames.push_back(grey);
    }
    return frames;
}

std::vector<std::string> boardArguments(const std::string& output) {
    return {TAVIREL_SIM_COMMAND,
            "--output",
            output,
            "--target",
            "aprilgrid-6x6",
            "--tag-size",
            "0.088",
            "--gap-squares",
            "--trajectory",
            "excitation",
            "--duration",
            "1.5",
            "--stationary",
            "0.5",
            "--cameras",
            "2",
            "--width",
            "376",
            "--height",
            "240",
            "--fps",
            "10",
            "--imu-rate",
            "200",
            "--lossless",
            "--time-offset",
            "0.004",
            "--threads",
            "2",
            "--seed",
            "3"};
}

TEST(BoardRecording, TwoCameraAprilGridFolderHoldsEverything) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    std::vector<std::string> arguments = boardArguments(folder);
    arguments.insert(arguments.end(), {"--previews", "2"});
    util::runCommand(arguments, true);

    int gyroscope = 0, accelerometer = 0, frames = 0;
    std::ifstream data(folder + "/data.jsonl");
    for (std::string text; std::getline(data, text);) {
        const json line = json::parse(text);
        // A sensor line of a type other than gyroscope counts as accelerometer, and a line with
        // neither key is passed over.
        if (line.contains("sensor")) {
            (line["sensor"]["type"] == "gyroscope" ? gyroscope : accelerometer) += 1;
        } else if (line.contains("frames")) {
            EXPECT_EQ(line["frames"].size(), 2u);
            ++frames;
        }
    }
    EXPECT_EQ(frames, 15);
    EXPECT_GT(gyroscope, 250);
    EXPECT_EQ(gyroscope, accelerometer);

    std::ifstream simulationFile(folder + "/simulation.json");
    const json simulation = json::parse(simulationFile);
    ASSERT_EQ(simulation["boards"].size(), 1u);
    const json& board = simulation["boards"][0];
    EXPECT_EQ(board["kind"], "aprilgrid");
    EXPECT_EQ(board["definition"]["tagCols"], 6);
    EXPECT_EQ(board["definition"]["tagSize"], 0.088);
    EXPECT_EQ(board["gapSquares"], true);
    // The grid has 36 tags with four corners each.
    EXPECT_EQ(board["cornerPositions"].size(), 144u);
    EXPECT_EQ(board["worldFromBoard"].size(), 4u);
    ASSERT_EQ(simulation["cameras"].size(), 2u);
    for (const json& camera : simulation["cameras"]) {
        EXPECT_EQ(camera["model"], "pinhole");
        EXPECT_EQ(camera["width"], 376);
        EXPECT_EQ(camera["imuToCamera"].size(), 4u);
        EXPECT_TRUE(camera.contains("coefficients"));
    }
    EXPECT_EQ(simulation["timeOffset"], 0.004);
    EXPECT_EQ(simulation["trajectory"]["kind"], "excitation");
    EXPECT_TRUE(simulation["trajectory"].contains("excitation"));
    for (const char* key : {"gyroscopeMatrix", "accelerometerMatrix", "initialGyroscopeBias",
                            "initialAccelerometerBias"})
        EXPECT_TRUE(simulation["imu"].contains(key)) << key;
    std::ifstream calibrationFile(folder + "/calibration.json");
    EXPECT_EQ(json::parse(calibrationFile)["cameras"].size(), 2u);

    // Lossless videos: the decoded frames are the rendered previews exactly.
    const std::vector<cv::Mat> left = readVideo(folder + "/data.mkv");
    const std::vector<cv::Mat> right = readVideo(folder + "/data2.mkv");
    ASSERT_EQ(left.size(), 15u);
    ASSERT_EQ(right.size(), 15u);
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // With start position 0, rfind can match only at the beginning, so this is a prefix test
        // that skips the videos and JSON files.
        if (name.rfind("preview_", 0) != 0)
            continue;
        // The prefix has eight characters and the frame number takes the next five, so a name
        // starting with preview_00007 gives frame 7, the index into both decoded videos.
        const int frame = std::stoi(name.substr(8, 5));
        const cv::Mat preview = cv::imread(entry.path().string(), cv::IMREAD_GRAYSCALE);
        // A preview shows both cameras side by side: columns 0 to 375 are camera 0 and 376 to 751
        // camera 1. The width must hold before these ranges are cut out.
        ASSERT_EQ(preview.cols, 2 * 376);
        // NORM_INF is the largest difference at a single pixel, so zero means identical images.
        EXPECT_EQ(cv::norm(preview.colRange(0, 376), left[frame], cv::NORM_INF), 0.0) << name;
        EXPECT_EQ(cv::norm(preview.colRange(376, 752), right[frame], cv::NORM_INF), 0.0) << name;
        // The board is in the picture: both print levels are there.
        double lowest = 0.0, highest = 0.0;
        cv::minMaxLoc(left[frame], &lowest, &highest);
        EXPECT_LE(lowest, 25.0);
        EXPECT_GE(highest, 215.0);
        ++compared;
    }
    // Without this count the loop would also pass on a folder that has no previews.
    EXPECT_EQ(compared, 2);

    // The single-video form: camera 0's frames alone, the same images.
    const std::string video = dir.file("camera0.mkv");
    // The output is now a video file, not a folder. Seed and scene options stay the same, which is
    // what makes the two runs comparable image by image.
    std::vector<std::string> singleArguments = boardArguments(video);
    singleArguments.push_back("--single-video");
    util::runCommand(singleArguments, true);
    const std::vector<cv::Mat> single = readVideo(video);
    ASSERT_EQ(single.size(), 15u);
    for (std::size_t k = 0; k < single.size(); ++k)
        EXPECT_EQ(cv::norm(single[k], left[k], cv::NORM_INF), 0.0) << k;
}

TEST(BoardRecording, RefusesBadBoardOptions) {
    test_support::TempDir dir;
    // In turn: a tag grid name with only one count, a background given with a checkerboard,
    // excitation without a target, an excitation distance without that trajectory, xi for a
    // pinhole camera, and an alpha above 1, the top of its range in the double sphere model.
    const std::vector<std::vector<std::string>> cases = {
        {"--target", "aprilgrid-6"},
        {"--target", "checkerboard-9x6", "--board-background", "garden"},
        {"--trajectory", "excitation"},
        {"--target", "aprilgrid-6x6", "--excitation-distance", "3"},
        {"--model", "pinhole", "--xi", "0.1"},
        {"--model", "double-sphere", "--alpha", "1.5"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> arguments = {TAVIREL_SIM_COMMAND, "--output", dir.file("bad"),
                                              "--duration", "0.2"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        EXPECT_THROW(util::runCommand(arguments, true), std::runtime_error) << extra[1];
        // A refused run must leave no data file either. All cases share this folder name, so a
        // file left by one would fail the later ones too.
        EXPECT_FALSE(std::filesystem::exists(dir.file("bad") + "/data.jsonl")) << extra[1];
    }
}

}  // namespace

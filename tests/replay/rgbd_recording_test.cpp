// The simulator's RGB-D recordings as the replay reads them: colour camera 0
// with its aligned 16-bit depth, both read back exactly as written, with
// the frame entries, the calibration and the true surfaces beside them.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "replay/video/reader.hpp"
#include "tavirel/bitmap.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"

namespace {

using nlohmann::json;

TEST(RgbdRecording, TheReplayReadsWhatWasWritten) {
    sim::SequenceConfig config =
        sim::fixtureConfig(sim::TrajectoryKind::Walking, sim::RigKind::Mono);
    config.trajectory.duration = 1.0;
    config.trajectory.stationaryPeriods = {{0.0, 0.3}};
    config.cameras = sim::monoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 64, 48));
    const auto sequence = sim::createSequence(config);
    test_support::TempDir dir;
    const std::string folder = dir.file("rgbd");
    sim::RecordingOptions options;
    options.rgbd = true;
    options.renderThreads = 2;
    options.depth.noiseAtOneMetre = 0.002;
    options.depth.dropoutAngle = 80.0;
    options.depth.seed = 9;
    sim::writeRecording(*sequence, folder, options);

    std::ifstream calibrationFile(folder + "/calibration.json");
    const json calibration = json::parse(calibrationFile);
    ASSERT_EQ(calibration["cameras"].size(), 2u);
    EXPECT_EQ(calibration["cameras"][0], calibration["cameras"][1]);

    std::ifstream data(folder + "/data.jsonl");
    int frames = 0, truths = 0, imu = 0;
    for (std::string line; std::getline(data, line);) {
        const json j = json::parse(line);
        truths += j.contains("groundTruth");
        imu += j.contains("sensor");
        if (!j.contains("frames"))
            continue;
        ASSERT_EQ(j["frames"].size(), 2u);
        const json& colour = j["frames"][0];
        const json& depth = j["frames"][1];
        EXPECT_EQ(colour["cameraInd"], 0);
        EXPECT_EQ(colour["colorFormat"], "rgb");
        EXPECT_EQ(depth["cameraInd"], 1);
        EXPECT_EQ(depth["colorFormat"], "gray16");
        EXPECT_EQ(depth["depthScale"], 0.001);
        EXPECT_EQ(depth["aligned"], true);
        EXPECT_EQ(depth["width"], 64);
        EXPECT_EQ(depth["height"], 48);
        ++frames;
    }
    ASSERT_EQ(frames, sequence->frameCount());
    EXPECT_EQ(truths, frames);
    EXPECT_GT(imu, 0);

    replay::VideoInputConfig depthInput;
    depthInput.path = folder + "/data2.mkv";
    auto depthReader = replay::Reader::create(depthInput);
    replay::VideoInputConfig colourInput;
    colourInput.path = folder + "/data.mkv";
    auto colourReader = replay::Reader::create(colourInput);
    int format = 0;
    ASSERT_TRUE(depthReader->getColorFormat(format));
    EXPECT_EQ(format, static_cast<int>(tavirel::ColorFormat::GRAY16));
    std::size_t withDepth = 0, pixels = 0;
    for (int k = 0; k < frames; ++k) {
        SCOPED_TRACE(k);
        sim::RenderOptions render = sequence->renderOptions(k, 0);
        render.color = true;
        render.depth = true;
        render.threads = 2;
        const sim::RenderedImage image = sequence->render(k, 0, render);
        const cv::Mat expected =
            sim::rgbdDepthImage(image.depth, config.cameras[0].model, k, options.depth);
        cv::Mat depth, colour;
        ASSERT_TRUE(depthReader->read(depth));
        ASSERT_TRUE(colourReader->read(colour));
        ASSERT_EQ(depth.type(), CV_16UC1);
        EXPECT_EQ(cv::norm(depth, expected, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(colour, image.image, cv::NORM_INF), 0.0);
        withDepth += static_cast<std::size_t>(cv::countNonZero(depth));
        pixels += depth.total();
    }
    cv::Mat extra;
    EXPECT_FALSE(depthReader->read(extra));
    // Most of the room has depth; its edges and grazing floor do not.
    EXPECT_GT(withDepth, pixels / 2);
    EXPECT_LT(withDepth, pixels);

    std::ifstream obj(folder + "/truth_mesh.obj");
    std::size_t faceLines = 0;
    for (std::string line; std::getline(obj, line);)
        faceLines += line.rfind("f ", 0) == 0;
    EXPECT_EQ(faceLines, 2 * sequence->geometry().faces().size());
}

}  // namespace

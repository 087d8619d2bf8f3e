// The simulator's RGB-D recordings as the replay reads them: colour camera 0
// with its aligned 16-bit depth, both read back exactly as written, with
// the frame entries, the calibration and the true surfaces beside them; and
// replayed with SLAM, the key frames' point clouds they give.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "replay/video/reader.hpp"
#include "tavirel/bitmap.hpp"
#include "tavirel/camera.hpp"
#include "tavirel/mapping.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tests/replay/replay_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/scene.hpp"
#include "tools/sim/sequence.hpp"

namespace {

using nlohmann::json;

// The expected images come from rendering the sequence a second time with the options the writer
// was given, so the exact comparisons hold only while rendering and depth noise repeat for the
// same frame index and seed.
TEST(RgbdRecording, TheReplayReadsWhatWasWritten) {
    sim::SequenceConfig config =
        sim::fixtureConfig(sim::TrajectoryKind::Walking, sim::RigKind::Mono);
    config.trajectory.duration = 1.0;
    config.trajectory.stationaryPeriods = {{0.0, 0.3}};
    // The 64 x 48 size returns in the width and height expected of each depth entry below, so
    // change them together.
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
    // The rig has one camera but the recording lists two: the depth stream gets its own entry,
    // equal to the colour camera's because it shares that view.
    ASSERT_EQ(calibration["cameras"].size(), 2u);
    EXPECT_EQ(calibration["cameras"][0], calibration["cameras"][1]);

    std::ifstream data(folder + "/data.jsonl");
    int frames = 0, truths = 0, imu = 0;
    for (std::string line; std::getline(data, line);) {
        const json j = json::parse(line);
        // Each line is one JSON object, sorted by the keys it holds; the bool from contains adds 0
        // or 1 to the count.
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
        // Metres per depth unit: a stored 1500 stands for 1.5 m.
        EXPECT_EQ(depth["depthScale"], 0.001);
        EXPECT_EQ(depth["aligned"], true);
        EXPECT_EQ(depth["width"], 64);
        EXPECT_EQ(depth["height"], 48);
        ++frames;
    }
    // Fatal on a mismatch, since the loop below renders and reads exactly this many frames.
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
    // Both readers only move forward, so each pass must take one image from each of them to stay
    // in step with rendering k.
    for (int k = 0; k < frames; ++k) {
        SCOPED_TRACE(k);
        // Starts from the sequence's own options for this frame and switches on the two outputs
        // compared here.
        sim::RenderOptions render = sequence->renderOptions(k, 0);
        render.color = true;
        render.depth = true;
        render.threads = 2;
        const sim::RenderedImage image = sequence->render(k, 0, render);
        // Turns the rendered depth into the 16-bit image, with the same noise, dropout and seed
        // settings the writer used. Passing another frame index or a changed depth option would
        // break the exact match.
        const cv::Mat expected =
            sim::rgbdDepthImage(image.depth, config.cameras[0].model, k, options.depth);
        cv::Mat depth, colour;
        ASSERT_TRUE(depthReader->read(depth));
        ASSERT_TRUE(colourReader->read(colour));
        // cv::norm throws when the types differ, so the type is settled first.
        ASSERT_EQ(depth.type(), CV_16UC1);
        // The infinity norm is the largest difference at a single pixel; 0 means that the images
        // are identical.
        EXPECT_EQ(cv::norm(depth, expected, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(colour, image.image, cv::NORM_INF), 0.0);
        withDepth += static_cast<std::size_t>(cv::countNonZero(depth));
        pixels += depth.total();
    }
    // One read past the last frame must fail, which shows that the video holds no surplus frames.
    cv::Mat extra;
    EXPECT_FALSE(depthReader->read(extra));
    // Most of the room has depth; its edges and grazing floor do not.
    EXPECT_GT(withDepth, pixels / 2);
    EXPECT_LT(withDepth, pixels);

    std::ifstream obj(folder + "/truth_mesh.obj");
    std::size_t faceLines = 0;
    // With start position 0, rfind tests the beginning of the line only, so vertex lines and
    // others add 0.
    for (std::string line; std::getline(obj, line);)
        faceLines += line.rfind("f ", 0) == 0;
    // Each face of the scene geometry takes two face lines in the mesh file.
    EXPECT_EQ(faceLines, 2 * sequence->geometry().faces().size());
}

// What the key frames' clouds hold, read from each key frame's first mapper
// output (the only one that carries its images).
struct RgbdClouds : replay_test::KeyFrameCloudCount {
    int rgb = 0;  // clouds whose colours are not all grey
    // Points whose z is not positive; they are left out of the comparisons below.
    std::size_t behind = 0;
    // Points compared with the depth image where they project, and those
    // whose depth differs from it by more than a millimetre.
    std::size_t depthCompared = 0, depthMismatched = 0;
    // Points whose colour is not the colour image's where they project.
    std::size_t colourCompared = 0, colourMismatched = 0;
};

// Adds one mapper output's new clouds to the running counts. A point that cannot be compared is
// skipped without being a mismatch, so the mismatch counts mean something only beside the compared
// counts, which the test bounds as well.
void readRgbdClouds(const tavirel::mapping::MapperOutput& o, RgbdClouds& out) {
    replay_test::visitNewKeyFrameClouds(o, out, [&out](const auto& keyFrame, const auto& c) {
        const auto* cloud = &c;
        const auto& frames = keyFrame.frameSet;
        const auto colour = frames ? frames->rgbFrame : nullptr;
        const auto depth = frames ? frames->depthFrame : nullptr;
        // Stays true until a point with unequal channels turns up, so an empty cloud is not
        // counted as coloured.
        bool grey = true;
        for (std::size_t i = 0; i < cloud->size(); ++i) {
            const tavirel::Vector3f p = cloud->getPosition(i);
            // Written as a negation so that a NaN depth is caught too.
            if (!(p.z > 0)) {
                ++out.behind;
                continue;
            }
            // This c is the point's colour and hides the cloud of the same name, which is why the
            // cloud is reached through the pointer. Without colours it is black, which counts as
            // grey.
            const std::array<std::uint8_t, 3> c =
                cloud->hasColors() ? cloud->getRGB24(i) : std::array<std::uint8_t, 3>{};
            grey = grey && c[0] == c[1] && c[1] == c[2];
            if (!colour || !colour->image || !colour->cameraPose.camera)
                continue;
            tavirel::PixelCoordinates pixel;
            if (!colour->cameraPose.camera->rayToPixel({p.x, p.y, p.z}, pixel))
                continue;
            const cv::Mat image = colour->image->asOpenCV();
            // Rounds to the nearest pixel: 12.6 gives 13, and 319.6 gives 320, which the bounds
            // check rejects in an image 320 wide.
            const int x = static_cast<int>(std::lround(pixel.x));
            const int y = static_cast<int>(std::lround(pixel.y));
            // Must come before the at calls, which need a three-channel image and a pixel inside
            // it.
            if (image.channels() != 3 || x < 0 || y < 0 || x >= image.cols || y >= image.rows)
                continue;
            ++out.colourCompared;
            const cv::Vec3b at = image.at<cv::Vec3b>(y, x);
            // A cloud without colours counts as a mismatch at each compared point.
            out.colourMismatched +=
                !cloud->hasColors() || at[0] != c[0] || at[1] != c[1] || at[2] != c[2];
            if (!depth || !depth->image)
                continue;
            const cv::Mat d = depth->image->asOpenCV();
            // Equal sizes let the colour pixel's x and y index the depth image directly.
            if (d.size() != image.size() || d.type() != CV_16UC1)
                continue;
            ++out.depthCompared;
            // Depth is compared with z, not with the length of the ray. At a scale of 0.001 a
            // stored 2000 is 2.000 m: a z of 2.0004 agrees, 2.002 is a mismatch.
            out.depthMismatched +=
                std::abs(d.at<std::uint16_t>(y, x) * depth->depthScale - p.z) > 1e-3;
        }
        out.rgb += cloud->hasColors() && !grey;
    });
}

// An RGB-D walk replayed with SLAM, with and without the per-frame depth
// clouds: every key frame keeps the colour camera's cloud of
// its aligned depth, in that camera's frame (each point where the depth image
// puts it) and coloured from the colour image, pixel for pixel.
TEST(RgbdRecording, SlamKeyFramesKeepTheirColouredDepthClouds) {
    const auto sequence = sim::createSequence(replay_test::shortRoomWalk());
    test_support::TempDir dir;
    const std::string folder = dir.file("rgbd");
    sim::RecordingOptions options;
    options.rgbd = true;
    options.renderThreads = 2;
    options.depth.noiseAtOneMetre = 0.0015;
    options.depth.dropoutAngle = 80.0;
    options.depth.seed = 3;
    sim::writeRecording(*sequence, folder, options);

    const struct {
        const char* name;
        const char* yaml;
    } cases[] = {
        {"without the depth-cloud switch", ""},
        {"with the depth-cloud switch", "computeDepthClouds: true\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh counts for each case; the callback holds a reference to them, so they are declared
        // before the builder and outlive the replay.
        RgbdClouds clouds;
        tavirel::Vio::Builder vio =
            tavirel::Vio::builder()
                .setConfigurationYAML(std::string("useStereo: true\nuseSlam: true\n") + c.yaml)
                .setMapperCallback(
                    [&clouds](std::shared_ptr<const tavirel::mapping::MapperOutput> o) {
                        readRgbdClouds(*o, clouds);
                    });
        const replay_test::FinishedReplay run = replay_test::replayToTheEnd(folder, vio);
        const std::string& errors = run.errors;
        ASSERT_EQ(run.thrown, "") << errors;
        // The mapper callback fills these counts, so they are read under their mutex.
        std::lock_guard<std::mutex> lock(clouds.mutex);
        std::printf(
            "%s: %d key frames, %d with clouds (%d in colour), %.0f points each; %zu of %zu "
            "points off the depth image, %zu of %zu off the colour image\n",
            c.name, clouds.keyFrames, clouds.withCloud, clouds.rgb,
            clouds.withCloud ? static_cast<double>(clouds.points) / clouds.withCloud : 0.0,
            clouds.depthMismatched, clouds.depthCompared, clouds.colourMismatched,
            clouds.colourCompared);
        // Without a minimum, the equalities below would also hold for a run with no key frames at
        // all.
        ASSERT_GE(clouds.keyFrames, 3) << errors;
        EXPECT_EQ(clouds.withCloud, clouds.keyFrames);
        EXPECT_EQ(clouds.rgb, clouds.withCloud);
        // An average over the clouds, not a bound on each: four clouds need more than 2000 points
        // together.
        EXPECT_GT(clouds.points, 500u * clouds.withCloud);
        EXPECT_EQ(clouds.behind, 0u);
        // Keeps the mismatch limit from passing on a handful of points: of 10000 points, at least
        // 9001 must have been compared.
        EXPECT_GT(clouds.depthCompared, clouds.points * 9 / 10);
        // Integer division rounds the one per cent down: 9950 compared points allow 99 mismatches,
        // and fewer than 100 allow none.
        EXPECT_LE(clouds.depthMismatched, clouds.depthCompared / 100);
        EXPECT_GT(clouds.colourCompared, clouds.points * 9 / 10);
        EXPECT_LE(clouds.colourMismatched, clouds.colourCompared / 100);
    }
}

}  // namespace

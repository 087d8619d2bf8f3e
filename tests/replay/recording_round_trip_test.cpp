// The reader and the video inputs read back a recording folder as the
// simulator's recording writer makes it: every line, value for value, and
// every video frame.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "replay/input/input_jsonl.hpp"
#include "replay/video/video_input.hpp"
#include "tests/replay/scripted_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"

namespace {

using nlohmann::json;
using odometry::InputSample;

sim::SequenceConfig tinyStereo() {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = 0.6;
    c.trajectory.rampTime = 0.2;
    c.imu.rate = 100.0;
    c.cameras = sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 64, 48));
    c.frameRate = 10.0;
    c.features.landmarkCount = 0;
    return c;
}

TEST(RecordingRoundTrip, SimulatedRecordingReadsBackExactly) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    const auto sequence = sim::createSequence(tinyStereo());
    sim::writeRecording(*sequence, folder, {});

    std::ifstream file(folder + "/data.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(json::parse(line));

    auto reader = odometry::createInputJSONL(folder, odometry::Parameters());
    EXPECT_EQ(reader->videoCount(), 2);
    const std::vector<InputSample> samples = replay_test::readAll(*reader, 100000);
    ASSERT_EQ(samples.size(), lines.size());
    int frames = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const json& line = lines[i];
        const InputSample& s = samples[i];
        SCOPED_TRACE(line.dump());
        EXPECT_EQ(s.time, line.at("time").get<double>());
        if (line.contains("sensor")) {
            const json& values = line.at("sensor").at("values");
            const Eigen::Vector3d v(values[0].get<double>(), values[1].get<double>(),
                                    values[2].get<double>());
            if (line.at("sensor").at("type") == "gyroscope")
                EXPECT_EQ(s.gyroscope, v);
            else
                EXPECT_EQ(s.accelerometer, v);
        } else if (line.contains("frames")) {
            ++frames;
            EXPECT_EQ(s.frameNumber, line.at("number").get<int>());
            ASSERT_EQ(s.frames.size(), 2u);
            for (const InputSample::Frame& f : s.frames) {
                EXPECT_EQ(f.width, 64);
                EXPECT_EQ(f.height, 48);
                EXPECT_EQ(f.colorFormat, tavirel::ColorFormat::GRAY);
            }
        } else {
            ASSERT_TRUE(line.contains("groundTruth"));
            EXPECT_TRUE(s.hasPoseLine);
            EXPECT_EQ(json::parse(s.poseLine), line);
        }
    }
    EXPECT_EQ(frames, sequence->frameCount());

    for (int camera = 0; camera < 2; ++camera) {
        bool isFolder = false;
        replay::VideoInputConfig config;
        config.path = reader->findVideoFile(camera, isFolder);
        std::unique_ptr<replay::VideoInput> video = replay::VideoInput::create(config);
        int format = 0;
        ASSERT_TRUE(video->getColorFormat(format));
        int decoded = 0;
        while (!video->readFrame(decoded)->empty())
            ++decoded;
        EXPECT_EQ(decoded, sequence->frameCount()) << camera;
    }
    double fps = 0;
    EXPECT_TRUE(reader->scanFrames(fps));
    EXPECT_EQ(fps, 10.0);
}

}  // namespace

// A simulated stereo run fed through the public engine interface (rendered
// images and IMU samples) and recorded by the engine's own recorder, then
// replayed into a fresh engine: the replayed engine gets the same inputs,
// image for image, and gives the same trajectory, to the last bit.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/internal_api.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"
#include "tools/sim/sequence.hpp"
#include "util/child_process.hpp"

namespace {

sim::SequenceConfig smallStereoRun() {
    sim::SequenceConfig c;
    c.trajectory.kind = sim::TrajectoryKind::Walking;
    c.trajectory.duration = 2.5;
    c.trajectory.stationaryPeriods = {{0.0, 0.5}};
    c.trajectory.seed = 3;
    c.imu = sim::consumerImuConfig(200.0, 3);
    c.cameras = sim::stereoRig(sim::defaultCameraModel(sim::CameraModelKind::Pinhole, 320, 240));
    c.frameRate = 10.0;
    c.scene = sim::sceneConfig(sim::SceneKind::Room, 3);
    c.features.landmarkCount = 0;
    c.seed = 3;
    return c;
}

// Lossless grey videos, so that the replay can give the engine exactly what
// the live run gave it. With the engine's own thread the live inputs wait for
// room in the frame queue, as the replay's do, so that no frame is thinned.
std::string configuration(const sim::SequenceConfig& c, bool vioThread) {
    const sim::ImuNoise& n = c.imu.noiseModel;
    std::ostringstream text;
    text.precision(17);
    text << "useStereo: true\n"
         << (vioThread ? "vioThread: true\nblockingReplay: true\n" : "vioThread: false\n")
         << "recordColorCodec: ffv1\nrecordPixelFormat: gray\n"
         << "gravityMagnitude: " << c.imu.gravity << "\n"
         << "gyroscopeNoiseStd: " << n.gyroscopeNoiseDensity * std::sqrt(c.imu.rate) << "\n"
         << "accelerometerNoiseStd: " << n.accelerometerNoiseDensity * std::sqrt(c.imu.rate)
         << "\n";
    return text.str();
}

struct Pose {
    double time;
    double values[7];
    int status;
    bool operator==(const Pose& o) const {
        if (time != o.time || status != o.status)
            return false;
        for (int i = 0; i < 7; ++i)
            if (values[i] != o.values[i])
                return false;
        return true;
    }
};

struct Collector {
    std::mutex mutex;
    std::vector<Pose> poses;
    void operator()(const std::shared_ptr<const tavirel::VioOutput>& out) {
        const tavirel::Pose& p = out->pose;
        std::lock_guard<std::mutex> lock(mutex);
        poses.push_back({p.time,
                         {p.position.x, p.position.y, p.position.z, p.orientation.x,
                          p.orientation.y, p.orientation.z, p.orientation.w},
                         static_cast<int>(out->status)});
    }
};

// data.jsonl without its output lines: what the engine was given.
std::vector<std::string> inputLines(const std::string& folder) {
    std::vector<std::string> lines;
    for (const std::string& line : test_support::readLines(folder + "/data.jsonl"))
        if (line.find("\"output\"") == std::string::npos &&
            line.find("\"status\"") == std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string decodedGrey(const std::string& video) {
    return util::runCommand(
        {"ffmpeg", "-v", "error", "-i", "file:" + video, "-f", "rawvideo", "-pix_fmt", "gray", "-"},
        true);
}

void liveRunAndReplay(bool vioThread) {
    test_support::TempDir dir;
    const std::string live = dir.file("live");
    const std::string replayed = dir.file("replayed");
    const sim::SequenceConfig config = smallStereoRun();
    const auto sequence = sim::createSequence(config);

    Collector liveOutputs;
    std::string rendered[2];
    {
        std::unique_ptr<tavirel::Vio> vio =
            tavirel::Vio::builder()
                .setCalibrationJSON(sim::calibrationJson(config))
                .setConfigurationYAML(configuration(config, vioThread))
                .setRecordingFolder(live)
                .build();
        vio->setOutputCallback(
            [&](std::shared_ptr<const tavirel::VioOutput> out) { liveOutputs(out); });
        int frame = 0;
        for (const sim::ImuSample& s : sequence->imuSamples()) {
            while (frame < sequence->frameCount() && sequence->captureTime(frame) <= s.time) {
                const sim::RenderedImage left = sequence->render(frame, 0);
                const sim::RenderedImage right = sequence->render(frame, 1);
                ASSERT_EQ(left.image.type(), CV_8UC1);
                rendered[0].append(reinterpret_cast<const char*>(left.image.data),
                                   left.image.total());
                rendered[1].append(reinterpret_cast<const char*>(right.image.data),
                                   right.image.total());
                vio->addFrameStereo(sequence->captureTime(frame) + config.timeOffset, 320, 240,
                                    left.image.data, right.image.data, tavirel::ColorFormat::GRAY,
                                    frame);
                ++frame;
            }
            vio->addGyro(s.time, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            vio->addAcc(s.time, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
        // As the replay does when its data ends: the frames still queued for
        // the engine's thread are processed before the engine goes.
        dynamic_cast<api::InternalAPI&>(*vio).processQueuedInputs();
    }

    Collector replayOutputs;
    {
        std::unique_ptr<tavirel::Replay> replay =
            tavirel::Replay::builder(live, tavirel::Vio::builder().setRecordingFolder(replayed))
                .build();
        replay->setOutputCallback(
            [&](std::shared_ptr<const tavirel::VioOutput> out) { replayOutputs(out); });
        replay->setPlaybackSpeed(-1);
        replay->runReplay();
        replay->close();
    }
    // The replayed engine was given what the live one was: its own
    // recording holds the same lines and, in lossless videos, the rendered
    // images (so the live videos held them too).
    EXPECT_EQ(inputLines(replayed), inputLines(live));
    EXPECT_TRUE(decodedGrey(replayed + "/data.mkv") == rendered[0]);
    EXPECT_TRUE(decodedGrey(replayed + "/data2.mkv") == rendered[1]);

    int tracking = 0;
    for (const Pose& p : liveOutputs.poses)
        tracking += p.status == static_cast<int>(tavirel::TrackingStatus::TRACKING);
    EXPECT_GT(tracking, 10) << "the live run tracks";
    ASSERT_EQ(replayOutputs.poses.size(), liveOutputs.poses.size());
    for (std::size_t i = 0; i < liveOutputs.poses.size(); ++i)
        EXPECT_TRUE(replayOutputs.poses[i] == liveOutputs.poses[i]) << "output " << i;
}

TEST(LiveRunReplay, ReplayedRecordingGivesTheSameInputsAndTrajectory) {
    const struct {
        const char* name;
        bool vioThread;
    } cases[] = {
        {"processing on the feeding thread", false},
        {"processing on the engine's thread", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        liveRunAndReplay(c.vioThread);
    }
}

}  // namespace

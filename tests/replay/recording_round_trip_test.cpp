// The reader and the video inputs read back recording folders as the
// simulator's recording writer and the engine's recorder make them: every
// line, value for value, and every video frame.

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recorder/recorder.hpp"
#include "replay/input/input_jsonl.hpp"
#include "replay/video/video_input.hpp"
#include "tests/replay/scripted_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/recording_writer.hpp"

namespace {

// Readers keep a reference to their parameters, so these outlive every reader.
const odometry::Parameters& defaultParameters() {
    static const odometry::Parameters parameters;
    return parameters;
}

using nlohmann::json;
using odometry::InputSample;

// Short and small, so that every line and every video frame can be compared. The tests ask the
// sequence for its frame count instead of deriving it from duration and rate.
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

// Reads the same folder in two ways, once line by line with a plain JSON parser and once through
// the reader, and compares the results. The expected values thus come from the file's text and not
// from the simulation.
TEST(RecordingRoundTrip, SimulatedRecordingReadsBackExactly) {
    test_support::TempDir dir;
    const std::string folder = dir.file("recording");
    const auto sequence = sim::createSequence(tinyStereo());
    sim::writeRecording(*sequence, folder, {});

    std::ifstream file(folder + "/data.jsonl");
    std::vector<json> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(json::parse(line));

    auto reader = odometry::createInputJSONL(folder, defaultParameters());
    EXPECT_EQ(reader->videoCount(), 2);
    const std::vector<InputSample> samples = replay_test::readAll(*reader, 100000);
    // One sample per line, the first one included. Samples and lines are paired by index from here
    // on, so a mismatch has to stop the test.
    ASSERT_EQ(samples.size(), lines.size());
    int frames = 0;
    // The first line also yields a sample, which the size check has counted, but its content is
    // not compared.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const json& line = lines[i];
        const InputSample& s = samples[i];
        SCOPED_TRACE(line.dump());
        // Exact equality is meant: both sides parse the same decimal text into a double.
        EXPECT_EQ(s.time, line.at("time").get<double>());
        if (line.contains("sensor")) {
            const json& values = line.at("sensor").at("values");
            const Eigen::Vector3d v(values[0].get<double>(), values[1].get<double>(),
                                    values[2].get<double>());
            // Any sensor other than the gyroscope is taken for an accelerometer, so a further
            // sensor type in the simulated recording needs a branch of its own.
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
            // The last kind allowed; any other line ends the test here. The reader hands ground
            // truth on as text, and parsing it again keeps key order and spacing out of the
            // comparison.
            ASSERT_TRUE(line.contains("groundTruth"));
            EXPECT_TRUE(s.hasPoseLine);
            EXPECT_EQ(json::parse(s.poseLine), line);
        }
    }
    // Guards against the loop passing because the recording had too few frame lines.
    EXPECT_EQ(frames, sequence->frameCount());

    for (int camera = 0; camera < 2; ++camera) {
        bool isFolder = false;
        replay::VideoInputConfig config;
        config.path = reader->findVideoFile(camera, isFolder);
        std::unique_ptr<replay::VideoInput> video = replay::VideoInput::create(config);
        int format = 0;
        // Only asks that the video knows its format; the value is not compared.
        ASSERT_TRUE(video->getColorFormat(format));
        int decoded = 0;
        // An empty bitmap marks the end of the video, so the count is the number of frames that
        // could really be decoded.
        while (!video->readFrame(decoded)->empty())
            ++decoded;
        EXPECT_EQ(decoded, sequence->frameCount()) << camera;
    }
    double fps = 0;
    // Asked of a reader that has already been read to its end, and must still find the configured
    // rate of 10 frames per second.
    EXPECT_TRUE(reader->scanFrames(fps));
    EXPECT_EQ(fps, 10.0);
}

// An engine output whose JSON text is fixed.
class FixedOutput : public tavirel::VioOutput {
public:
    // Lets a case decide the exact text the recorder gets from an engine output; the camera pose
    // is just a default one.
    explicit FixedOutput(std::string text) : text(std::move(text)) {}
    tavirel::CameraPose getCameraPose(int) const override { return {}; }
    std::string asJson() const override { return text; }

private:
    std::string text;
};

// Compares exactly, without tolerance, as the recording must keep every bit of a double.
void expectVector(const Eigen::Vector3d& read, const tavirel::Vector3d& recorded) {
    EXPECT_EQ(read, Eigen::Vector3d(recorded.x, recorded.y, recorded.z));
}

// For fields the reader keeps in the engine's own vector type: converts and hands over to the
// Eigen overload, so both follow the same rule.
void expectVector(const tavirel::Vector3d& read, const tavirel::Vector3d& recorded) {
    expectVector(Eigen::Vector3d(read.x, read.y, read.z), recorded);
}

// Compares element by element because the two types are indexed differently; the row and column
// are printed on a mismatch.
void expectMatrix(const Eigen::Matrix3d& read, const tavirel::Matrix3x3& recorded) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(read(r, c), recorded[r][c]) << r << "," << c;
}

// Signs matter: the negated quaternion describes the same rotation but would fail, since the
// numbers themselves have to survive.
void expectQuaternion(const tavirel::Quaternion& read, const tavirel::Quaternion& recorded) {
    EXPECT_EQ(read.x, recorded.x);
    EXPECT_EQ(read.y, recorded.y);
    EXPECT_EQ(read.z, recorded.z);
    EXPECT_EQ(read.w, recorded.w);
}

void expectWgs(const InputSample::Gnss& read, const tavirel::WgsCoordinates& recorded) {
    EXPECT_EQ(read.latitude, recorded.latitude);
    EXPECT_EQ(read.longitude, recorded.longitude);
    EXPECT_EQ(read.altitude, recorded.altitude);
}

void expectIntrinsics(const api::CameraParameters& read, const recorder::Intrinsics& recorded) {
    EXPECT_EQ(read.focalLengthX, recorded.focalLengthX);
    EXPECT_EQ(read.focalLengthY, recorded.focalLengthY);
    EXPECT_EQ(read.principalPointX, recorded.principalPointX);
    EXPECT_EQ(read.principalPointY, recorded.principalPointY);
}

// The engine's recorder writes every line kind it has, the reader gives back
// the same values. Numbers are chosen to need all 17 digits of a double.
TEST(RecordingRoundTrip, RecorderLinesReadBackExactly) {
    const double third = 1.0 / 3.0;
    const tavirel::Vector3d vector{0.1, -9.80665, third};
    const tavirel::Matrix3x3 covariance = {
        {{0.25, 1e-5, -third}, {1e-5, 2.5, 0.7}, {-third, 0.7, 9.0}}};
    const tavirel::Quaternion orientation{0.1, -0.2, 0.3, 0.9273618495495703};
    const tavirel::WgsCoordinates wgs{60.16985723, 24.93837910, 12.345678901};
    // The pose cases copy this and put in their own time. If 7.125 turned up in a result, the time
    // would not have been taken from the case.
    const tavirel::Pose pose{7.125, {1.1, -2.2, third}, orientation};
    // All four values differ between left and right, so exchanged cameras show in the stereo case.
    const recorder::Intrinsics left{458.654, 457.296, 367.215, 248.375};
    const recorder::Intrinsics right{457.587, 456.134, 379.999, 255.238};
    // The recorder writes the images into videos, so each one must hold the
    // bytes its size and format say; the largest is 752x480 BGR.
    std::vector<std::uint8_t> image(752 * 480 * 3);
    // The cast keeps the low byte, so the pattern repeats every 256 bytes.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7);
    // All images point into this one buffer of 1,082,880 bytes. A GRAY image of 640 × 480 takes
    // 307,200 of them and the GRAY16 depth image of 320 × 240 takes 153,600.
    const std::uint8_t* pixels = image.data();
    // The coordinates are sums of powers of two, hence exact in a float.
    const tavirel::MonocularFeature features[2] = {{3, 1.5f, 2.25f}, {9, 400.125f, 5.0f}};
    // Each camera keeps one image size and format over the whole recording
    // (its video's), so the frame set's depth image gets a camera of its own.
    tavirel::InputFrame entries[3];
    for (int i = 0; i < 2; ++i) {
        entries[i].data = pixels;
        entries[i].width = 640;
        entries[i].height = 480;
        entries[i].colorFormat = tavirel::ColorFormat::GRAY;
    }
    entries[2].data = pixels;
    entries[2].width = 320;
    entries[2].height = 240;
    entries[2].colorFormat = tavirel::ColorFormat::GRAY16;
    entries[2].isDepth = true;
    entries[2].depthScale = 0.001f;
    entries[2].features = features;
    entries[2].featureCount = 2;
    // Neither 0 nor the 1 that another case passes explicitly, so a result of 2 can only be the
    // configured default.
    constexpr int kDefaultVpsCamera = 2;

    struct Case {
        const char* kind;
        double time;
        // Must write exactly one line carrying the given time, because samples are matched to
        // cases by position.
        std::function<void(recorder::Recorder&, double)> record;
        std::function<void(const InputSample&)> check;
        // The external-pose source the line is read with.
        std::string poseSource = "externalPose";
    };
    // The order is part of the test. All cases go into one recording, and the frame cases expect
    // the numbers 0, 1 and 2 in the order they stand here, so a frame case put in between shifts
    // the numbers after it.
    const std::vector<Case> cases = {
        {"accelerometer", 0.1, [&](recorder::Recorder& r, double t) { r.recordAcc(t, vector); },
         [&](const InputSample& s) {
             EXPECT_TRUE(s.hasAccelerometer);
             expectVector(s.accelerometer, vector);
         }},
        {"gyroscope", 0.2, [&](recorder::Recorder& r, double t) { r.recordGyro(t, vector); },
         [&](const InputSample& s) {
             EXPECT_TRUE(s.hasGyroscope);
             expectVector(s.gyroscope, vector);
         }},
        {"magnetometer", 0.3,
         [&](recorder::Recorder& r, double t) { r.recordMagnetometer(t, vector); },
         [&](const InputSample& s) {
             EXPECT_TRUE(s.hasMagnetometer);
             expectVector(s.magnetometer, vector);
         }},
        {"world magnetic field", 0.4,
         [&](recorder::Recorder& r, double t) { r.recordWorldMagneticField(t, vector); },
         [&](const InputSample& s) {
             EXPECT_TRUE(s.hasWorldMagneticField);
             expectVector(s.worldMagneticField, vector);
         }},
        {"GNSS with orientation", 0.5,
         [&](recorder::Recorder& r, double t) {
             r.recordGnss(t, wgs, orientation, covariance, 0.0125);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasGnss);
             expectWgs(s.gnss, wgs);
             EXPECT_EQ(s.gnss.time, 0.5);
             expectMatrix(s.gnss.enuPositionCovariance, covariance);
             EXPECT_TRUE(s.gnss.hasOrientation);
             expectQuaternion(s.gnss.orientation, orientation);
             EXPECT_EQ(s.gnss.orientationVariance, 0.0125);
         }},
        {"GNSS with accuracy", 0.6,
         [&](recorder::Recorder& r, double t) { r.recordGnss(t, wgs, covariance, 3.5); },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasGnss);
             expectWgs(s.gnss, wgs);
             // The covariance, not the accuracy, gives the uncertainty.
             expectMatrix(s.gnss.enuPositionCovariance, covariance);
             EXPECT_FALSE(s.gnss.hasOrientation);
         }},
        {"altitude", 0.7, [](recorder::Recorder& r, double t) { r.recordAltitude(t, 123.456f); },
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasAltitude);
             // Recorded from a float and compared as one, so the detour through decimal text must
             // give back the same float.
             EXPECT_EQ(s.altitude, 123.456f);
         }},
        {"speed", 0.8, [&](recorder::Recorder& r, double t) { r.recordSpeed(t, third, 0.01); },
         [&](const InputSample& s) {
             EXPECT_TRUE(s.hasSpeed);
             EXPECT_EQ(s.speed, static_cast<float>(third));  // read as float
             EXPECT_EQ(s.speedVariance, 0.01f);
         }},
        {"VPS to 3-D points", 0.9,
         [&](recorder::Recorder& r, double t) {
             // The second match has the vector as its point where the first has it as its ray, so
             // mixing up the two parts cannot pass.
             r.recordVps(t, {{vector, {1.0, 2.0, 3.0}}, {{0.0, 0.0, 1.0}, vector}}, 1);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasVpsRaysTo3D);
             EXPECT_EQ(s.vpsCameraIndex, 1);
             ASSERT_EQ(s.vpsRaysTo3D.size(), 2u);
             expectVector(s.vpsRaysTo3D[0].ray, vector);
             expectVector(s.vpsRaysTo3D[0].point, {1.0, 2.0, 3.0});
             expectVector(s.vpsRaysTo3D[1].ray, {0.0, 0.0, 1.0});
             expectVector(s.vpsRaysTo3D[1].point, vector);
         }},
        {"VPS to WGS points, default camera", 1.0,
         [&](recorder::Recorder& r, double t) {
             // -1 means that the host named no camera. The sample must then carry the configured
             // default, 2, and not -1.
             r.recordVps(t, {{vector, wgs}}, -1);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasVpsRaysToWgs);
             EXPECT_EQ(s.vpsCameraIndex, kDefaultVpsCamera);
             ASSERT_EQ(s.vpsRaysToWgs.size(), 1u);
             expectVector(s.vpsRaysToWgs[0].ray, vector);
             EXPECT_EQ(s.vpsRaysToWgs[0].coordinates.latitude, wgs.latitude);
             EXPECT_EQ(s.vpsRaysToWgs[0].coordinates.longitude, wgs.longitude);
             EXPECT_EQ(s.vpsRaysToWgs[0].coordinates.altitude, wgs.altitude);
         }},
        {"external velocity", 1.1,
         [&](recorder::Recorder& r, double t) { r.recordVelocity(t, vector, covariance); },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasVelocity);
             expectVector(s.velocity.velocity, vector);
             expectMatrix(s.velocity.covariance, covariance);
         }},
        {"external pose", 1.2,
         [&](recorder::Recorder& r, double t) {
             // Works on a copy, since the pose is shared by several cases.
             tavirel::Pose p = pose;
             p.time = t;
             r.recordExternalPose(p, covariance, 0.075);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasExternalPose);
             EXPECT_EQ(s.externalPose.pose.time, 1.2);
             expectVector(s.externalPose.pose.position, pose.position);
             expectQuaternion(s.externalPose.pose.orientation, orientation);
             expectMatrix(s.externalPose.positionCovariance, covariance);
             EXPECT_EQ(s.externalPose.orientationVariance, 0.075);
         }},
        {"named pose", 1.3,
         [&](recorder::Recorder& r, double t) {
             tavirel::Pose p = pose;
             p.time = t;
             // Comes back as an external pose only because this case is read with "rig" as the
             // pose source; the next case records the same kind of line and reads it with the
             // default source.
             r.recordPose("rig", p);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasExternalPose);
             EXPECT_EQ(s.externalPose.pose.time, 1.3);
             expectVector(s.externalPose.pose.position, pose.position);
             expectQuaternion(s.externalPose.pose.orientation, orientation);
         },
         "rig"},
        {"named pose of another source", 1.35,
         [&](recorder::Recorder& r, double t) {
             tavirel::Pose p = pose;
             p.time = t;
             r.recordPose("rig", p);
         },
         [](const InputSample& s) { EXPECT_FALSE(s.hasExternalPose); }},
        {"named WGS pose", 1.4,
         [&](recorder::Recorder& r, double t) { r.recordPoseWgs("rig", t, wgs, orientation); },
         [&](const InputSample& s) {
             // A named pose in WGS coordinates arrives as a GNSS sample with orientation, not as
             // an external pose.
             ASSERT_TRUE(s.hasGnss);
             expectWgs(s.gnss, wgs);
             EXPECT_TRUE(s.gnss.hasOrientation);
             expectQuaternion(s.gnss.orientation, orientation);
         },
         "rig"},
        {"engine output", 1.5,
         [](recorder::Recorder& r, double) {
             // The time is part of the fixed text and has to equal the case's time, 1.5, by hand,
             // since the argument is ignored.
             r.recordVioOutput(std::make_shared<FixedOutput>(
                 R"({"output":{"position":{"x":0.1,"y":0.2,"z":0.3}},"time":1.5})"));
         },
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasPoseLine);
             // The key "output" comes back as "outputPrevious"; the rest of the text must be
             // unchanged, key order included.
             EXPECT_EQ(s.poseLine,
                       R"({"outputPrevious":{"position":{"x":0.1,"y":0.2,"z":0.3}},"time":1.5})");
         }},
        {"host JSON text", 1.6,
         [](recorder::Recorder& r, double) {
             // Here too the time is written into the text and must agree with the case's 1.6.
             r.recordJsonString(
                 R"({"time":1.6,"groundTruth":{"position":{"x":1.0,"y":2.0,"z":3.0}}})");
         },
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasPoseLine);
             // Compared as text, not as parsed JSON: what the host handed in must return character
             // by character, with "time" still in front.
             EXPECT_EQ(s.poseLine,
                       R"({"time":1.6,"groundTruth":{"position":{"x":1.0,"y":2.0,"z":3.0}}})");
         }},
        {"host JSON value", 1.7,
         [](recorder::Recorder& r, double t) {
             // In nlohmann's brace notation a list made only of pairs that start with a string
             // becomes an object, so this is {"time": t, "trigger": {"tag": 7}}.
             r.recordJson({{"time", t}, {"trigger", {{"tag", 7}}}});
         },
         [](const InputSample& s) { EXPECT_EQ(s.triggerTag, 7); }},
        {"mono frame", 1.8,
         [&](recorder::Recorder& r, double t) {
             r.recordMonoFrame(t, 640, 480, pixels, &left, tavirel::ColorFormat::GRAY, 30.0f);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasFrames);
             // Frame numbers count the frame lines of the recording from 0; the stereo frame and
             // the frame set follow with 1 and 2.
             EXPECT_EQ(s.frameNumber, 0);
             ASSERT_EQ(s.frames.size(), 1u);
             EXPECT_EQ(s.frames[0].width, 640);
             EXPECT_EQ(s.frames[0].height, 480);
             EXPECT_EQ(s.frames[0].time, 1.8);
             EXPECT_EQ(s.frames[0].colorFormat, tavirel::ColorFormat::GRAY);
             expectIntrinsics(s.frames[0].cameraParameters, left);
         }},
        {"stereo frame", 1.9,
         [&](recorder::Recorder& r, double t) {
             r.recordStereoFrame(t, 640, 480, pixels, pixels, &left, &right,
                                 tavirel::ColorFormat::GRAY, 20.0f);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasFrames);
             EXPECT_EQ(s.frameNumber, 1);
             ASSERT_EQ(s.frames.size(), 2u);
             for (const InputSample::Frame& f : s.frames) {
                 EXPECT_EQ(f.width, 640);
                 EXPECT_EQ(f.height, 480);
                 EXPECT_EQ(f.colorFormat, tavirel::ColorFormat::GRAY);
             }
             expectIntrinsics(s.frames[0].cameraParameters, left);
             expectIntrinsics(s.frames[1].cameraParameters, right);
         }},
        {"frame set with depth and features", 2.0,
         [&](recorder::Recorder& r, double t) {
             r.recordFrameSet(tavirel::InputFrameSet{entries, 3, t, 11}, 30.0f);
         },
         [&](const InputSample& s) {
             ASSERT_TRUE(s.hasFrames);
             // The third frame line, so 2. The 11 the host passed is not the number that comes
             // back.
             EXPECT_EQ(s.frameNumber, 2);
             ASSERT_EQ(s.frames.size(), 3u);
             EXPECT_EQ(s.frames[0].colorFormat, tavirel::ColorFormat::GRAY);
             EXPECT_EQ(s.frames[0].width, -1);  // image entries leave the size to the video
             EXPECT_FALSE(s.frames[0].hasDepthScale);
             const InputSample::Frame& depth = s.frames[2];
             EXPECT_EQ(depth.colorFormat, tavirel::ColorFormat::GRAY16);
             EXPECT_EQ(depth.width, 320);
             EXPECT_EQ(depth.height, 240);
             EXPECT_TRUE(depth.hasDepthScale);
             // The scale was recorded from a float, and 0.001f widened to double is not the same
             // number as 0.001.
             EXPECT_EQ(depth.depthScale, static_cast<double>(0.001f));
             EXPECT_FALSE(depth.unalignedDepth);
             ASSERT_EQ(depth.features.size(), 2u);
             for (int i = 0; i < 2; ++i) {
                 EXPECT_EQ(depth.features[i].id, features[i].id);
                 EXPECT_EQ(depth.features[i].x, features[i].x);
                 EXPECT_EQ(depth.features[i].y, features[i].y);
             }
         }},
    };

    test_support::TempDir dir;
    // The recorder and the readers start from the same parameters, so both know the same default
    // VPS camera.
    odometry::Parameters parameters;
    parameters.odometry.vpsDefaultCameraIndex = kDefaultVpsCamera;
    {
        // Destroyed at the end of this block, before the first reader opens the folder.
        std::unique_ptr<recorder::Recorder> r = recorder::Recorder::create(dir.path(), parameters);
        for (const Case& c : cases)
            c.record(*r, c.time);
    }
    // Every line through a reader for each pose source: the version line,
    // then one sample per case.
    std::map<std::string, std::vector<InputSample>> samples;
    // Reads the whole recording once per distinct source, here "externalPose" and "rig", and keeps
    // the samples for all cases that share it.
    for (const Case& c : cases) {
        if (samples.count(c.poseSource))
            continue;
        // A copy per reader, declared before it, because the reader keeps a reference and must be
        // destroyed first.
        odometry::Parameters reading = parameters;
        reading.odometry.externalPoseSourceName = c.poseSource;
        auto reader = odometry::createInputJSONL(dir.path(), reading);
        samples[c.poseSource] = replay_test::readAll(*reader, 100);
        // Holds for each source alike, since lines a source does not select still give a sample. A
        // case that wrote no line or two lines is caught here, before the indexing below goes
        // wrong.
        ASSERT_EQ(samples[c.poseSource].size(), cases.size() + 1);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].kind);
        // The + 1 steps over the version line: case 0 is sample 1.
        const InputSample& s = samples[cases[i].poseSource][i + 1];
        EXPECT_EQ(s.time, cases[i].time);
        cases[i].check(s);
    }
}

}  // namespace

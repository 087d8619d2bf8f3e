/*
 * Feeds a recorder and compares what reaches data.jsonl with literal lines. Calls queue lines that
 * are written to the file later, so the tests destroy the recorder or call flush before they read.
 * That split also decides how errors surface: input refused while queuing throws to the caller,
 * while a line that fails in conversion or writing is counted, with a warning for the first one
 * only. The fixture gives each test its own folder, and create starts a recording in it.
 */
#include "recorder/recorder.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using recorder::Recorder;
using test_support::errorOf;
using test_support::readFile;
using test_support::readLines;

const char* const kVersionLine = R"({"version":"1.0.0"})";
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The braces zero the matrix, which accounts for the 0.0 entries off the diagonal in the expected
// lines.
tavirel::Matrix3x3 diagonal(double a, double b, double c) {
    tavirel::Matrix3x3 m{};
    m[0][0] = a;
    m[1][1] = b;
    m[2][2] = c;
    return m;
}

// An output whose JSON text is fixed, or whose conversion fails.
class FixedOutput : public tavirel::VioOutput {
public:
    explicit FixedOutput(std::string text) : text(std::move(text)) {}
    tavirel::CameraPose getCameraPose(int) const override { return {}; }
    std::string asJson() const override {
        // The recorder calls this while it makes the line, so the exception must not reach the
        // code that queued the output.
        if (text.empty())
            throw std::runtime_error("no JSON for this output");
        return text;
    }

private:
    std::string text;
};

class RecorderTest : public ::testing::Test {
protected:
    std::string dataPath() const { return temp.file("data.jsonl"); }
    // The parameters are handed over here, so a test has to change them before it calls create.
    std::unique_ptr<Recorder> create() { return Recorder::create(temp.path(), parameters); }

    test_support::TempDir temp;
    odometry::Parameters parameters;
};

TEST_F(RecorderTest, EveryLineKindIsWrittenExactly) {
    const tavirel::Matrix3x3 covariance = diagonal(1.0, 2.0, 3.0);
    const tavirel::WgsCoordinates wgs{60.1, 24.9, 10.0};
    const tavirel::Quaternion identity{0.0, 0.0, 0.0, 1.0};
    // Time, position, then the orientation in the order x, y, z, w: 0.9 comes out as w.
    const tavirel::Pose pose{8.0, {1.0, 2.0, 3.0}, {0.1, 0.2, 0.3, 0.9}};
    struct Case {
        const char* kind;
        std::function<void(Recorder&)> record;
        std::string line;
    };
    // Each case produces one line, so case i must land at line i + 1, after the version line.
    // Apart from caller text passed through unchanged, keys come out sorted, as nlohmann's json
    // keeps objects in an ordered map. A new expected text has to follow that order.
    const std::vector<Case> cases = {
        {"accelerometer",
         [](Recorder& r) {
             r.recordAcc(0.5, {1.0, 2.0, 3.0});
         },
         R"({"sensor":{"type":"accelerometer","values":[1.0,2.0,3.0]},"time":0.5})"},
        {"gyroscope: number forms",
         [](Recorder& r) {
             // Small values switch to exponent form, and -0.0 keeps its sign.
             r.recordGyro(1e-05, {100.0, 1e-5, -0.0});
         },
         R"({"sensor":{"type":"gyroscope","values":[100.0,1e-05,-0.0]},"time":1e-05})"},
        {"magnetometer: non-finite as null",
         [](Recorder& r) {
             // JSON has no literal for NaN or infinity; with null in their place the line can
             // still be parsed.
             r.recordMagnetometer(12.5, {kNan, -kInf, 1.5e16});
         },
         R"({"sensor":{"type":"magnetometer","values":[null,null,1.5e+16]},"time":12.5})"},
        {"world magnetic field",
         [](Recorder& r) {
             // The change to exponent form lies between these values: 15 digits before the point
             // are written out, while 1e15 would need 16.
             r.recordWorldMagneticField(2.0, {1e15, 0.001, 123456789012345.0});
         },
         R"({"time":2.0,"worldMagneticField":{"vector":[1e+15,0.001,123456789012345.0]}})"},
        {"altitude: the float widened", [](Recorder& r) { r.recordAltitude(3.0, 123.4f); },
         R"({"sensor":{"type":"altitude","values":[123.4000015258789]},"time":3.0})"},
        {"speed", [](Recorder& r) { r.recordSpeed(4.0, 2.0, 0.25); },
         R"({"sensor":{"type":"speed","values":[2.0],"variance":0.25},"time":4.0})"},
        {"GNSS without orientation", [&](Recorder& r) { r.recordGnss(5.0, wgs, covariance, 0.5); },
         R"({"gps":{"accuracy":0.5,"altitude":10.0,"enuPositionCovariance":[[1.0,0.0,0.0],)"
         R"([0.0,2.0,0.0],[0.0,0.0,3.0]],"latitude":60.1,"longitude":24.9},"time":5.0})"},
        {"GNSS with orientation",
         [&](Recorder& r) { r.recordGnss(5.5, wgs, identity, covariance, 0.01); },
         R"({"gps":{"altitude":10.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
         R"("enuOrientationVariance":0.01,"enuPositionCovariance":[[1.0,0.0,0.0],[0.0,2.0,0.0],)"
         R"([0.0,0.0,3.0]],"latitude":60.1,"longitude":24.9},"time":5.5})"},
        {"VPS with points, default camera",
         [](Recorder& r) {
             // Index -1 asks for the default camera, which is set to 2 before the recorder is
             // created. The next case passes 1, and that index is kept.
             r.recordVps(6.0,
                         std::vector<tavirel::CameraRayTo3DMatch>{{{0, 0, 1}, {1, 2, 3}},
                                                                  {{0, 1, 0}, {4, 5, 6}}},
                         -1);
         },
         R"({"time":6.0,"vps":{"cameraInd":2,"points":[[1.0,2.0,3.0],[4.0,5.0,6.0]],)"
         R"("rays":[[0.0,0.0,1.0],[0.0,1.0,0.0]]}})"},
        {"VPS with WGS points",
         [](Recorder& r) {
             r.recordVps(6.5, std::vector<tavirel::CameraRayToWgsMatch>{{{1, 0, 0}, {60, 25, 3}}},
                         1);
         },
         R"({"time":6.5,"vps":{"cameraInd":1,"latLonAlt":[[60.0,25.0,3.0]],)"
         R"("rays":[[1.0,0.0,0.0]]}})"},
        {"VPS of an empty list",
         [](Recorder& r) { r.recordVps(6.75, std::vector<tavirel::CameraRayTo3DMatch>{}, 0); },
         R"({"time":6.75,"vps":{"cameraInd":0,"points":[],"rays":[]}})"},
        {"external velocity",
         [&](Recorder& r) {
             r.recordVelocity(7.0, {1.0, 2.0, 3.0}, covariance);
         },
         R"({"externalVelocity":{"velocity":{"x":1.0,"y":2.0,"z":3.0},"velocityCovariance":)"
         R"([[1.0,0.0,0.0],[0.0,2.0,0.0],[0.0,0.0,3.0]]},"time":7.0})"},
        {"external pose", [&](Recorder& r) { r.recordExternalPose(pose, diagonal(1, 1, 1), 0.1); },
         R"({"externalPose":{"orientation":{"w":0.9,"x":0.1,"y":0.2,"z":0.3},)"
         R"("orientationVariance":0.1,"position":{"x":1.0,"y":2.0,"z":3.0},)"
         R"("positionCovariance":[[1.0,0.0,0.0],[0.0,1.0,0.0],[0.0,0.0,1.0]]},"time":8.0})"},
        {"named pose", [&](Recorder& r) { r.recordPose("groundTruth", pose); },
         R"({"pose":{"name":"groundTruth","orientation":{"w":0.9,"x":0.1,"y":0.2,"z":0.3},)"
         R"("position":{"x":1.0,"y":2.0,"z":3.0}},"time":8.0})"},
        {"named WGS pose", [&](Recorder& r) { r.recordPoseWgs("rtk \"A\"", 10.0, wgs, identity); },
         R"({"pose":{"altitude":10.0,"enuOrientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},)"
         R"("latitude":60.1,"longitude":24.9,"name":"rtk \"A\"",)"
         R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0}},"time":10.0})"},
        {"trigger through caller JSON",
         [](Recorder& r) {
             r.recordJson(nlohmann::json{{"trigger", {{"tag", 7}}}, {"time", 2.5}});
         },
         R"({"time":2.5,"trigger":{"tag":7}})"},
        {"caller text on one line, unchanged",
         [](Recorder& r) { r.recordJsonString(R"({ "b": 1, "a": 100 })"); },
         R"({ "b": 1, "a": 100 })"},
        {"caller text ending in its line break, unchanged",
         [](Recorder& r) { r.recordJsonString("{\"z\": [1, 2]}\n"); }, R"({"z": [1, 2]})"},
        {"caller text over two lines, compact and sorted",
         [](Recorder& r) { r.recordJsonString("{\"b\": 1,\n \"a\": 100}"); }, R"({"a":100,"b":1})"},
        {"output",
         [](Recorder& r) {
             r.recordVioOutput(std::make_shared<FixedOutput>(R"({"status":"TRACKING"})"));
         },
         R"({"status":"TRACKING"})"},
    };
    parameters.odometry.vpsDefaultCameraIndex = 2;
    {
        std::unique_ptr<Recorder> recorder = create();
        for (const Case& c : cases)
            c.record(*recorder);
    }
    const std::vector<std::string> lines = readLines(dataPath());
    // A case that wrote two lines or none would shift the later ones, so stop here instead of
    // comparing the wrong pairs.
    ASSERT_EQ(lines.size(), cases.size() + 1);
    EXPECT_EQ(lines[0], kVersionLine);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(lines[i + 1], cases[i].line) << cases[i].kind;
    const std::string text = readFile(dataPath());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(RecorderTest, FramesLinesCarryLineAndCameraNumbers) {
    // Large enough for every image below: the recorder writes them to videos.
    const std::vector<std::uint8_t> image(640 * 480 * 4, 1);
    const std::uint8_t* pixels = image.data();
    // Zeros count as no intrinsics: the first expected frames line has no cameraParameters.
    const recorder::Intrinsics none{0.0, 0.0, 0.0, 0.0};
    const recorder::Intrinsics given{500.0, 510.0, 320.0, 240.0};
    const tavirel::MonocularFeature features[2] = {{3, 1.5f, 2.25f}, {9, 4.0f, 5.0f}};
    tavirel::InputFrame entries[3];
    entries[0].data = pixels;
    entries[0].width = 4;
    entries[0].height = 2;
    entries[0].colorFormat = tavirel::ColorFormat::BGRA;
    entries[0].exposureTimeSeconds = 0.01f;
    entries[1].data = pixels;
    entries[1].width = 2;
    entries[1].height = 1;
    entries[1].colorFormat = tavirel::ColorFormat::GRAY16;
    entries[1].isDepth = true;
    entries[1].depthScale = 0.001f;
    entries[1].features = features;
    entries[1].featureCount = 2;
    // An encoded entry without data: the frames line keeps just its cameraInd, and no droppedFrame
    // line is expected for it.
    entries[2].colorFormat = tavirel::ColorFormat::ENCODED_H264;
    // The 7 is the set's own number. The expected line says 3, because the recorder numbers frames
    // lines by its own count.
    const tavirel::InputFrameSet frameSet{entries, 3, 3.0, 7};
    {
        std::unique_ptr<Recorder> recorder = create();
        // The order of calls matters: this one opens camera 0's video as 640x480 BGR, and the
        // later images of camera 0 are judged against it.
        recorder->recordMonoFrame(1.0, 640, 480, pixels, &none, tavirel::ColorFormat::BGR, 30.0f);
        recorder->recordStereoFrame(2.0, 640, 480, pixels, nullptr, &given, nullptr,
                                    tavirel::ColorFormat::GRAY, 30.0f);
        // Camera 1 gets its first image here. That opens its video, which is why the frame set's
        // 2x1 depth image for camera 1 is dropped later.
        recorder->recordStereoFrame(2.5, 640, 480, pixels, pixels, &given, &given,
                                    tavirel::ColorFormat::RGBA, 30.0f);
        recorder->recordFrameSet(frameSet, 30.0f);
    }
    const std::vector<std::string> lines = readLines(dataPath());
    // Hides the fixture member of the same name from here on; the recorder has been created and
    // closed by now.
    const std::string parameters =
        R"("cameraParameters":{"focalLengthX":500.0,"focalLengthY":510.0,)"
        R"("principalPointX":320.0,"principalPointY":240.0})";
    // Two counters appear. The number closing a frames line runs from 0 to 3, while the one inside
    // the stereo camera objects is 0 and then 1 over the two stereo inputs. Both move on even
    // though camera 0's images were dropped.
    const std::vector<std::string> expected = {
        kVersionLine,
        R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","height":480,"width":640}],)"
        R"("number":0,"time":1.0})",
        // Camera 0's video was opened for BGR: a grey image of it is not
        // written, and its line says so.
        R"({"cameraInd":0,"droppedFrame":true,"time":2.0})",
        // The kept object carries its keys on: camera 1 had neither pixels nor
        // intrinsics.
        R"({"frames":[{"cameraInd":0,)" + parameters +
            R"(,"colorFormat":"gray","height":480,"number":0,"width":640},{"cameraInd":1,)" +
            parameters +
            R"(,"colorFormat":"gray","height":480,"number":0,"width":640}],"number":1,"time":2.0})",
        // Camera 0's RGBA image does not fit its video either: the stereo
        // input is a dropped frame of camera 0; camera 1's image was written.
        R"({"cameraInd":0,"droppedFrame":true,"time":2.5})",
        R"({"frames":[{"cameraInd":0,)" + parameters +
            R"(,"colorFormat":"rgb","height":480,"number":1,"width":640},{"cameraInd":1,)" +
            parameters +
            R"(,"colorFormat":"rgb","height":480,"number":1,"width":640}],"number":2,"time":2.5})",
        // The frame set's first two entries do not match the videos of
        // cameras 0 and 1 either.
        R"({"cameraInd":0,"droppedFrame":true,"time":3.0})",
        R"({"cameraInd":1,"droppedFrame":true,"time":3.0})",
        R"({"frames":[{"cameraInd":0,"colorFormat":"rgb","exposureTimeSeconds":0.009999999776482582},)"
        R"({"aligned":true,"cameraInd":1,"colorFormat":"gray16","depthScale":0.0010000000474974513,)"
        R"("features":[{"id":3,"point":[1.5,2.25]},{"id":9,"point":[4.0,5.0]}],"hasDepth":true,)"
        R"("height":1,"width":2},{"cameraInd":2}],"number":3,"time":3.0})",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(RecorderTest, VersionLineFirstAndOneRecordingPerRecorder) {
    const std::string folder = temp.file("new/nested/recording");
    {
        std::unique_ptr<Recorder> recorder = Recorder::create(folder, parameters);
        recorder->recordAcc(1.0, {0, 0, 9.8});
    }
    EXPECT_EQ(readLines(folder + "/data.jsonl").size(), 2u);
    // The unnamed recorder dies at the end of this statement, so the file is closed when the next
    // line reads it. The new recording has replaced the earlier one, sample line included.
    Recorder::create(folder, parameters);
    EXPECT_EQ(readFile(folder + "/data.jsonl"), std::string(kVersionLine) + "\n");
}

TEST_F(RecorderTest, FolderOrDataFileThatCannotBeMadeIsAnErrorNamingIt) {
    // A regular file in the path blocks the folder, and a directory in the data file's place
    // blocks the open further down. Neither relies on permission bits, which root would bypass.
    const std::string blocker = temp.write("file", "x");
    EXPECT_EQ(errorOf<std::runtime_error>([&] { Recorder::create(blocker + "/rec", parameters); }),
              "Tavirel error: Could not create the recording folder `" + blocker + "/rec`.");
    ASSERT_EQ(::mkdir(temp.file("data.jsonl").c_str(), 0777), 0);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { create(); }),
              "Tavirel error: Could not open `" + dataPath() + "` for writing: Is a directory.");
}

TEST_F(RecorderTest, LinesFromTwoThreadsStayWholeAndInQueuingOrder) {
    constexpr int kCount = 2000;
    {
        std::unique_ptr<Recorder> recorder = create();
        // Both threads call one recorder without a lock of their own. It is captured by reference,
        // so the joins must come before the block ends.
        auto feed = [&](bool gyro) {
            for (int i = 0; i < kCount; ++i) {
                if (gyro)
                    recorder->recordGyro(i, {1e-3 * i, 2.0, 3.0});
                else
                    recorder->recordJsonString(R"({"host": ")" + std::to_string(i) + R"("})");
            }
        };
        std::thread first(feed, true);
        std::thread second(feed, false);
        first.join();
        second.join();
    }
    const std::vector<std::string> lines = readLines(dataPath());
    ASSERT_EQ(lines.size(), 2u * kCount + 1);
    int gyro = 0;
    int host = 0;
    // The two sources may interleave freely; what counts is that each keeps its own order, so each
    // has its own counter for the next expected value. A line mixed from two calls would make
    // parse throw or miss its key, and the test would fail.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const nlohmann::json value = nlohmann::json::parse(lines[i]);
        if (value.contains("sensor"))
            EXPECT_EQ(value.at("time").get<double>(), gyro++);
        else
            EXPECT_EQ(value.at("host").get<std::string>(), std::to_string(host++));
    }
    EXPECT_EQ(gyro, kCount);
    EXPECT_EQ(host, kCount);
}

TEST_F(RecorderTest, EveryQueuedLineIsWrittenBeforeTheFileCloses) {
    constexpr int kCount = 20000;
    {
        std::unique_ptr<Recorder> recorder = create();
        // There is no flush here, so lines may still be queued when the block ends. The destructor
        // has to finish them, down to the one with time 19999.0.
        for (int i = 0; i < kCount; ++i)
            recorder->recordSpeed(i, 1.0, 0.1);
    }
    const std::vector<std::string> lines = readLines(dataPath());
    ASSERT_EQ(lines.size(), kCount + 1u);
    EXPECT_EQ(lines.back(),
              R"({"sensor":{"type":"speed","values":[1.0],"variance":0.1},"time":19999.0})");
}

TEST_F(RecorderTest, HostTextThatIsNotOneJsonValueIsRefusedOnTheCallersThread) {
    // Among these are a value cut short, a comment, two values in a row and a bare word.
    // nlohmann's parser accepts comments only on request.
    const std::vector<std::string> texts = {"", "{\"a\":", "// note\n{}", "{} {}", "nope"};
    std::unique_ptr<Recorder> recorder = create();
    for (const std::string& text : texts) {
        const std::string error =
            errorOf<std::runtime_error>([&] { recorder->recordJsonString(text); });
        // rfind with position 0 can match only at the start, so this tests the prefix; the
        // parser's own wording after it is left open.
        EXPECT_EQ(error.rfind("Tavirel error: recordJsonString needs one JSON value: ", 0), 0u)
            << text << ": " << error;
    }
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  // Building the value succeeds. The byte 0xff cannot occur in UTF-8, so it is
                  // turning the value into text that throws, and that must happen within this
                  // call.
                  recorder->recordJson(nlohmann::json("\xff"));
              }).rfind("Tavirel error: recordJson cannot write the value: ", 0),
              0u);
    // 0xc3 opens a two-byte sequence, and its second byte is missing.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { recorder->recordPose("\xc3", tavirel::Pose()); }),
              "Tavirel error: A recorded pose name must be valid UTF-8.");
    // The recorder stays open, so flush is what brings the file up to date for the check below.
    recorder->flush();
    EXPECT_EQ(readLines(dataPath()), std::vector<std::string>{kVersionLine});
    // Refused input never became a line, so it is not counted as a lost one.
    EXPECT_EQ(recorder->failedLineCount(), 0u);
}

TEST_F(RecorderTest, AFailingLineJobCostsItsLineOnly) {
    std::unique_ptr<Recorder> recorder = create();
    // Watches the first output without keeping it alive. The move below gives up the test's own
    // reference, so it expires as soon as the recorder lets go, failed line or not.
    std::weak_ptr<FixedOutput> released;
    ::testing::internal::CaptureStderr();
    {
        auto output = std::make_shared<FixedOutput>("");
        released = output;
        recorder->recordVioOutput(std::move(output));
    }
    // A good line between two failing ones: it must reach the file, and the second failure must
    // raise the count without another warning.
    recorder->recordVioOutput(std::make_shared<FixedOutput>("{}"));
    recorder->recordVioOutput(std::make_shared<FixedOutput>(""));
    recorder->flush();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(released.expired());
    EXPECT_EQ(recorder->failedLineCount(), 2u);
    EXPECT_EQ(warnings, "Tavirel WARN: Could not write a line of the recording `" + dataPath() +
                            "`: no JSON for this output. Later lost lines are counted without "
                            "further warnings.\n");
    EXPECT_EQ(readLines(dataPath()), (std::vector<std::string>{kVersionLine, "{}"}));
}

TEST_F(RecorderTest, WriteFailuresAreCountedAndWarnedAboutOnce) {
    // /dev/full can be opened for writing, but a write to it fails with the error for a full disk.
    // Creating the recorder therefore succeeds, and the failures come later.
    ASSERT_EQ(::symlink("/dev/full", dataPath().c_str()), 0);
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Recorder> recorder = create();
    for (int i = 0; i < 3; ++i)
        recorder->recordAcc(i, {0, 0, 0});
    recorder->flush();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // The version line fails like the three samples, which makes 4 lost lines and one warning.
    EXPECT_EQ(recorder->failedLineCount(), 4u);
    EXPECT_EQ(warnings, "Tavirel WARN: Could not write a line of the recording `" + dataPath() +
                            "`: No space left on device. Later lost lines are counted without "
                            "further warnings.\n");
}

}  // namespace

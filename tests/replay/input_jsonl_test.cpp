/*
 * Writes small recordings into temporary folders and checks how the JSONL reader turns each line
 * into a sample. A line gives one sample even when it cannot be used, so samples can be matched to
 * lines by position and line number. Some lines carry state forward: a droppedFrame line marks the
 * next frames line, and a pose from VPS displaces later external poses. Lidar lines also load a
 * binary file named relative to the recording. Warnings go to stderr and are rate-limited, so the
 * tests capture them and compare both text and count.
 */
#include "replay/input/input_jsonl.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/replay/scripted_input.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/check_ids.hpp"
#include "util/string_utils.hpp"

namespace {

// Readers keep a reference to their parameters, so these outlive every reader.
const odometry::Parameters& defaultParameters() {
    static const odometry::Parameters parameters;
    return parameters;
}

using odometry::InputSample;

// Samples of a data.jsonl holding `lines` after the version line.
std::vector<InputSample> readLines(
    const test_support::TempDir& dir, const std::vector<std::string>& lines,
    const odometry::Parameters& parameters = odometry::Parameters()) {
    std::string text = "{\"version\":2}\n";
    for (const std::string& line : lines)
        text += line + "\n";
    dir.write("data.jsonl", text);
    // The reader keeps a reference to `parameters`. A defaulted argument lives until the call to
    // this function ends, and the reader is destroyed before that.
    auto reader = odometry::createInputJSONL(dir.path(), parameters);
    std::vector<InputSample> samples = replay_test::readAll(*reader);
    if (!samples.empty())
        samples.erase(samples.begin());  // the version line
    return samples;
}

InputSample readOne(const std::string& line,
                    const odometry::Parameters& parameters = odometry::Parameters()) {
    test_support::TempDir dir;
    std::vector<InputSample> samples = readLines(dir, {line}, parameters);
    // EXPECT does not stop the function, so the return below must cope with an empty list instead
    // of indexing into it.
    EXPECT_EQ(samples.size(), 1u) << line;
    return samples.empty() ? InputSample() : samples[0];
}

TEST(InputJSONL, EveryLineKind) {
    struct Case {
        std::string line;
        std::function<void(const InputSample&)> check;
    };
    // Each row is read from its own file. The rows at the end cover lines without content: an
    // empty object and a version line give empty samples, the latter even when it has a time. A
    // carriage return after the closing brace must not spoil the parsing.
    const Case cases[] = {
        {R"({"time":1.5,"sensor":{"type":"gyroscope","values":[1,2,3]}})",
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasGyroscope);
             EXPECT_EQ(s.gyroscope, Eigen::Vector3d(1, 2, 3));
             EXPECT_EQ(s.time, 1.5);
         }},
        {R"({"time":1,"sensor":{"type":"accelerometer","values":[4,5,6]}})",
         [](const InputSample& s) { EXPECT_EQ(s.accelerometer, Eigen::Vector3d(4, 5, 6)); }},
        {R"({"time":1,"sensor":{"type":"magnetometer","values":[7,8,9]}})",
         [](const InputSample& s) { EXPECT_TRUE(s.hasMagnetometer && s.magnetometer.z() == 9); }},
        {R"({"time":1,"sensor":{"type":"altitude","values":[12.5]}})",
         [](const InputSample& s) { EXPECT_TRUE(s.hasAltitude && s.altitude == 12.5f); }},
        {R"({"time":1,"sensor":{"type":"speed","values":[3],"variance":0.25}})",
         [](const InputSample& s) {
             // The variance is optional; the next row leaves it out and gets -1.
             EXPECT_TRUE(s.hasSpeed);
             EXPECT_EQ(s.speed, 3.0f);
             EXPECT_EQ(s.speedVariance, 0.25f);
         }},
        {R"({"time":1,"sensor":{"type":"speed","values":[3]}})",
         [](const InputSample& s) { EXPECT_EQ(s.speedVariance, -1.0f); }},
        {R"({"time":1,"sensor":{"type":"thermometer","values":[3]}})",
         [](const InputSample& s) { EXPECT_FALSE(s.hasSpeed || s.hasAltitude); }},
        {R"({"time":2,"frames":[{"cameraInd":2,"width":640,"height":480,"time":2.1,"colorFormat":"gray16","depthScale":0.001,"aligned":false,"missingBitmap":true,"descriptorPath":"freak1/0.bin","features":[{"id":4,"point":[1.5,2.5]}]}],"number":7,"shouldSkip":true})",
         [](const InputSample& s) {
             // The frame list is sized by the largest camera index, so one entry for camera 2
             // gives three frames. Entries 0 and 1 are fillers with the line's time and sizes of
             // -1.
             ASSERT_EQ(s.frames.size(), 3u);
             EXPECT_EQ(s.frameNumber, 7);
             EXPECT_TRUE(s.shouldSkip);
             EXPECT_EQ(s.frames[0].time, 2.0);
             EXPECT_EQ(s.frames[0].width, -1);
             EXPECT_EQ(s.frames[0].depthWidth, -1);
             const InputSample::Frame& f = s.frames[2];
             // A time in the frame entry wins over the 2.0 of the line.
             EXPECT_EQ(f.time, 2.1);
             EXPECT_EQ(f.colorFormat, tavirel::ColorFormat::GRAY16);
             EXPECT_TRUE(f.hasDepthScale && f.depthScale == 0.001);
             // The recorded flag says `aligned` and the field says the opposite, so false in the
             // file becomes true here.
             EXPECT_TRUE(f.unalignedDepth && f.missingBitmap);
             // The line gives no separate depth size; the entry's width and height are used for
             // it.
             EXPECT_EQ(f.depthWidth, 640);
             EXPECT_EQ(f.depthHeight, 480);
             EXPECT_EQ(f.descriptorPath, "freak1/0.bin");
             ASSERT_EQ(f.features.size(), 1u);
             EXPECT_EQ(f.features[0].id, 4);
             EXPECT_EQ(f.features[0].y, 2.5f);
         }},
        {R"({"time":2,"number":1,"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":0,"focalLength":500,"principalPointX":320}}]})",
         [](const InputSample& s) {
             // A focalLengthX of 0 counts as not given, so the common focalLength of 500 fills
             // both axes.
             EXPECT_EQ(s.frames[0].cameraParameters.focalLengthX, 500.0);
             EXPECT_EQ(s.frames[0].cameraParameters.focalLengthY, 500.0);
             EXPECT_EQ(s.frames[0].cameraParameters.principalPointX, 320.0);
             // A principal point coordinate that is missing reads as -1, while the other one keeps
             // its value.
             EXPECT_EQ(s.frames[0].cameraParameters.principalPointY, -1.0);
         }},
        {R"({"time":2,"number":1,"frames":[{"cameraInd":0,"cameraParameters":{"focalLengthX":400,"focalLengthY":410,"focalLength":500}}]})",
         [](const InputSample& s) {
             // Values given per axis win over the common focalLength of 500.
             EXPECT_EQ(s.frames[0].cameraParameters.focalLengthX, 400.0);
             EXPECT_EQ(s.frames[0].cameraParameters.focalLengthY, 410.0);
         }},
        {R"({"time":3,"gps":{"latitude":60.1,"longitude":24.9,"altitude":5,"accuracy":2}})",
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasGnss);
             EXPECT_EQ(s.gnss.time, 3.0);
             // Accuracy is a standard deviation and the covariance holds its square: 2 * 2 = 4.
             // Without a vertical accuracy it applies to the up axis as well.
             EXPECT_EQ(s.gnss.enuPositionCovariance.diagonal(), Eigen::Vector3d(4, 4, 4));
             EXPECT_FALSE(s.gnss.hasOrientation);
         }},
        {R"({"time":3,"rtkgps":{"latitude":60.1,"longitude":24.9,"altitude":5}})",
         [](const InputSample& s) {
             // With no accuracy at all the covariance falls back to identity, that is 1 m on each
             // axis.
             EXPECT_EQ(s.gnss.enuPositionCovariance, Eigen::Matrix3d::Identity());
         }},
        {R"({"time":3,"gps":{"latitude":1,"longitude":2,"altitude":3,"accuracy":2,"verticalAccuracy":3,"enuOrientation":{"x":0,"y":0,"z":1,"w":0},"enuOrientationVariance":0.5}})",
         [](const InputSample& s) {
             // The vertical accuracy replaces only the up entry: 3 * 3 = 9, next to 2 * 2 = 4 for
             // the horizontal ones.
             EXPECT_EQ(s.gnss.enuPositionCovariance.diagonal(), Eigen::Vector3d(4, 4, 9));
             EXPECT_TRUE(s.gnss.hasOrientation);
             EXPECT_EQ(s.gnss.orientation.z, 1.0);
             EXPECT_EQ(s.gnss.orientationVariance, 0.5);
         }},
        {R"({"time":3,"gps":{"latitude":1,"longitude":2,"altitude":3,"enuPositionCovariance":[[1,2,3],[4,5,6],[7,8,9]]}})",
         [](const InputSample& s) { EXPECT_EQ(s.gnss.enuPositionCovariance(1, 2), 6.0); }},
        {R"({"time":3,"pose":{"name":"gps","latitude":1,"longitude":2,"altitude":3}})",
         [](const InputSample& s) { EXPECT_TRUE(s.hasGnss && s.gnss.longitude == 2.0); }},
        {R"({"time":4,"externalPose":{"position":{"x":1,"y":2,"z":3},"orientation":{"x":0,"y":0,"z":0,"w":1},"orientationVariance":0.1}})",
         [](const InputSample& s) {
             ASSERT_TRUE(s.hasExternalPose);
             // The pose has no time of its own and takes that of the line.
             EXPECT_EQ(s.externalPose.pose.time, 4.0);
             EXPECT_EQ(s.externalPose.pose.position.z, 3.0);
             EXPECT_EQ(s.externalPose.pose.orientation.w, 1.0);
             EXPECT_EQ(s.externalPose.orientationVariance, 0.1);
             // The line has an orientation variance but no position covariance, which then
             // defaults to identity.
             EXPECT_EQ(s.externalPose.positionCovariance, Eigen::Matrix3d::Identity());
         }},
        {R"({"time":4,"pose":{"name":"arkit","position":{"x":1,"y":2,"z":3}}})",
         [](const InputSample& s) { EXPECT_FALSE(s.hasExternalPose); }},
        {R"({"time":5,"depth":{}})", [](const InputSample& s) { EXPECT_EQ(s.time, 5.0); }},
        {R"({"time":5,"trigger":{"tag":42}})",
         [](const InputSample& s) { EXPECT_EQ(s.triggerTag, 42); }},
        {R"({"time":6,"vps":{"cameraInd":1,"rays":[[1,0,0],[0,1,0],[0,0,1]],"points":[[4,5,6],[7,8,9]]}})",
         [](const InputSample& s) {
             // The camera index is optional and is 0 when left out, as in the latLonAlt row that
             // follows.
             EXPECT_EQ(s.vpsCameraIndex, 1);
             ASSERT_TRUE(s.hasVpsRaysTo3D);
             ASSERT_EQ(s.vpsRaysTo3D.size(), 2u);  // the shorter list ends the pairing
             // Rays and points are paired by position: the second ray belongs to the second point.
             EXPECT_EQ(s.vpsRaysTo3D[1].ray.y, 1.0);
             EXPECT_EQ(s.vpsRaysTo3D[1].point.z, 9.0);
         }},
        {R"({"time":6,"vps":{"rays":[[1,0,0]],"latLonAlt":[[60,24,3]]}})",
         [](const InputSample& s) {
             EXPECT_EQ(s.vpsCameraIndex, 0);
             ASSERT_EQ(s.vpsRaysToWgs.size(), 1u);
             EXPECT_EQ(s.vpsRaysToWgs[0].coordinates.longitude, 24.0);
         }},
        {R"({"time":6,"vps":{"rays":[],"points":[]}})",
         [](const InputSample& s) { EXPECT_TRUE(s.hasVpsRaysTo3D && s.vpsRaysTo3D.empty()); }},
        {R"({"time":7,"externalVelocity":{"velocity":{"x":1,"y":2,"z":3},"velocityCovariance":[[2,0,0],[0,2,0],[0,0,2]]}})",
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasVelocity);
             EXPECT_EQ(s.velocity.velocity.y(), 2.0);
             EXPECT_EQ(s.velocity.covariance(2, 2), 2.0);
         }},
        {R"({"time":8,"worldMagneticField":{"vector":[0.1,0.2,0.3]}})",
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasWorldMagneticField && s.worldMagneticField.y() == 0.2);
         }},
        {R"({"time":9,"groundTruth":{"position":{"x":1,"y":2,"z":3}}})",
         [](const InputSample& s) {
             EXPECT_TRUE(s.hasPoseLine);
             // Pose lines are kept as raw text, character for character, next to the parsed time.
             EXPECT_EQ(s.poseLine, R"({"time":9,"groundTruth":{"position":{"x":1,"y":2,"z":3}}})");
         }},
        {R"({"time":9,"output":{"position":{"x":1}},"note":"output"})",
         [](const InputSample& s) {
             // Only the key `output` is renamed. The string value `output` of `note` has to stay,
             // so a plain replacement of the word throughout the line would fail here.
             EXPECT_EQ(s.poseLine,
                       R"({"time":9,"outputPrevious":{"position":{"x":1}},"note":"output"})");
         }},
        {R"({"time":9,"unknownKind":{}})",
         [](const InputSample& s) {
             // A kind the reader does not know still delivers its time, without a warning or error
             // being required of it here.
             EXPECT_EQ(s.time, 9.0);
             EXPECT_FALSE(s.hasPoseLine);
         }},
        {R"({})", [](const InputSample& s) { EXPECT_TRUE(s.isEmpty()); }},
        {R"({"version":3,"time":4})", [](const InputSample& s) { EXPECT_TRUE(s.isEmpty()); }},
        {R"({"time":2,"sensor":{"type":"gyroscope","values":[1,2,3]}})"
         "\r",
         [](const InputSample& s) { EXPECT_TRUE(s.hasGyroscope); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // ASSERT inside a check returns from that lambda only, so one failing row does not keep
        // the remaining rows from running.
        c.check(readOne(c.line));
    }
}

TEST(InputJSONL, PoseSelectionBySourceName) {
    struct Case {
        // The source name chooses which pose lines count as the external pose.
        std::string sourceName;
        std::string line;
        bool externalPose;
        bool gnss;
        std::string warnings = "";
    };
    // A `pose` line is used when its name equals the source name, and an `externalPose` line is
    // ignored once another name is set. Coordinates in latitude and longitude go to the GNSS fix
    // instead. A pose with no position at all is passed over silently, but an incomplete position
    // or orientation is warned of and the whole pose is dropped.
    const Case cases[] = {
        {"externalPose", R"({"time":1,"pose":{"name":"slam","position":{"x":1,"y":2,"z":3}}})",
         false, false},
        {"slam", R"({"time":1,"pose":{"name":"slam","position":{"x":1,"y":2,"z":3}}})", true,
         false},
        {"slam", R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3}}})", false, false},
        {"rtk", R"({"time":1,"pose":{"name":"rtk","latitude":1,"longitude":2,"altitude":3}})",
         false, true},
        {"slam", R"({"time":1,"pose":{"name":"slam"}})", false, false},
        {"slam", R"({"time":1,"pose":{"name":"slam","position":{"y":2}}})", false, false,
         "Tavirel WARN: Invalid position in `externalPose` pose.\n"},
        {"slam",
         R"({"time":1,"pose":{"name":"slam","position":{"x":1,"y":2,"z":3},"orientation":{"w":1}}})",
         false, false, "Tavirel WARN: Invalid orientation in `externalPose` pose.\n"},
    };
    for (const Case& c : cases) {
        odometry::Parameters parameters;
        parameters.odometry.externalPoseSourceName = c.sourceName;
        // The capture surrounds the whole read, so an empty expected text also proves that the row
        // gives no warning.
        testing::internal::CaptureStderr();
        const InputSample s = readOne(c.line, parameters);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings) << c.line;
        EXPECT_EQ(s.hasExternalPose, c.externalPose) << c.line;
        EXPECT_EQ(s.hasGnss, c.gnss) << c.line;
    }
}

TEST(InputJSONL, VpsPosesReplaceExternalPoses) {
    odometry::Parameters parameters;
    // Both switches are set: VPS must be in use, and its poses must be chosen as the source of
    // external poses.
    parameters.odometry.useVps = true;
    parameters.odometry.useVpsPoses = true;
    test_support::TempDir dir;
    testing::internal::CaptureStderr();
    const std::vector<InputSample> s = readLines(
        dir,
        {R"({"time":1,"externalPose":{"position":{"x":1,"y":2,"z":3}}})",
         R"({"time":2,"vps":{"rays":[[1,0,0]],"points":[[1,2,3]],"latLonAlt":[[1,2,3]],"pose":{"position":{"x":5,"y":6,"z":7},"orientationVariance":0.3}}})",
         R"({"time":3,"externalPose":{"position":{"x":1,"y":2,"z":3}}})"},
        parameters);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: vps entry may not simulatenously contain \"points\" and "
              "\"latLonAlt\", this entry is skipped\n");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(s[0].hasExternalPose);
    // Giving both point lists makes the ray pairs ambiguous, so neither is kept. The pose in the
    // same entry does not depend on them and is still used.
    EXPECT_FALSE(s[1].hasVpsRaysTo3D || s[1].hasVpsRaysToWgs);
    ASSERT_TRUE(s[1].hasExternalPose);
    EXPECT_EQ(s[1].externalPose.pose.position.x, 5.0);
    // The pose gets the time of its vps line.
    EXPECT_EQ(s[1].externalPose.pose.time, 2.0);
    EXPECT_EQ(s[1].externalPose.orientationVariance, 0.3);
    EXPECT_FALSE(s[2].hasExternalPose);  // VPS poses are in use from now on
}

// A droppedFrame line applies to the next frames line: the images of the
// cameras it names are missing (their videos hold no frame of it) and the
// frame set is skipped. A line without a camera (older recorders) is placed
// only on a frames line of one image.
TEST(InputJSONL, DroppedFramesMarkTheNextFramesLine) {
    const std::string gray0 = R"({"cameraInd":0,"colorFormat":"gray"})";
    const std::string gray1 = R"({"cameraInd":1,"colorFormat":"gray"})";
    const std::string none0 = R"({"cameraInd":0,"colorFormat":"none"})";
    // Builds a frames line from ready-made camera entries. The frame number is 0 each time; what
    // sets the lines apart here is their time and their place in the file.
    auto frames = [](double t, const std::string& entries) {
        return R"({"time":)" + std::to_string(t) + R"(,"number":0,"frames":[)" + entries + "]}";
    };
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // One digit per camera in index order: `01` means that camera 1 lost its image and camera
        // 0 did not.
        std::string missing;  // of the first frames line, "-" for none
        bool skipped;
        bool warned;
    };
    // A named drop marks just that camera, but the whole frame set is skipped. An unnamed one can
    // be placed when there is a single image. With format `none` there is no image to lose, so
    // nothing is marked or skipped. With two images the choice would be a guess, so the reader
    // warns and leaves the set as it is.
    const Case cases[] = {
        {"camera 1 named",
         {R"({"droppedFrame":true,"time":1.0,"cameraInd":1})", frames(1.0, gray0 + "," + gray1)},
         "01",
         true,
         false},
        {"both cameras named",
         {R"({"cameraInd":0,"droppedFrame":true,"time":1.0})",
          R"({"cameraInd":1,"droppedFrame":true,"time":1.0})", frames(1.0, gray0 + "," + gray1)},
         "11",
         true,
         false},
        {"unnamed, one image",
         {R"({"droppedFrame":true,"time":1.0})", frames(1.0, gray0)},
         "1",
         true,
         false},
        {"unnamed, features only",
         {R"({"droppedFrame":true,"time":1.0})", frames(1.0, none0)},
         "0",
         false,
         false},
        {"unnamed, two images",
         {R"({"droppedFrame":true,"time":1.0})", frames(1.0, gray0 + "," + gray1)},
         "00",
         false,
         true},
        {"no drop", {frames(1.0, gray0 + "," + gray1)}, "00", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        std::vector<std::string> lines = c.lines;
        // The drops must be used up by the first frames line; if they stayed pending, this one
        // would be marked as well.
        lines.push_back(frames(1.1, gray0 + "," + gray1));  // never marked
        testing::internal::CaptureStderr();
        const std::vector<InputSample> samples = readLines(dir, lines);
        const std::string warnings = testing::internal::GetCapturedStderr();
        // Lines with droppedFrame also give samples, so the ones with frames are picked out. The
        // pointers go into `samples`, which must not change while they are in use.
        std::vector<const InputSample*> framesSamples;
        for (const InputSample& sample : samples) {
            if (sample.hasFrames)
                framesSamples.push_back(&sample);
        }
        ASSERT_EQ(framesSamples.size(), 2u);
        std::string missing;
        for (const InputSample::Frame& f : framesSamples[0]->frames)
            missing += f.missingBitmap ? "1" : "0";
        EXPECT_EQ(missing, c.missing);
        EXPECT_EQ(framesSamples[0]->shouldSkip, c.skipped);
        EXPECT_FALSE(framesSamples[1]->shouldSkip);
        for (const InputSample::Frame& f : framesSamples[1]->frames)
            EXPECT_FALSE(f.missingBitmap);
        // The search is for part of the text, so this tells whether the ambiguity warning was
        // given, not whether stderr was empty.
        EXPECT_EQ(warnings.find("does not say which camera lost its image") != std::string::npos,
                  c.warned)
            << warnings;
    }
}

TEST(InputJSONL, MalformedLinesAreWarnedAndReadingGoesOn) {
    test_support::TempDir dir;
    testing::internal::CaptureStderr();
    // An empty line and a cut-off object, followed by a good line that shows the reader has
    // carried on.
    const std::vector<InputSample> s =
        readLines(dir, {"", R"({"time":1,"sensor":{"type":)",
                        R"({"time":2,"sensor":{"type":"gyroscope","values":[1,2,3]}})"});
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Unparsable lines give empty samples and are not left out, which keeps the list in step with
    // the file.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(s[0].isEmpty());
    EXPECT_TRUE(s[1].isEmpty());
    EXPECT_TRUE(s[2].hasGyroscope);
    // Each sample knows its line, the version line being line 1.
    EXPECT_EQ(s[0].lineNumber, 2);
    EXPECT_EQ(s[2].lineNumber, 4);
    // Rate-limited: the second bad line is counted but not warned of.
    EXPECT_EQ(warnings.rfind("Tavirel WARN: Failed to parse JSONL input: ``\n"
                             "Tavirel WARN: exception [json.exception.parse_error.101] ",
                             0),
              0u)
        << warnings;
    EXPECT_NE(warnings.find("(line 2 of " + dir.file("data.jsonl") + "; 1 lines skipped so far)\n"),
              std::string::npos)
        << warnings;
    // The first bad line alone accounts for both line ends: one after the quoted input, one after
    // the exception text. A third would mean that the second bad line was reported too.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2);
}

// Lines that are JSON but unusable (format errors, wrong value types, lists
// too short, missing keys) are skipped, each named by file and line, and the
// reading goes on; the warnings are rate-limited.
TEST(InputJSONL, UnusableLinesAreSkippedWithTheirLineNumber) {
    struct Case {
        std::string line;
        // The start of the text after the file name. When it is empty, any reason is accepted, but
        // the line must still be named and counted.
        std::string message;
    };
    // The rows cover missing keys, camera indices on both sides of the valid range, unknown names,
    // null or text in place of numbers, and lists that are too short. All are valid JSON, so they
    // fail while the values are being taken out and not in the parser.
    const Case cases[] = {
        {R"({"time":1,"frames":[]})",
         "Tavirel error: `frames` line does not contain field `number`."},
        {R"({"number":1,"frames":[{"cameraInd":0}]})",
         "Tavirel error: `frames` line does not contain field `time`."},
        {R"({"time":1,"number":1,"frames":[{"cameraInd":5}]})",
         util::stringFormat("Tavirel error: x:%d", util::kCheckFrameCameraIndex)},
        {R"({"time":1,"number":1,"frames":[{"cameraInd":-1}]})",
         util::stringFormat("Tavirel error: x:%d", util::kCheckFrameCameraIndex)},
        {R"({"time":1,"number":1,"frames":[{"cameraInd":0,"colorFormat":"yuv"}]})",
         "Tavirel error: Unsupported recorder color format yuv"},
        {R"({"time":1,"lidar":{"model":"Velodyne","dataFile":"points.bin"}})",
         "Tavirel error: Unknown lidar model `Velodyne`."},
        {R"({"time":1,"sensor":{"type":"accelerometer","values":[1,null,3]}})",
         "[json.exception.type_error.302] type must be number, but is null"},
        {R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2]}})",
         "[json.exception.out_of_range.401] array index 2 is out of range"},
        {R"({"time":1,"sensor":{"values":[1,2,3]}})", ""},
        {R"({"time":1,"number":1,"frames":[{"cameraInd":"0"}]})", ""},
        {R"({"time":"1"})", ""},
        {R"({"time":1,"vps":{"points":[]}})", ""},
        {R"({"time":1,"gps":{"latitude":60,"longitude":null,"altitude":0}})", ""},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        // The file for the lidar row exists, so the error expected there is about the model name
        // and not about a missing file.
        dir.write("points.bin", std::string(19, '\0'));
        dir.write("data.jsonl", c.line + "\n" + R"({"time":2,"trigger":{"tag":1}})" + "\n");
        auto reader = odometry::createInputJSONL(dir.path(), defaultParameters());
        InputSample s;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(reader->read(s)) << c.line;
        const std::string warning = testing::internal::GetCapturedStderr();
        // An unusable frames line still stands for its video frames (of its
        // number, when the line shows it), so that they can be passed over.
        if (c.line.find("\"frames\"") != std::string::npos) {
            EXPECT_TRUE(s.unusableFrames) << c.line;
            EXPECT_FALSE(s.hasFrames) << c.line;
            // The first row has no number and gives -1. The others show `"number":1`, which is
            // kept although the rest of the line was unusable.
            EXPECT_EQ(s.frameNumber, c.line.find("\"number\":1") == std::string::npos ? -1 : 1)
                << c.line;
            // These two fields were checked above. Setting them back lets isEmpty show that
            // nothing else was filled in.
            s.unusableFrames = false;
            s.frameNumber = -1;
        }
        EXPECT_TRUE(s.isEmpty()) << c.line;
        EXPECT_EQ(s.lineNumber, 1);
        const std::string start =
            "Tavirel WARN: Skipping line 1 of " + dir.file("data.jsonl") + ": " + c.message;
        // rfind with position 0 matches only at the beginning, so this is a starts-with test: no
        // other warning may come first.
        EXPECT_EQ(warning.rfind(start, 0), 0u) << warning;
        EXPECT_NE(warning.find("(1 lines skipped so far)\n"), std::string::npos) << warning;
        // The count can be asked of the reader directly, so it does not depend on whether a
        // warning was printed.
        EXPECT_EQ(reader->skippedLines(), 1u);
        ASSERT_TRUE(reader->read(s));
        EXPECT_EQ(s.triggerTag, 1);
        EXPECT_EQ(s.lineNumber, 2);
    }

    // A file full of them: warned at the 1st, 10th and 100th, all counted.
    test_support::TempDir dir;
    std::vector<std::string> lines;
    // Even indices are not JSON at all, odd ones are JSON with a list that is too short. Index i
    // ends up on line i + 2, so both kinds have to feed the same counter.
    for (int i = 0; i < 150; ++i)
        lines.push_back(i % 2 ? R"({"time":1,"sensor":{"type":"gyroscope","values":[1,2]}})"
                              : "not json");
    lines.push_back(R"({"time":2,"trigger":{"tag":1}})");
    testing::internal::CaptureStderr();
    const std::vector<InputSample> s = readLines(dir, lines);
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s.size(), 151u);
    EXPECT_EQ(s.back().triggerTag, 1);
    // One version line, 150 bad lines and the trigger make 152 lines. The sample count above is
    // one lower because readLines removes the version line.
    EXPECT_EQ(s.back().lineNumber, 152);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2 + 1 + 1);
    EXPECT_NE(warnings.find("(line 2 of "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("Skipping line 11 of "), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("Skipping line 101 of "), std::string::npos) << warnings;

    // A folder without data.jsonl fails when the reader is created, before the first read.
    EXPECT_EQ(test_support::messageOf([] {
                  odometry::createInputJSONL("/nonexistent-folder", defaultParameters());
              }),
              "Tavirel error: Could not open /nonexistent-folder/data.jsonl.");
}

// Little-endian record writer for lidar files.
struct Record {
    std::string bytes;
    // Bytes that are not set stay zero, which several cases use as the mark of a point to be
    // dropped.
    explicit Record(std::size_t size) : bytes(size, '\0') {}
    template <class T>
    Record& at(std::size_t offset, T value) {
        // The type of the value decides how many bytes are written: 1.0f takes 4 and 7.0 takes 8,
        // which is why the integer fields name their type. The caller must keep offset + sizeof(T)
        // within the record; the tightest case is a double at 15 in 23 bytes. memcpy also allows
        // such an unaligned offset.
        std::memcpy(&bytes[offset], &value, sizeof(T));
        return *this;
    }
};

TEST(InputJSONL, AllFiveLidarModels) {
    struct Case {
        // Decides the record size and the field offsets; the data file itself does not say which
        // layout it has.
        std::string model;
        std::vector<Record> records;
        std::function<void(const util::LidarSample&)> check;
    };
    // The time of the lidar line. Some models store point times relative to it, others store full
    // times that do not depend on it.
    const double T = 5.0;
    const Case cases[] = {
        {"Livox MID-70",
         {Record(19)
              .at(0, 1.0f)
              .at(4, 2.0f)
              .at(8, 3.0f)
              .at<std::uint32_t>(12, 500000000u)
              .at<std::uint8_t>(16, 77)},
         [&](const util::LidarSample& l) {
             ASSERT_EQ(l.points.size(), 1u);
             EXPECT_EQ(l.points[0].z, 3.0f);
             // The integer at offset 12 counts nanoseconds from the line's time: 500000000 is half
             // a second.
             EXPECT_DOUBLE_EQ(l.points[0].time, T + 0.5);
             EXPECT_EQ(l.points[0].reflectivity, 77.0f);
             EXPECT_TRUE(l.points[0].valid);
             EXPECT_DOUBLE_EQ(l.endTime, T + 0.5);
         }},
        {"Ouster OS0-64",
         {Record(48),
          Record(48).at(0, 1.0f).at(16, 9.0f).at<std::uint32_t>(20, 1000u).at<std::uint16_t>(24,
                                                                                             300)},
         [&](const util::LidarSample& l) {
             ASSERT_EQ(l.points.size(), 1u);  // the all-zero point is dropped
             EXPECT_EQ(l.points[0].intensity, 9.0f);
             // 300 does not fit in one byte, so this fails if the 16-bit field is read as 8 bits.
             EXPECT_EQ(l.points[0].reflectivity, 300.0f);
             // 1000 nanoseconds after the line's time is 1e-6 s.
             EXPECT_DOUBLE_EQ(l.points[0].time, T + 1e-6);
         }},
        {"Hesai PandarXT-32",
         {Record(48).at(0, 1.0f).at(24, 7.0).at<std::uint16_t>(32, 0),
          Record(48).at(0, 2.0f).at(24, 7.1).at<std::uint16_t>(32, 3),
          Record(48).at(0, 3.0f).at(24, 7.2).at<std::uint16_t>(32, 40),
          Record(48).at(0, 4.0f).at(24, 7.3).at<std::uint16_t>(32, 4)},
         [&](const util::LidarSample& l) {
             // Rings 1 and 2 are filled with invalid points; ring 40 is refused.
             ASSERT_EQ(l.points.size(), 5u);
             // The records have rings 0, 3, 40 and 4. Filling the gap makes the index in the list
             // equal to the ring: 0, then invalid 1 and 2, then 3 and 4.
             EXPECT_FALSE(l.points[1].valid);
             // A filler takes the time of the point before the gap, so times do not run backwards
             // across it.
             EXPECT_DOUBLE_EQ(l.points[1].time, 7.0);
             EXPECT_TRUE(l.points[3].valid);
             EXPECT_EQ(l.points[3].x, 2.0f);
             EXPECT_EQ(l.points[4].x, 4.0f);
             // This model stores full times, so the line's time of 5 plays no part.
             EXPECT_DOUBLE_EQ(l.endTime, 7.3);
         }},
        {"RoboSense M1",
         {Record(32).at(0, 1.0f).at(16, 5.0f).at(24, 100.0),
          Record(32).at(0, 2.0f).at(16, 0.0f).at(24, 100.1),
          Record(32).at(0, 3.0f).at(16, 6.0f).at(24, 100.25)},
         [&](const util::LidarSample& l) {
             // The middle record has 0 in the float at offset 16 and is dropped.
             ASSERT_EQ(l.points.size(), 2u);
             EXPECT_DOUBLE_EQ(l.points[0].time, T);
             // Times are taken relative to the first record and moved to the line's time: 100.25 -
             // 100.0 = 0.25 after T.
             EXPECT_DOUBLE_EQ(l.points[1].time, T + 0.25);
             EXPECT_DOUBLE_EQ(l.endTime, T + 0.25);
         }},
        {"RoboSense M1 XYZIRT",
         {Record(23).at(0, 1.0f).at<std::uint8_t>(12, 9).at(15, 3.5),
          Record(23).at(0, 1.0f).at<std::uint8_t>(12, 8).at(15, 3.25),
          Record(23).at(0, 1.0f).at<std::uint8_t>(12, 0).at(15, 1.0)},
         [&](const util::LidarSample& l) {
             // The last record has a zero byte at offset 12 and is dropped. Its time of 1.0 must
             // not count either, or the sweep would start at 1.5.
             ASSERT_EQ(l.points.size(), 2u);
             // The earliest point time plus the configured offset of 0.5 s.
             EXPECT_DOUBLE_EQ(l.time, 3.75);
             // 3.5 + 0.5 = 4.0. The points keep their file order, so the first one is the later
             // one and also sets the end time.
             EXPECT_DOUBLE_EQ(l.points[0].time, 4.0);
             EXPECT_DOUBLE_EQ(l.endTime, 4.0);
             EXPECT_EQ(l.points[0].intensity, 9.0f);
         }},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        std::string data;
        for (const Record& r : c.records)
            data += r.bytes;
        data += "xyz";  // a trailing partial record is ignored
        dir.write("sweep.bin", data);
        odometry::Parameters parameters;
        // Set for all the models, although only the last one is expected to move its times by it.
        // The others show that the offset does not leak into them.
        parameters.odometry.lidarTimeOffset = 0.5;
        // The output is captured and thrown away: these cases are about points, not warnings.
        testing::internal::CaptureStderr();
        const std::vector<InputSample> s = readLines(
            dir, {R"({"time":5,"lidar":{"model":")" + c.model + R"(","dataFile":"sweep.bin"}})"},
            parameters);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(s.size(), 1u);
        // The check reads the lidar data, so the row has to stop here if none was loaded.
        ASSERT_TRUE(s[0].hasLidar) << c.model;
        SCOPED_TRACE(c.model);
        c.check(s[0].lidar);
    }
}

TEST(InputJSONL, LidarFilesMustExistAndStayInsideTheRecording) {
    test_support::TempDir dir;
    // 19 bytes are one whole record of the model used below.
    dir.write("sweep.bin", std::string(19, '\0'));
    testing::internal::CaptureStderr();
    // Two missing files, then two paths that leave the folder, one relative and one absolute, then
    // a path with a leading `./` that stays inside it.
    const std::vector<InputSample> s = readLines(
        dir, {R"({"time":1,"lidar":{"model":"Livox MID-70","dataFile":"missing.bin"}})",
              R"({"time":2,"lidar":{"model":"Livox MID-70","dataFile":"missing2.bin"}})",
              R"({"time":3,"lidar":{"model":"Livox MID-70","dataFile":"../outside.bin"}})",
              R"({"time":4,"lidar":{"model":"Livox MID-70","dataFile":"/etc/passwd"}})",
              R"({"time":5,"lidar":{"model":"Livox MID-70","dataFile":"./sweep.bin"}})"});
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_EQ(s.size(), 5u);
    // The samples are still delivered, just without lidar data, so a lost file does not shift the
    // lines after it.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(s[i].hasLidar) << i;
    EXPECT_TRUE(s[4].hasLidar);
    // One warning of each kind: the second missing file and the second refused path are passed
    // over silently. The comparison is exact, so an extra warning for either would fail.
    EXPECT_EQ(warnings,
              "Tavirel WARN: Lidar data file(s) not found: " + dir.path() +
                  "/missing.bin\n"
                  "Tavirel WARN: Refusing lidar data file `../outside.bin`: it is outside the "
                  "recording folder.\n");
}

TEST(InputJSONL, ResetReadsFromTheStartAndFrameRateScan) {
    test_support::TempDir dir;
    std::vector<std::string> lines;
    for (int n = 0; n <= 30; ++n) {
        // 17 significant digits bring a double back unchanged from text, so the spacing of 1/30 s
        // is not blurred by rounding in the file. The 31 frames span one second.
        lines.push_back(util::stringFormat(
            R"({"time":%.17g,"number":%d,"frames":[{"cameraInd":0}]})", n / 30.0, n));
    }
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    dir.write("data.jsonl", text);
    auto reader = odometry::createInputJSONL(dir.path(), defaultParameters());
    InputSample s;
    ASSERT_TRUE(reader->read(s));
    // Two reads reach frame 1, because this file has no version line to take up the first one.
    ASSERT_TRUE(reader->read(s));
    EXPECT_EQ(s.frameNumber, 1);
    double fps = 0;
    EXPECT_TRUE(reader->scanFrames(fps));
    EXPECT_EQ(fps, 30.0);
    // Two reads and a scan have gone before; after the reset the next read must give the first
    // line again.
    reader->reset();
    ASSERT_TRUE(reader->read(s));
    EXPECT_EQ(s.frameNumber, 0);
    // The value is the path of the data file itself and not of the folder around it.
    EXPECT_EQ(reader->dataFolder(), dir.path() + "/data.jsonl");
    EXPECT_EQ(reader->videoCount(), 0);

    struct Case {
        std::string text;
        bool found;
        std::string warnings;
    };
    // Two frames are too few for a rate, which is no reason to warn. A file with no frames at all
    // is.
    const Case cases[] = {
        {lines[0] + "\n" + lines[1] + "\n", false, ""},
        {"{\"version\":1}\n", false, "Tavirel WARN: No frame data found in data.jsonl.\n"},
    };
    for (const Case& c : cases) {
        test_support::TempDir other;
        other.write("data.jsonl", c.text);
        auto r = odometry::createInputJSONL(other.path(), defaultParameters());
        testing::internal::CaptureStderr();
        EXPECT_EQ(r->scanFrames(fps), c.found);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings);
        // `fps` still holds 30.0 from the scan above when the first case runs, so -1 shows that a
        // failed scan writes its result and does not leave the old one.
        EXPECT_EQ(fps, -1.0);
    }
}

}  // namespace

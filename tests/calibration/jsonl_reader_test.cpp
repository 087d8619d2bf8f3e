// The calibration tool's data.jsonl reader.

#include "tavirel/calibration/jsonl_reader.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tavirel::calibration::JsonlReader;

// Runs the reader on `text` and logs every record; with `frames` false the
// frame callback stays empty.
std::string readLog(const std::string& text, bool frames, std::string& error) {
    const test_support::TempDir dir;
    const std::string path = dir.write("data.jsonl", text);
    std::ostringstream log;
    JsonlReader reader;
    // Values go through the stream's default format, so the JSON number 4.5 logs as "4.5" and 3 as
    // "3". All callbacks append to one log, which makes the order of the calls part of what a case
    // compares.
    reader.onGyroscope = [&](double t, double x, double y, double z) {
        log << "G " << t << " " << x << " " << y << " " << z << "\n";
    };
    reader.onAccelerometer = [&](double t, double x, double y, double z) {
        log << "A " << t << " " << x << " " << y << " " << z << "\n";
    };
    // An empty frame callback changes how the reader treats a line: with both `frames` and
    // `position` on one line, the case with frames logs an "F" record and the one without logs a
    // "P" record.
    if (frames) {
        // One call carries all cameras of a line, so they share one "F" line. Fields absent from
        // the JSON print as -1: a bare {"cameraInd": 0} at time 1 becomes "[1 -1 -1 -1 -1 -1]".
        reader.onFrames = [&](std::vector<JsonlReader::FrameParameters>&& list) {
            log << "F";
            for (const auto& f : list)
                log << " [" << f.time << " " << f.focalLengthX << " " << f.focalLengthY << " "
                    << f.principalPointX << " " << f.principalPointY << " " << f.number << "]";
            log << "\n";
        };
    }
    // The quaternion is logged with w first, then the position. `source` is 0 for a position on
    // the line itself and 1 for one inside `groundTruth`.
    reader.onPose = [&](const JsonlReader::Pose& p) {
        log << "P " << p.time << " " << p.source << " " << p.w << " " << p.x << " " << p.y << " "
            << p.z << " " << p.px << " " << p.py << " " << p.pz << "\n";
    };
    // The reader also prints its errors to stderr, and the capture keeps them out of the test
    // output. `messageOf` turns the exception into text, so the capture is closed after failing
    // reads too and the next case can open its own.
    testing::internal::CaptureStderr();
    error = test_support::messageOf([&] { reader.read(path); });
    testing::internal::GetCapturedStderr();
    // After a failed read the log still holds the records delivered before the bad line.
    return log.str();
}

TEST(JsonlReader, LineCases) {
    // A fragment without outer braces, so a case can splice it into the top level of a line or
    // into an object such as `groundTruth`. It logs as "1 0 0 0 1 2 3".
    const std::string pose =
        R"("position": {"x": 1, "y": 2, "z": 3}, "orientation": {"w": 1, "x": 0, "y": 0, "z": 0})";
    const struct {
        const char* what;
        std::string text;
        bool frames;
        std::string log;
        std::string error;  // prefix; "<no error>" when the read completes
    } cases[] = {
        {"sensor lines, other types ignored",
         "{\"version\": 3}\n{\"time\": 0.5, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, "
         "2, 3, 4]}}\n"
         "{\"time\": 0.6, \"sensor\": {\"type\": \"accelerometer\", \"values\": [4.5, 5, 6]}}\n"
         "{\"time\": 0.7, \"sensor\": {\"type\": \"magnetometer\", \"values\": [1, 1, 1]}}\n",
         true, "G 0.5 1 2 3\nA 0.6 4.5 5 6\n", "<no error>"},
        {"a sensor line comes before a frame line",
         "{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": [0, 0, 1]}, \"frames\": "
         "[{\"cameraInd\": 0}]}\n",
         true, "G 1 0 0 1\n", "<no error>"},
        {"a sensor without type is no sensor line",
         "{\"time\": 1, \"sensor\": {\"values\": [0, 0, 1]}, \"frames\": [{\"cameraInd\": 0}]}\n",
         true, "F [1 -1 -1 -1 -1 -1]\n", "<no error>"},
        {"frames before position when frames are read",
         "{\"time\": 2, \"number\": 7, \"frames\": [{\"cameraInd\": 0}], " + pose + "}\n", true,
         "F [2 -1 -1 -1 -1 7]\n", "<no error>"},
        {"position when frames are not read",
         "{\"time\": 2, \"frames\": [{\"cameraInd\": 0}], " + pose + "}\n", false,
         "P 2 0 1 0 0 0 1 2 3\n", "<no error>"},
        {"ground truth poses",
         "{\"time\": 2.5, \"groundTruth\": {" + pose + "}}\n{\"time\": 3, \"pose\": {" + pose +
             "}}\n",
         true, "P 2.5 1 1 0 0 0 1 2 3\n", "<no error>"},
        {"cameras in index order, the first of a repeated index kept",
         "{\"time\": 1, \"frames\": [{\"cameraInd\": 1, \"cameraParameters\": {\"focalLengthX\": "
         "300, \"focalLengthY\": 301}}, "
         "{\"cameraInd\": 0, \"cameraParameters\": {\"principalPointX\": 10, \"principalPointY\": "
         "11}}, "
         "{\"cameraInd\": 1, \"cameraParameters\": {\"focalLengthX\": 999}}]}\n",
         true, "F [1 -1 -1 10 11 -1] [1 300 301 -1 -1 -1]\n", "<no error>"},
        {"the focalLength fallback",
         "{\"time\": 1, \"frames\": [{\"cameraInd\": 0, \"cameraParameters\": {\"focalLength\": "
         "450, \"focalLengthX\": 0}}, "
         "{\"cameraInd\": 1, \"cameraParameters\": {\"focalLength\": 450, \"focalLengthX\": 460, "
         "\"focalLengthY\": 470}}]}\n",
         true, "F [1 450 450 -1 -1 -1] [1 460 470 -1 -1 -1]\n", "<no error>"},
        {"empty frames call nothing",
         "{\"time\": 1, \"frames\": []}\n{\"time\": 1, \"frames\": null}\n", true, "",
         "<no error>"},
        {"an index gap", "{\"time\": 1, \"frames\": [{\"cameraInd\": 0}, {\"cameraInd\": 2}]}\n",
         true, "",
         "Tavirel data.jsonl line 1: the camera indices of the frame line are not 0 to 1"},
        {"blank lines are skipped",
         "{\"time\": 0.5, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, 3]}}\n\n   \r\n"
         "{\"time\": 0.6, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, 3]}}",
         true, "G 0.5 1 2 3\nG 0.6 1 2 3\n", "<no error>"},
        {"a malformed line ends the read by its number",
         "{\"time\": 0.5, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, "
         "3]}}\n\n{\"time\": 1,\n"
         "{\"time\": 0.6, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2, 3]}}\n",
         true, "G 0.5 1 2 3\n", "Tavirel data.jsonl line 3: [json.exception.parse_error.101]"},
        {"trailing text", "{\"time\": 1} x\n", true, "",
         "Tavirel data.jsonl line 1: [json.exception.parse_error"},
        {"an ignored type still needs its time", "{\"sensor\": {\"type\": \"magnetometer\"}}\n",
         true, "",
         "Tavirel data.jsonl line 1: [json.exception.type_error.302] type must be number, but is "
         "null"},
        {"a frame line needs its camera index",
         "{\"time\": 1, \"frames\": [{\"cameraParameters\": {}}]}\n", true, "",
         "Tavirel data.jsonl line 1: [json.exception.type_error.302] type must be number, but is "
         "null"},
        {"a text sensor type", "{\"time\": 1, \"sensor\": {\"type\": 5}}\n", true, "",
         "Tavirel data.jsonl line 1: [json.exception.type_error.302] type must be string, but is "
         "number"},
        {"values that are no array",
         "{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": 5}}\n", true, "",
         "Tavirel data.jsonl line 1: sensor `values` is not an array"},
        {"two values", "{\"time\": 1, \"sensor\": {\"type\": \"gyroscope\", \"values\": [1, 2]}}\n",
         true, "", "Tavirel data.jsonl line 1: sensor `values` has fewer than 3 entries"},
        {"a frame entry that is no object", "{\"time\": 1, \"frames\": [3]}\n", true, "",
         "Tavirel data.jsonl line 1: a `frames` entry is not an object"},
        {"a pose without orientation",
         "{\"time\": 1, \"position\": {\"x\": 1, \"y\": 2, \"z\": 3}}\n", false, "",
         "Tavirel data.jsonl line 1: the pose has no `position` or `orientation` object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // `readLog` fills this string while the first comparison is evaluated, so the check of the
        // message has to come second.
        std::string error;
        EXPECT_EQ(readLog(c.text, c.frames, error), c.log);
        // `rfind` with position 0 can match only at the start, so this is a prefix test. It leaves
        // the tail of the JSON library's messages open, such as what follows "parse_error.101]".
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(JsonlReader, AMissingFileIsReported) {
    // No callbacks are set, as the read fails before there is a record to hand over.
    JsonlReader reader;
    testing::internal::CaptureStderr();
    EXPECT_EQ(test_support::messageOf([&] { reader.read("/nonexistent/recording.jsonl"); }),
              "Tavirel data.jsonl file not found");
    // The stderr line has "ERROR:" after the program name and ends in a newline, both of which the
    // exception's text lacks.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavirel ERROR: data.jsonl file not found\n");
}

}  // namespace

/*
 * Feeds calibration JSON text to CommandLineParameters::parseCalibration and pins down what is
 * stored in the bundle, what is thrown and what is printed to standard error. The fixture's read()
 * turns an expected exception into a string, so tables of cases can compare messages exactly,
 * while small helpers assemble camera documents from JSON fragments. The bundle lives through a
 * whole test, so a second read() shows what a new document resets and what it leaves alone. The
 * closing tests call the rotation and rigid transform checks directly, without a document.
 */
#include "parameters/calibration_reader.hpp"
#include "util/check_ids.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Passes both the rotation check and the last row check, so tests about other fields see neither
// an error nor a repair warning from the transform. It is JSON text, meant to be spliced into a
// larger document.
const char* const kIdentity = "[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]";

// A bundle built in an empty temporary working directory (no options file).
class CalibrationTest : public ::testing::Test {
protected:
    CalibrationTest() : cwd(temp.path()) {}

    // Reads `text`; returns the error message ("" on success) and keeps what
    // went to standard error in `warnings`.
    std::string read(const std::string& text) {
        std::istringstream in(text);
        ::testing::internal::CaptureStderr();
        std::string error;
        try {
            CommandLineParameters::parseCalibration(bundle, in);
        } catch (const std::runtime_error& e) {
            // The reader's own messages arrive here. A nlohmann type_error does not derive from
            // std::runtime_error and needs its own handler.
            error = e.what();
        } catch (const nlohmann::json::type_error& e) {
            // The prefix keeps library type errors apart from the reader's own messages in the
            // expected strings. Other nlohmann exceptions, such as parse_error, are not caught and
            // would fail the test.
            error = std::string("<json type error> ") + e.what();
        }
        warnings = ::testing::internal::GetCapturedStderr();
        return error;
    }

    // One camera object with the identity transform and the given extra members.
    static std::string camera(const std::string& members) {
        // The extra members are raw JSON text placed after the defaults. As the parser keeps the
        // last value of a repeated key, a test can override a default this way: adding
        // "focalLengthX": "500" replaces the number 500. With no members the object has no model,
        // which the missing model case relies on. The focal lengths are there to keep the focal
        // length warning silent.
        return std::string(R"({"imuToCamera": )") + kIdentity +
               R"(, "focalLengthX": 500, "focalLengthY": 501)" +
               (members.empty() ? "" : ", " + members) + "}";
    }

    // Joins the elements as they are, so they need not be valid cameras: cameras({"[1, 2]"}) gives
    // {"cameras": [[1, 2]]}.
    static std::string cameras(const std::vector<std::string>& list) {
        std::string text = R"({"cameras": [)";
        for (std::size_t i = 0; i < list.size(); ++i)
            text += (i ? ", " : "") + list[i];
        return text + "]}";
    }

    // The declaration order matters. temp has to exist before cwd is given its path, and bundle
    // comes after both, so its constructor already runs inside the empty directory. Destruction
    // goes backwards, which ends cwd before temp.
    test_support::TempDir temp;
    test_support::ScopedWorkingDirectory cwd;
    CommandLineParameters bundle;
    std::string warnings;
};

TEST_F(CalibrationTest, CameraModelTable) {
    struct Case {
        std::string model;
        std::vector<double> coefficients;
        // The number the reader derives from the model text and, for a pinhole, also from how many
        // coefficients are given.
        int expectedModel;
        // Differs from the input where the reader drops coefficients, as it does for the inverse
        // model, whose five values end up as an empty list.
        std::vector<double> expectedCoefficients;
        // Expected value of requireValidRays, a tracker parameter that reading the camera list
        // sets as a side effect.
        bool fisheye;
    };
    const std::vector<double> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // For a pinhole the coefficient count decides the number: eight give 2, while three or none
    // give 0. The three are still stored, even though the number is the same as for no distortion.
    const Case cases[] = {
        {"kannala-brandt4", {0.1, 0.2, 0.3, 0.4}, 1, {0.1, 0.2, 0.3, 0.4}, true},
        {"kannala-brandt18", {}, 1, {}, true},
        {"omnidir", {1, 2, 3, 4, 5, 6}, 4, {1, 2, 3, 4, 5, 6}, true},
        {"brown-conrady", eight, 2, eight, false},
        {"pinhole", eight, 2, eight, false},
        {"RS2_DISTORTION_INVERSE_BROWN_CONRADY", {1, 2, 3, 4, 5}, 0, {}, false},
        {"pinhole", {0.1, 0.2, 0.3}, 0, {0.1, 0.2, 0.3}, false},
        {"pinhole", {}, 0, {}, false},
    };
    for (const Case& c : cases) {
        // A fresh bundle is needed because reading never clears requireValidRays. Without it the
        // pinhole rows would inherit true from the fisheye rows before them.
        bundle = CommandLineParameters();
        std::string coefficients;
        // std::to_string writes six decimals, so 0.1 becomes 0.100000 and parses back to the same
        // double, which lets the coefficients be compared exactly. A table value with more than
        // six decimals would lose digits here.
        for (double v : c.coefficients)
            coefficients += (coefficients.empty() ? "" : ", ") + std::to_string(v);
        const std::string text = cameras({camera(
            R"("model": ")" + c.model + R"(", "distortionCoefficients": [)" + coefficients + "]")});
        // Has to stop the test on failure, since the code below indexes cameras[0].
        ASSERT_EQ(read(text), "") << c.model;
        ASSERT_EQ(bundle.cameras.size(), 1u);
        const tracker::CameraDefinition& intrinsics = bundle.cameras[0].intrinsics;
        EXPECT_EQ(intrinsics.model, c.expectedModel) << c.model;
        EXPECT_EQ(intrinsics.distortionCoefficients, c.expectedCoefficients) << c.model;
        EXPECT_EQ(bundle.parameters.tracker.requireValidRays, c.fisheye) << c.model;
        // The documents here give no field of view, so this is the value a camera has without one,
        // whatever its model.
        EXPECT_EQ(intrinsics.fieldOfView, 180.0f);
        EXPECT_EQ(warnings, "");
    }
}

TEST_F(CalibrationTest, UnknownCameraModels) {
    // Names are matched exactly and with regard to case: a capital P, a suffix after pinhole or
    // the bare RS2 prefix is enough to be refused. The loop variable is a std::string, not a
    // character pointer, so that the + below joins text.
    for (const std::string model :
         {"Pinhole", "KANNALA-BRANDT4", "doublesphere", "pinhole-radtan8", "RS2", ""}) {
        EXPECT_EQ(read(cameras({camera(R"("model": ")" + model + "\"")})),
                  "Tavirel error: Unknown camera model `" + model +
                      "` in calibration.json. To disable distortion set the model to \"pinhole\" "
                      "and remove \"distortionCoefficients\" field.");
    }
}

// The first camera sets every field checked below to a value other than its default; its rotation
// is a quarter turn about z, which is not symmetric, so swapped rows and columns would show. The
// second leaves most fields out to reveal the defaults. Keys such as imageHeight and vignette have
// no expectation and merely must not make the read fail.
TEST_F(CalibrationTest, AllCameraFields) {
    const std::string text =
        cameras({R"({"imuToCamera": [[0, -1, 0, 0.1], [1, 0, 0, 0.2], [0, 0, 1, 0.3], [0, 0, 0, 1]],
            "model": "pinhole", "focalLengthX": 500.5, "focalLengthY": 501,
            "principalPointX": 320, "principalPointY": 240.25, "imageWidth": 640.7,
            "shutterRollTimeSeconds": 0.02, "rollingShutterLeftToRight": true,
            "imageHeight": 480, "vignette": [1, 2]})",
                 camera(R"("model": "pinhole", "distortionCoefficients": [1, 2, 3, 4],
                   "distortionCoefficient": [0, 0, 0, 0, 0, 0], "model": "brown-conrady")")});
    ASSERT_EQ(read(text), "");
    ASSERT_EQ(bundle.cameras.size(), 2u);
    const api::CameraCalibration& first = bundle.cameras[0];
    Eigen::Matrix4d expected;
    // The comma initializer fills row by row, the same order as the nested JSON lists.
    expected << 0, -1, 0, 0.1, 1, 0, 0, 0.2, 0, 0, 1, 0.3, 0, 0, 0, 1;
    EXPECT_EQ(first.imuToCamera, expected);
    EXPECT_EQ(first.intrinsics.focalLengthX, 500.5);
    EXPECT_EQ(first.intrinsics.focalLengthY, 501.0);
    EXPECT_EQ(first.intrinsics.principalPointX, 320.0);
    EXPECT_EQ(first.intrinsics.principalPointY, 240.25);
    // A fractional width is cut off, not rounded: 640.7 gives 640 and not 641.
    EXPECT_EQ(first.imageWidth, 640);
    EXPECT_EQ(first.shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(first.rollingShutterLeftToRight);
    // The second name of the coefficients wins; a repeated key keeps its last value.
    const api::CameraCalibration& second = bundle.cameras[1];
    EXPECT_EQ(second.intrinsics.distortionCoefficients, std::vector<double>(6, 0.0));
    // Six coefficients select model 2 even though all of them are zero; the values do not turn it
    // into the undistorted 0.
    EXPECT_EQ(second.intrinsics.model, 2);
    // From here on the fields are absent from the JSON, so these are defaults: -1 for the width
    // and the principal point, zero for the roll time.
    EXPECT_EQ(second.imageWidth, -1);
    EXPECT_EQ(second.intrinsics.principalPointX, -1.0);
    EXPECT_EQ(second.shutterRollTimeSeconds, 0.0);
    EXPECT_FALSE(second.rollingShutterLeftToRight);
}

// The three reads share one bundle and their order matters. Once the flag is true it stays so,
// hence the expectation of false has to come first.
TEST_F(CalibrationTest, FisheyeFlagOnlyForTheFirstTwoCameras) {
    const std::string pinhole = camera(R"("model": "pinhole")");
    const std::string fisheye = camera(R"("model": "kannala-brandt4")");
    // The fisheye camera has index 2 and is ignored for the flag. In the next document it has
    // index 1 and counts.
    ASSERT_EQ(read(cameras({pinhole, pinhole, fisheye})), "");
    EXPECT_FALSE(bundle.parameters.tracker.requireValidRays);
    ASSERT_EQ(read(cameras({pinhole, fisheye})), "");
    EXPECT_TRUE(bundle.parameters.tracker.requireValidRays);
    // Never cleared by a later document without fisheye cameras.
    ASSERT_EQ(read(cameras({pinhole})), "");
    EXPECT_TRUE(bundle.parameters.tracker.requireValidRays);
}

TEST_F(CalibrationTest, CameraErrors) {
    struct Case {
        std::string text;
        std::string message;
        // Cameras before the failing one stay in the list, so a failed read leaves a partly filled
        // bundle: an error in camera 1 keeps one camera.
        std::size_t camerasKept;
    };
    const std::string good = camera(R"("model": "pinhole")");
    // Some rows also fix the order of checks. The three-row matrix comes without a model, yet the
    // row count is reported, so the transform is read first. An element that is a list is reported
    // as lacking the field, not as a type error. A width of 1e12 is beyond a 32-bit int, whose
    // maximum is 2147483647, and converting it unchecked would be undefined behaviour.
    const Case cases[] = {
        {cameras({"{}"}),
         "Tavirel error: calibration.json: Field `imuToCamera` is missing for camera 0.", 0},
        {cameras({"[1, 2]"}),
         "Tavirel error: calibration.json: Field `imuToCamera` is missing for camera 0.", 0},
        {cameras({good, camera("")}),
         "Tavirel error: calibration.json: Field `model` missing for camera 1. For no distortion "
         "use "
         "`pinhole`.",
         1},
        {cameras({R"({"imuToCamera": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]})"}),
         "Tavirel error: Expected 4 rows in matrix `imuToCamera`, got 3.", 0},
        {cameras({camera(R"("model": "pinhole", "focalLengthX": "500")")}),
         "<json type error> [json.exception.type_error.302] type must be number, but is string", 0},
        {cameras({camera(R"("model": "pinhole", "rollingShutterLeftToRight": 1)")}),
         "<json type error> [json.exception.type_error.302] type must be boolean, but is number",
         0},
        {cameras({camera(R"("model": 3)")}),
         "<json type error> [json.exception.type_error.302] type must be string, but is number", 0},
        {cameras({camera(R"("model": "pinhole", "imageWidth": 1e12)")}),
         "Tavirel error: calibration.json: Field `imageWidth` is out of range for camera 0.", 0},
        {R"({"cameras": {"a": 1}})",
         "<json type error> [json.exception.type_error.304] cannot use at() with object", 0},
    };
    for (const Case& c : cases) {
        // Leftovers from an earlier calibration. A reader that failed before clearing them would
        // show at least 3 cameras, a size no row expects.
        bundle.cameras.assign(3, api::CameraCalibration());
        EXPECT_EQ(read(c.text), c.message) << c.text;
        EXPECT_EQ(bundle.cameras.size(), c.camerasKept) << c.text;
    }
}

TEST_F(CalibrationTest, FocalLengthWarning) {
    // Written out by hand because camera() always supplies both focal lengths.
    ASSERT_EQ(read(cameras(
                  {R"({"imuToCamera": )" + std::string(kIdentity) + R"(, "model": "pinhole"})"})),
              "");
    EXPECT_EQ(
        warnings,
        "Tavirel WARN: calibration.json: Field `focalLengthX` or `focalLengthY` is missing for "
        "camera 0.\n  Focal lengths must be provided either in the calibration or per each "
        "frame.\n");
    // Missing focal lengths do not refuse the document. They stay at -1 and one warning covers
    // both.
    EXPECT_EQ(bundle.cameras[0].intrinsics.focalLengthX, -1.0);
    EXPECT_EQ(bundle.cameras[0].intrinsics.focalLengthY, -1.0);
}

// Covers three outcomes: stored unchanged and silently, replaced by a proper rotation with a
// warning, or refused with an error and no warning.
TEST_F(CalibrationTest, RotationChecks) {
    struct Case {
        std::string rotation;  // the upper-left block of imuToCamera, three rows
        std::string error;     // "" when accepted
        std::string warning;
        // Looked at just for accepted rows, so the refused ones leave it as {}.
        Eigen::Matrix3d stored;
    };
    const std::string repaired =
        "Tavirel WARN: Calibration: camera0 imuToCamera has invalid rotation matrix (automatically "
        "normalized)\n";
    Eigen::Matrix3d offDiagonal = Eigen::Matrix3d::Identity();
    offDiagonal(0, 1) = 0.004;
    // The same deviation of 0.004 ends differently by place. On the diagonal it makes the
    // determinant 1.004 and the matrix is repaired; off the diagonal the determinant stays 1 and
    // the shear is stored as given. A scale of 1.01 is still repaired, while 1.2, with determinant
    // 1.728, is refused. 1e300 is itself finite but its square overflows a double, and it must
    // still be refused as too far from a rotation.
    const Case cases[] = {
        {"[1.01, 0, 0], [0, 1.01, 0], [0, 0, 1.01]", "", repaired, Eigen::Matrix3d::Identity()},
        {"[1.004, 0, 0], [0, 1, 0], [0, 0, 1]", "", repaired, Eigen::Matrix3d::Identity()},
        {"[1, 0.004, 0], [0, 1, 0], [0, 0, 1]", "", "", offDiagonal},
        {"[1, 0, 0], [0, 1, 0], [0, 0, -1]",
         "Tavirel error: Calibration: camera0 imuToCamera has invalid rotation matrix (a "
         "reflection).",
         "",
         {}},
        {"[0, 0, 0], [0, 0, 0], [0, 0, 0]",
         "Tavirel error: Calibration: camera0 imuToCamera has invalid rotation matrix (too far "
         "from "
         "a rotation).",
         "",
         {}},
        {"[1.2, 0, 0], [0, 1.2, 0], [0, 0, 1.2]",
         "Tavirel error: Calibration: camera0 imuToCamera has invalid rotation matrix (too far "
         "from "
         "a rotation).",
         "",
         {}},
        {"[1e300, 0, 0], [0, 1, 0], [0, 0, 1]",
         "Tavirel error: Calibration: camera0 imuToCamera has invalid rotation matrix (too far "
         "from "
         "a rotation).",
         "",
         {}},
    };
    for (const Case& c : cases) {
        std::string rows = c.rotation;
        // Append the translation column and the last row.
        std::string matrix = "[";
        std::size_t start = 0;
        for (int r = 0; r < 3; ++r) {
            // Each row is copied without its closing bracket and then extended: "[1.01, 0, 0]"
            // becomes "[1.01, 0, 0, 0.5], ".
            const std::size_t close = rows.find(']', start);
            matrix += rows.substr(start, close - start) + ", 0.5], ";
            // After the third row there is no further bracket and start becomes npos, which is
            // harmless because the loop ends there.
            start = rows.find('[', close);
        }
        matrix += "[0, 0, 0, 1]]";
        const std::string text = cameras(
            {R"({"model": "pinhole", "focalLengthX": 1, "focalLengthY": 1, "imuToCamera": )" +
             matrix + "}"});
        EXPECT_EQ(read(text), c.error) << c.rotation;
        EXPECT_EQ(warnings, c.warning) << c.rotation;
        if (c.error.empty()) {
            ASSERT_EQ(bundle.cameras.size(), 1u);
            // A repaired rotation is the result of floating point arithmetic, so it is compared
            // with a tolerance.
            EXPECT_LT((bundle.cameras[0].imuToCamera.topLeftCorner<3, 3>() - c.stored).norm(),
                      1e-12)
                << c.rotation;
            // The repair must leave the translation untouched, hence the exact comparison. The
            // extra parentheses keep the comma in <3, 1> from splitting the macro arguments.
            EXPECT_EQ((bundle.cameras[0].imuToCamera.topRightCorner<3, 1>()),
                      Eigen::Vector3d::Constant(0.5));
        }
    }
}

TEST_F(CalibrationTest, RigidTransformLastRow) {
    struct Case {
        std::string lastRow;
        bool accepted;
    };
    // Brackets the tolerance from both sides: deviations of 0.0009 pass and 0.002 fails, both for
    // the final 1 and for the zeros before it.
    const Case cases[] = {
        {"[0, 0, 0, 1]", true},      {"[0, 0, 0, 1.0009]", true}, {"[0.0009, 0, 0, 1]", true},
        {"[0, 0, 0, 1.002]", false}, {"[0, 0.01, 0, 1]", false},  {"[0, 0, 0, 0]", false},
    };
    for (const Case& c : cases) {
        const std::string text =
            R"({"imuToOutput": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], )" + c.lastRow + "]}";
        EXPECT_EQ(read(text), c.accepted ? ""
                                         : "Tavirel error: Calibration: imuToOutput is not valid "
                                           "rigid transformation (last row not 0 0 0 1).")
            << c.lastRow;
        // A last row that is slightly off is accepted silently, unlike a rotation, whose repair is
        // announced.
        EXPECT_EQ(warnings, "");
    }
    // Rotation problems are reported before the last row.
    EXPECT_EQ(
        read(
            R"({"imuToOutput": [[1.01, 0, 0, 0], [0, 1.01, 0, 0], [0, 0, 1.01, 0], [0, 0, 0, 2]]})"),
        "Tavirel error: Calibration: imuToOutput is not valid rigid transformation (last row "
        "not 0 0 0 1).");
    // The repair warning is out before the same read throws. Checking the last row first would
    // leave this empty.
    EXPECT_EQ(warnings,
              "Tavirel WARN: Calibration: imuToOutput has invalid rotation matrix (automatically "
              "normalized)\n");
}

TEST_F(CalibrationTest, SensorTransforms) {
    // Values that differ from the defaults, so that a reset and an untouched field can be told
    // apart after the read.
    bundle.parameters.imuToOutput(0, 3) = 9;
    bundle.parameters.imuToMagnetometer(0, 0) = 9;
    bundle.parameters.imuToGnss = Eigen::Vector3d(7, 8, 9);
    bundle.parameters.imuToForward = Eigen::Vector3d(1, 0, 0);
    bundle.parameters.lidars.emplace_back(0, Eigen::Matrix4d::Identity());
    // A null document counts as an empty one, and surrounding whitespace is allowed. The seeds are
    // set once before the loop, so the first round shows the resets and later rounds show that the
    // other spellings are accepted.
    for (const std::string empty : {"{}", "null", " \n {} \n"}) {
        ASSERT_EQ(read(empty), "") << empty;
        EXPECT_EQ(warnings, "");
        EXPECT_TRUE(bundle.cameras.empty());
        EXPECT_TRUE(bundle.parameters.lidars.empty());
        // Absent fields are not treated alike: both matrices go back to identity and the lidar
        // list is emptied, while imuToGnss and imuToForward keep what they had.
        EXPECT_EQ(bundle.parameters.imuToOutput, Eigen::Matrix4d::Identity());
        EXPECT_EQ(bundle.parameters.imuToMagnetometer, Eigen::Matrix3d::Identity());
        EXPECT_EQ(bundle.parameters.imuToGnss, Eigen::Vector3d(7, 8, 9));
        EXPECT_EQ(bundle.parameters.imuToForward, Eigen::Vector3d(1, 0, 0));
    }
    // Both rotations are quarter turns and not symmetric, so a transposed read would fail the
    // comparisons.
    ASSERT_EQ(read(R"({"imuToOutput": [[0, 1, 0, 1], [-1, 0, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]],
                       "imuToMagnetometer": [[0, 0, 1], [0, 1, 0], [-1, 0, 0]],
                       "imuToGnss": [0.1, 0.2, 0.3], "imuToForward": [0, 1, 0]})"),
              "");
    Eigen::Matrix4d output;
    output << 0, 1, 0, 1, -1, 0, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1;
    EXPECT_EQ(bundle.parameters.imuToOutput, output);
    Eigen::Matrix3d magnetometer;
    magnetometer << 0, 0, 1, 0, 1, 0, -1, 0, 0;
    EXPECT_EQ(bundle.parameters.imuToMagnetometer, magnetometer);
    EXPECT_EQ(bundle.parameters.imuToGnss, Eigen::Vector3d(0.1, 0.2, 0.3));
    EXPECT_EQ(bundle.parameters.imuToForward, Eigen::Vector3d(0, 1, 0));
}

TEST_F(CalibrationTest, SensorTransformErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The message ends in the number of the failed check, taken from the shared constants so that
    // the test follows a renumbering.
    const std::string gnssCheck = "Tavirel error: x:" + std::to_string(util::kCheckImuToGnssSize);
    const std::string forwardCheck =
        "Tavirel error: x:" + std::to_string(util::kCheckImuToForwardSize);
    // A plain number has size 1 in nlohmann json, so 5 fails the same way as a list of the wrong
    // length. A list of three with a text element gets past that check and fails on the conversion
    // instead.
    const Case cases[] = {
        {R"({"imuToGnss": [1, 2]})", gnssCheck},
        {R"({"imuToGnss": [1, 2, 3, 4]})", gnssCheck},
        {R"({"imuToGnss": 5})", gnssCheck},
        {R"({"imuToForward": []})", forwardCheck},
        {R"({"imuToGnss": [1, "2", 3]})",
         "<json type error> [json.exception.type_error.302] type must be number, but is string"},
        {R"({"imuToMagnetometer": [[1, 0, 0], [0, 1, 0], [0, 0, -1]]})",
         "Tavirel error: Calibration: imuToMagnetometer has invalid rotation matrix (a "
         "reflection)."},
        {R"({"imuToOutput": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]})",
         "Tavirel error: Expected 4 rows in matrix `imuToOutput`, got 3."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.text), c.message) << c.text;
}

TEST_F(CalibrationTest, Lidars) {
    const std::string identity = kIdentity;
    // A leftover entry, to show that even an empty list replaces the lidars of an earlier
    // calibration.
    bundle.parameters.lidars.emplace_back(3, Eigen::Matrix4d::Identity());
    ASSERT_EQ(read(R"({"lidars": []})"), "");
    EXPECT_TRUE(bundle.parameters.lidars.empty());

    ASSERT_EQ(
        read(
            R"({"lidars": [{"model": "Ouster OS0-64", "imuToLidar": )" + identity +
            R"(}, {"model": "RoboSense M1 XYZIRT", "imuToLidar": [[1, 0, 0, 5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]})"),
        "");
    ASSERT_EQ(bundle.parameters.lidars.size(), 2u);
    // The model text is turned into a number stored beside the transform, in document order.
    EXPECT_EQ(bundle.parameters.lidars[0].first, 1);
    EXPECT_EQ(bundle.parameters.lidars[1].first, 4);
    EXPECT_EQ(bundle.parameters.lidars[1].second(0, 3), 5.0);

    struct Case {
        std::string lidars;
        std::string message;
        // Lidars before the failing one stay. As the bundle is reused, this also shows the
        // clearing: the first row leaves one lidar and the second expects none.
        std::size_t kept;
    };
    const std::string livox = R"({"model": "Livox MID-70", "imuToLidar": )" + identity + "}";
    // The duplicate check goes by model, so the first of two equal entries is kept and the second
    // throws. Indices in the messages count from zero, which makes the second entry lidar1.
    const Case cases[] = {
        {livox + ", " + livox,
         "Tavirel error: Multiple lidars with the same model are not supported.", 1},
        {R"({"model": "Velodyne VLP-16", "imuToLidar": )" + identity + "}",
         "Tavirel error: Unknown lidar model `Velodyne VLP-16`.", 0},
        {livox + R"(, {"model": "Ouster OS0-64"})", "Tavirel error: Json has no key: imuToLidar",
         1},
        {R"({"imuToLidar": )" + identity + "}",
         "Tavirel error: calibration.json: Field `model` is missing for lidar 0.", 0},
        {livox +
             R"(, {"model": "RoboSense M1", "imuToLidar": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 3]]})",
         "Tavirel error: Calibration: lidar1 imuToLidar is not valid rigid transformation (last "
         "row "
         "not 0 0 0 1).",
         1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(R"({"lidars": [)" + c.lidars + "]}"), c.message) << c.lidars;
        EXPECT_EQ(bundle.parameters.lidars.size(), c.kept) << c.lidars;
    }
}

TEST_F(CalibrationTest, MalformedDocuments) {
    const std::string malformed = "Tavirel error: Malformed calibration.json file.";
    struct Case {
        std::string text;
        std::string message;
    };
    // Text after the document and comments are refused, as is input that holds no value. A list or
    // a number at the top is valid JSON, so it gets through parsing and fails at the first key
    // lookup with the library's type error.
    const Case cases[] = {
        {"{} x", malformed},
        {"{}{}", malformed},
        {"{} // comment", malformed},
        {"{/* comment */}", malformed},
        {"   ", malformed},
        {"", malformed},
        {"{\"cameras\": [", malformed},
        {"[]",
         "<json type error> [json.exception.type_error.305] cannot use operator[] with a "
         "string argument with array"},
        {"3",
         "<json type error> [json.exception.type_error.305] cannot use operator[] with a "
         "string argument with number"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.text), c.message) << c.text;
}

TEST(RotationTest, ValidRotations) {
    struct Case {
        Eigen::Matrix3d rotation;
        bool valid;
        const char* what;
    };
    // Shears keep the determinant at exactly 1, so the orthogonality test alone has to tell 0.004
    // from 0.02.
    Eigen::Matrix3d smallShear = Eigen::Matrix3d::Identity();
    smallShear(0, 1) = 0.004;
    Eigen::Matrix3d largeShear = Eigen::Matrix3d::Identity();
    largeShear(0, 1) = 0.02;
    Eigen::Matrix3d nan = Eigen::Matrix3d::Identity();
    nan(2, 2) = std::nan("");
    // Neither test is enough by itself. Scaling by 1.0004 shifts the products of columns by about
    // 0.0008, less than the accepted shear does, but the determinant becomes 1.0012. The negated
    // identity is perfectly orthogonal and is caught by its determinant of -1.
    const Case cases[] = {
        {Eigen::Matrix3d::Identity(), true, "identity"},
        {Eigen::AngleAxisd(2.0, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(), true,
         "general rotation"},
        {smallShear, true, "determinant 1, small shear"},
        {largeShear, false, "determinant 1, shear beyond the orthogonality bound"},
        {1.0004 * Eigen::Matrix3d::Identity(), false, "determinant 1.0012"},
        {-Eigen::Matrix3d::Identity(), false, "reflection"},
        {nan, false, "NaN"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isValidRotation(c.rotation), c.valid) << c.what;
}

TEST(RotationTest, NonFiniteMatricesAreRefused) {
    // JSON cannot hold them, but the checks are also called on computed matrices.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    rotation(1, 2) = std::numeric_limits<double>::infinity();
    try {
        validateRotation(rotation, "imuToSomething");
        // Reached only when nothing was thrown; without it a check that accepts the matrix would
        // pass unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Tavirel error: Calibration: imuToSomething has invalid rotation matrix (not "
                     "finite).");
    }
    Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
    // The rotation block stays the identity, so the last row check has to catch this. A comparison
    // with NaN is false, so a plain "difference greater than tolerance" test would let it through.
    transform(3, 3) = std::nan("");
    try {
        validateRigidTransform(transform, "t");
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Tavirel error: Calibration: t is not valid rigid transformation (last row not "
            "0 0 0 1).");
    }
}

}  // namespace

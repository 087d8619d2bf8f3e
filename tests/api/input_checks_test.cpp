/*
 * Tests the numeric guards on engine input, first by calling them directly and then through the
 * engine's own input operations. Failures are compared as text: errorOf yields the message of the
 * thrown std::runtime_error, or "<no error>" when nothing was thrown, so one comparison covers
 * acceptance and refusal. The last test runs a table of good and bad inputs through one
 * recording-only engine and then counts the lines of its recording. That ties the two halves
 * together, since a refused input must leave no line behind.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/input_checks.hpp"
#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/lidar_sample.hpp"

namespace {

using engine_test::internal;
using tavirel::Vio;
using test_support::errorOf;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const tavirel::Matrix3x3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
const tavirel::Quaternion kUnit = {0, 0, 0, 1};

// Builds the expected refusal text. The number is passed as text because the message prints it,
// for example "nan" or "-inf", and the name is the label of the operation that refused it.
std::string nonFinite(const std::string& number, const std::string& name) {
    return "Tavirel error: Got non-finite floating point input `" + number + "` (" + name + ").";
}

std::string tooLarge(const std::string& number, const std::string& name) {
    return "Tavirel error: Got unexpectedly large floating point input `" + number + "` (" + name +
           ").";
}

// The message prints numbers with six decimals and all integer digits. 1e21 is exact as a double,
// while the double nearest to 1e30 is 1000000000000000019884624838656, so those digits are
// expected rather than a one followed by zeros.
const std::string k1e21 = "1000000000000000000000.000000";
const std::string k1e30 = "1000000000000000019884624838656.000000";

TEST(InputChecksTest, LimitAndFloatForm) {
    EXPECT_EQ(errorOf<std::runtime_error>([] { api::checkFiniteInput(1e20, "x"); }), "<no error>");
    EXPECT_EQ(errorOf<std::runtime_error>([] { api::checkFiniteInput(-1e20, "x"); }), "<no error>");
    // The float nearest to 1e20 is 100000002004087734272, slightly above the double 1e20. It must
    // still pass, so a float cannot simply be widened and compared with the double limit.
    EXPECT_EQ(errorOf<std::runtime_error>([] { api::checkFiniteInput(1e20f, "x"); }), "<no error>");
    EXPECT_EQ(errorOf<std::runtime_error>([] { api::checkFiniteInput(1.0001e20, "x"); }),
              tooLarge("100010000000000000000.000000", "x"));
    EXPECT_EQ(errorOf<std::runtime_error>([] { api::checkFiniteInput(2e20f, "x"); }),
              tooLarge("200000004008175468544.000000", "x"));
    // Infinity is also beyond the limit, but it must be reported as non-finite, not as too large.
    EXPECT_EQ(errorOf<std::runtime_error>([] { api::checkFiniteInput(-kInf, "x"); }),
              nonFinite("-inf", "x"));
}

TEST(InputChecksTest, CovarianceMustBeSymmetricPositiveDefinite) {
    struct Case {
        const char* what;
        tavirel::Matrix3x3 m;
        bool accepted;
    };
    // The accepted rows bound how strict the check may be. A determinant of 1e-36 is still
    // positive, so there is no room for a coarse absolute threshold, and a difference of 1e-14
    // between mirrored elements counts as rounding, whereas a difference of 1 does not.
    const Case cases[] = {
        {"identity", kIdentity, true},
        {"correlated", {{{4, 1, 0.5}, {1, 3, 0.2}, {0.5, 0.2, 2}}}, true},
        {"tiny but positive", {{{1e-12, 0, 0}, {0, 1e-12, 0}, {0, 0, 1e-12}}}, true},
        {"rounding asymmetry", {{{4, 1 + 1e-14, 0}, {1, 3, 0}, {0, 0, 2}}}, true},
        {"zero", {}, false},
        // The determinant is positive, yet two variances are negative.
        {"two negative eigenvalues", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, false},
        {"singular", {{{1, 1, 0}, {1, 1, 0}, {0, 0, 1}}}, false},
        // Positive determinant (2 · 1 · 1 − …) but not symmetric.
        {"asymmetric", {{{2, 1, 0}, {0, 1, 0}, {0, 0, 1}}}, false},
    };
    for (const Case& c : cases) {
        const std::string error =
            errorOf<std::runtime_error>([&] { api::checkCovariance(c.m, "addVelocity"); });
        if (c.accepted) {
            EXPECT_EQ(error, "<no error>") << c.what;
        } else {
            // Only the start of the message is compared here, because the printed matrix differs
            // from row to row. The complete wording is pinned once after the loop.
            EXPECT_NE(error.find("Got invalid covariance matrix [["), std::string::npos)
                << c.what << ": " << error;
        }
    }
    EXPECT_EQ(errorOf<std::runtime_error>([] {
                  api::checkCovariance({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, "addGnss");
              }),
              "Tavirel error: Got invalid covariance matrix [[-1.0, 0.0, 0.0], [0.0, -1.0, 0.0], "
              "[0.0, 0.0, 1.0]] (zero or negative determinant) (addGnss).");
}

// Every input operation refuses its bad numbers before recording: the
// recording of a recording-only engine holds only the inputs that passed.
TEST(InputChecksTest, RefusedInputsAreNotRecorded) {
    struct Case {
        const char* what;
        // Generic lambdas fit this one signature, so operations with quite different arguments can
        // share the table.
        std::function<void(api::InternalAPI&)> input;
        std::string error;  // empty: accepted
    };
    // The two samples differ only in the valid flag of the point that holds the NaN. Together they
    // show that a NaN matters in a valid point and is ignored in an invalid one.
    util::LidarSample badLidar;
    badLidar.points.resize(2);
    badLidar.points[1].valid = true;
    badLidar.points[1].y = std::numeric_limits<float>::quiet_NaN();
    util::LidarSample ignoredPoint = badLidar;
    ignoredPoint.points[1].valid = false;
    tavirel::Pose badPose;
    badPose.orientation = {0, 0, kNan, 1};
    const Case cases[] = {
        {"gyro NaN",
         [](auto& v) {
             v.addGyro(0.1, {0, kNan, 0});
         },
         nonFinite("nan", "addGyro")},
        {"gyro time inf",
         [](auto& v) {
             // Times are checked as well as values: the rates are good here and only the time is
             // infinite.
             v.addGyro(kInf, {0, 0, 0});
         },
         nonFinite("inf", "addGyro")},
        {"acc 1e30",
         [](auto& v) {
             v.addAcc(0.1, {0, 0, 1e30});
         },
         tooLarge(k1e30, "addAcc")},
        {"acc ok",
         [](auto& v) {
             v.addAcc(0.1, {0, 0, 9.8});
         },
         ""},
        {"magnetometer",
         [](auto& v) {
             v.addMagnetometer(0.1, {kNan, 0, 0});
         },
         nonFinite("nan", "addMagnetometer")},
        {"world field",
         [](auto& v) {
             v.addWorldMagneticField(1e21, {1, 0, 0});
         },
         tooLarge(k1e21, "addWorldMagneticField")},
        {"altitude NaN", [](auto& v) { v.addAltitude(0.1, std::nanf("")); },
         nonFinite("nan", "addAltitude")},
        {"speed 1e21", [](auto& v) { v.addSpeed(0.1, 1e21, 0.1); }, tooLarge(k1e21, "addSpeed")},
        {"speed at the limit", [](auto& v) { v.addSpeed(0.1, 1e20, 0.1); }, ""},
        {"velocity zero covariance",
         [](auto& v) {
             // The empty braces give an all-zero matrix, whose determinant is 0.
             v.addVelocity(0.1, {1, 0, 0}, {});
         },
         "Tavirel error: Got invalid covariance matrix [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, "
         "0.0, 0.0]] (zero or negative determinant) (addVelocity)."},
        {"velocity ok",
         [](auto& v) {
             v.addVelocity(0.1, {1, 0, 0}, kIdentity);
         },
         ""},
        {"gnss",
         [](auto& v) {
             v.addGnss(0.1, {60.0, kInf, 0.0}, kIdentity);
         },
         nonFinite("inf", "addGnss")},
        {"gnss orientation variance",
         [](auto& v) {
             // Everything but the last argument is good, so the refusal can come only from the
             // orientation variance.
             v.addGnss(0.1, {60.0, 24.0, 0.0}, kUnit, kIdentity, kNan);
         },
         nonFinite("nan", "addGnss")},
        {"absolute pose", [&](auto& v) { v.addAbsolutePose(badPose, kIdentity, 0.1); },
         nonFinite("nan", "addAbsolutePose")},
        {"trigger", [](auto& v) { v.addTrigger(kNan, 1); }, nonFinite("nan", "addTrigger")},
        {"vps time", [](auto& v) { v.addFrameCameraRaysTo3D(kNan, {}, 0); },
         nonFinite("nan", "addFrameCameraRaysTo3D")},
        {"vps point",
         [](auto& v) {
             v.addFrameCameraRaysToWgs(0.1, {{{0, 0, 1}, {60, 24, kNan}}}, 0);
         },
         nonFinite("nan", "addFrameCameraRaysToWgs")},
        {"lidar", [&](auto& v) { v.addLidarSample(badLidar); }, nonFinite("nan", "addLidarSample")},
        {"lidar invalid point", [&](auto& v) { v.addLidarSample(ignoredPoint); }, ""},
    };
    test_support::TempDir temp;
    const std::string folder = temp.file("rec");
    // All cases share this engine, so an input that is refused must also leave it able to take the
    // following ones.
    std::unique_ptr<Vio> vio = Vio::builder()
                                   .setCalibrationJSON(engine_test::calibrationJson())
                                   .setRecordingFolder(folder)
                                   .setRecordingOnly(true)
                                   .build();
    std::size_t recordedLines = 1;  // the version line
    for (const Case& c : cases) {
        const std::string error = errorOf<std::runtime_error>([&] { c.input(internal(*vio)); });
        EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error) << c.what;
        // Lidar samples are never recorded.
        if (c.error.empty() && std::string(c.what).rfind("lidar", 0) != 0)
            ++recordedLines;
    }
    // Destroying the engine first ends the recording, so the count is taken from a finished file.
    // Three accepted inputs are recorded (acc, speed at the limit, velocity), which with the
    // version line makes four lines.
    vio.reset();
    EXPECT_EQ(test_support::readLines(folder + "/data.jsonl").size(), recordedLines);
}

}  // namespace

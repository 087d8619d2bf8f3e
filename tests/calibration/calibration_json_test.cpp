// The device calibration.json of the calibration tool: written, read back by
// the tool and by the engine's own calibration reader.

#include "tavirel/calibration/calibration_json.hpp"

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "parameters/command_line_parameters.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using nlohmann::json;
using rigcal::Calibration;
using rigcal::CameraModelVariant;
using Radtan = rigcal::PinholeRadtan8Camera<double>;

// Builds a two-camera calibration in memory, turns it into device JSON and checks what two
// independent readers make of that text. stereoCalibration gives the same values for the same
// table row on each call, so a test can rebuild its reference instead of keeping a copy. The
// round-trip and projection tests walk the model table; the layout, refusal and IMU tests take one
// row by index and edit the calibration or its JSON before handing it on. Text for the tool's
// reader goes through readBack, which puts it in a temporary file, while the engine's reader takes
// a stream.
struct ModelCase {
    const char* name;
    const char* deviceModel;
    std::vector<double> parameters;
    bool engineReads;
};

// Tests below pick rows by index: 0 is kb4, 2 the plain pinhole, 3 pinhole-radtan8. Add new models
// at the end, or those tests will run on a different model. The name is what the tool calls a
// model and deviceModel is what the JSON calls it.
const ModelCase kCases[] = {
    {"kb4",
     "kannala-brandt4",
     {380.1, 379.8, 376.2, 240.1, 0.011, -0.0048, 0.0012, -0.00021},
     true},
    {"kb18",
     "kannala-brandt18",
     {380.1,  379.8,   376.2,  240.1, 0.011, -0.0048, 0.0012, -0.00021, 0.002, -0.001, 0.0003,
      0.0015, -0.0007, 0.0002, 0.3,   -0.2,  0.1,     0.05,   -0.25,    0.15,  0.08,   -0.04},
     true},
    {"pinhole", "pinhole", {460.0, 461.0, 376.0, 240.0}, true},
    {"pinhole-radtan8",
     "brown-conrady",
     {460.0, 461.0, 376.0, 240.0, -0.28, 0.07, 1e-4, -2e-4, -0.005, 0.01, -0.002, 0.0005},
     true},
    {"ds", "doublesphere", {349.7, 349.9, 376.5, 239.8, -0.21, 0.59}, false},
};

CameraModelVariant makeCamera(const ModelCase& c) {
    return calibration_test::makeCamera(c.name, c.parameters);
}

// Two cameras of the model, 752 × 480, a stereo pair 10 cm apart.
Calibration<double> stereoCalibration(const ModelCase& c) {
    // The vignette list stays empty here; a test that needs one adds it itself.
    Calibration<double> calibration;
    for (int i = 0; i < 2; ++i) {
        calibration.intrinsics.push_back(makeCamera(c));
        calibration.resolution.emplace_back(752, 480);
        rigcal::SE3::Tangent xi;
        // The two poses differ in the first and fourth components, 0.05 and 0.01 for camera 0
        // against -0.05 and 0.02 for camera 1, so a reader that swapped the cameras would not
        // compare equal.
        xi << (i == 0 ? 0.05 : -0.05), -0.01, 0.002, 0.01 * (i + 1), 1.5707, -0.02;
        calibration.T_imu_cam.push_back(rigcal::SE3::exp(xi));
    }
    // One non-zero component in each bias, at different positions. The first accelerometer
    // component stays 0, and the layout test relies on that when it expects the file to open with
    // 0.0.
    calibration.calib_gyro_bias[1] = 0.003;
    calibration.calib_accel_bias[2] = -0.04;
    return calibration;
}

// The same file name is used on each call and loaded before returning, so cases can share one
// directory. Exceptions from the loader pass through, which is how the refusal test gets its
// messages.
Calibration<double> readBack(const test_support::TempDir& dir, const std::string& text) {
    Calibration<double> back;
    tavirel::calibration::loadCalibrationJson(dir.write("calibration.json", text), back);
    return back;
}

TEST(DeviceCalibration, EveryModelReadsBackEqualThroughTheToolsReader) {
    const test_support::TempDir dir;
    for (const ModelCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Calibration<double> written = stereoCalibration(c);
        const std::string text = tavirel::calibration::deviceCalibrationText(written);
        const json document = json::parse(text);
        // The document carries the device name, such as kannala-brandt4, and the reader has to map
        // it back to kb4 for the modelName check below.
        EXPECT_EQ(document["cameras"][0]["model"], c.deviceModel);
        const Calibration<double> back = readBack(dir, text);
        ASSERT_EQ(back.intrinsics.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(back.intrinsics[i].modelName(), c.name);
            // Parameters are compared exactly, since they only pass through text. The poses get a
            // tolerance because the file holds imuToCamera, the inverse of T_imu_cam, so a round
            // trip inverts twice.
            EXPECT_EQ(back.intrinsics[i].intrinsicsVector(),
                      written.intrinsics[i].intrinsicsVector());
            EXPECT_LT((back.T_imu_cam[i].matrix() - written.T_imu_cam[i].matrix()).norm(), 1e-15);
        }
        // The guard is needed because std::get throws when the variant holds another camera type.
        if (std::string(c.name) == "pinhole-radtan8") {
            // rpmax is computed afresh.
            const Radtan& model = std::get<Radtan>(back.intrinsics[0].variant);
            EXPECT_EQ(model.getRpmax(), model.computeRpmax());
        }
        // The last two of the six parameters, -0.21 and 0.59, have named members of their own in
        // the file and do not go into a coefficient array.
        if (std::string(c.name) == "ds") {
            EXPECT_EQ(document["cameras"][0]["xi"], -0.21);
            EXPECT_EQ(document["cameras"][0]["alpha"], 0.59);
            EXPECT_FALSE(document["cameras"][0].contains("distortionCoefficients"));
        }
        // With the calibration as its own extrinsics source, the same matrices.
        const json self = tavirel::calibration::toCalibrationJson(written, &written);
        for (int i = 0; i < 2; ++i)
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(self["cameras"][i]["imuToCamera"][r][k].get<double>(),
                                document["cameras"][i]["imuToCamera"][r][k].get<double>(), 1e-15);
    }
}

TEST(DeviceCalibration, TheEnginesReaderProjectsTheSame) {
    // The fixed seed makes a failure repeatable. The generator is shared by the models, so adding
    // or moving a table row changes the rays of the rows after it.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::printf("%-16s %8s %16s\n", "model", "rays", "worst difference");
    for (const ModelCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Calibration<double> written = stereoCalibration(c);
        std::istringstream text(tavirel::calibration::deviceCalibrationText(written));
        CommandLineParameters bundle;
        // A model the engine does not know must be refused by its device name; there is then no
        // engine camera to compare, so the rest of the loop body is skipped.
        if (!c.engineReads) {
            EXPECT_NE(test_support::messageOf([&] {
                          CommandLineParameters::parseCalibration(bundle, text);
                      }).find("Unknown camera model `doublesphere`"),
                      std::string::npos);
            continue;
        }
        CommandLineParameters::parseCalibration(bundle, text);
        ASSERT_EQ(bundle.cameras.size(), 2u);
        // Comparing against the inverse pins the direction of the stored matrix: it takes IMU
        // coordinates to camera coordinates.
        for (int i = 0; i < 2; ++i) {
            EXPECT_LT(
                (bundle.cameras[i].imuToCamera - written.T_imu_cam[i].inverse().matrix()).norm(),
                1e-15);
        }
        // One engine camera is enough, as both cameras of the pair have the same intrinsics.
        const auto engine = tracker::buildCamera(bundle.cameras[0].intrinsics, 752, 480);
        double worst = 0.0;
        int rays = 0;
        // Only rays that the tool's model projects are counted, so each model really gets 10000
        // comparisons however many rays are skipped.
        while (rays < 10000) {
            // The ranges roughly fill the image. For the pinhole row x reaches 376 ± 0.8 * 460,
            // that is 8 to 744 of 752 pixels, and y reaches 240 ± 0.5 * 461, that is 9.5 to 470.5
            // of 480.
            const Eigen::Vector3d ray(0.8 * uniform(random), 0.5 * uniform(random), 1.0);
            Eigen::Vector2d ours, theirs;
            if (!written.intrinsics[0].project(ray, ours))
                continue;
            // The engine must accept whatever the tool's model accepts; a refusal here is a
            // mismatch, not a ray to skip.
            ASSERT_TRUE(engine->rayToPixel(ray, theirs)) << ray.transpose();
            worst = std::max(worst, (ours - theirs).norm());
            ++rays;
        }
        std::printf("%-16s %8d %13.3g px\n", c.name, rays, worst);
        EXPECT_LT(worst, 1e-6);
    }
}

TEST(DeviceCalibration, KeysAreSortedWithAFourSpaceIndent) {
    Calibration<double> calibration = stereoCalibration(kCases[0]);
    for (int i = 0; i < 2; ++i) {
        // One knot per camera is enough to make the vignette member appear in the output.
        rigcal::RdSpline<1, 4, double> spline(tavirel::calibration::kDeviceVignetteSpacingNs, 0);
        spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(0.9));
        calibration.vignette.push_back(spline);
    }
    const std::string text = tavirel::calibration::deviceCalibrationText(calibration);
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test. The indents of 4, 8 and 12 spaces show three levels of nesting.
    EXPECT_EQ(
        text.rfind("{\n    \"accelerometer\": {\n        \"additiveBias\": [\n            0.0,", 0),
        0u)
        << text;
    // The first occurrence of each key lies in camera 0. A key missing from the middle yields
    // npos, the largest value, and so breaks the order as well.
    std::vector<std::size_t> positions;
    for (const char* key : {"\"distortionCoefficients\"", "\"focalLengthX\"", "\"focalLengthY\"",
                            "\"imageHeight\"", "\"imageWidth\"", "\"imuToCamera\"", "\"model\"",
                            "\"principalPointX\"", "\"principalPointY\"", "\"vignette\""})
        positions.push_back(text.find(key));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_LT(text.find("\"accelerometer\""), text.find("\"cameras\""));
    EXPECT_LT(text.find("\"cameras\""), text.find("\"gyroscope\""));
    EXPECT_NE(text.find("\n            \"imageWidth\": 752,\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(DeviceCalibration, RefusesWhatItCannotWriteOrTrust) {
    const test_support::TempDir dir;
    Calibration<double> eucm = stereoCalibration(kCases[0]);
    // Only the second camera is changed, so the writer has to look beyond the first one to refuse.
    eucm.intrinsics[1] = CameraModelVariant::fromName("eucm");
    // This capture stays open until the table of bad documents is done. Nothing in between may
    // capture stderr, because googletest allows one capture per stream at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(test_support::messageOf([&] { tavirel::calibration::toCalibrationJson(eucm); }),
              "Tavirel Camera model conversion not supported: eucm");
    eucm.intrinsics[1] = CameraModelVariant::fromName("ucm");
    EXPECT_EQ(test_support::messageOf([&] { tavirel::calibration::toCalibrationJson(eucm); }),
              "Tavirel Camera model conversion not supported: ucm");
    Calibration<double> uneven = stereoCalibration(kCases[0]);
    uneven.T_imu_cam.pop_back();
    EXPECT_NE(test_support::messageOf([&] {
                  tavirel::calibration::toCalibrationJson(uneven);
              }).find("camera poses"),
              std::string::npos);

    // Each case edits its own copy of this valid document, so the edit is the sole reason for the
    // refusal.
    const json good = tavirel::calibration::toCalibrationJson(stereoCalibration(kCases[0]));
    const struct {
        const char* what;
        std::function<void(json&)> edit;
        std::string error;
    } cases[] = {
        {"no imuToCamera", [](json& d) { d["cameras"][1].erase("imuToCamera"); },
         "Tavirel Calibration is missing field `imuToCamera` for camera 1."},
        {"no focal length", [](json& d) { d["cameras"][0].erase("focalLengthX"); },
         "Tavirel Calibration is missing field `focalLengthX`"},
        {"three coefficients", [](json& d) { d["cameras"][0]["distortionCoefficients"].erase(0); },
         "Tavirel Array `distortionCoefficients` length is 3, expected 4."},
        {"an unknown model", [](json& d) { d["cameras"][0]["model"] = "omnidir"; },
         "Tavirel Unknown camera model: omnidir"},
        {"a double sphere without xi", [](json& d) { d["cameras"][0]["model"] = "doublesphere"; },
         "Tavirel Calibration is missing field `xi`"},
        {"a reflection",
         [](json& d) {
             // Negating one row of the rotation keeps the rows orthonormal but turns the
             // determinant from 1 to -1, so a check of orthogonality alone would let it pass.
             for (int c = 0; c < 3; ++c)
                 d["cameras"][0]["imuToCamera"][2][c] =
                     -d["cameras"][0]["imuToCamera"][2][c].get<double>();
         },
         "Tavirel Matrix is not a rotation"},
        {"a 3x4 matrix", [](json& d) { d["cameras"][0]["imuToCamera"].erase(3); },
         "Tavirel Calibration field `imuToCamera` is not a 4x4 matrix."},
        {"a text focal length", [](json& d) { d["cameras"][0]["focalLengthY"] = "x"; },
         "[json.exception.type_error.302] type must be number, but is string"},
        {"a short gyroscope bias",
         [](json& d) {
             d["gyroscope"]["calibrationBias"] = {1, 2, 3};
         },
         "Tavirel Array `calibrationBias` length is 3, expected 12."},
        {"too many cameras",
         [](json& d) {
             // The 65 objects are empty and lack the required fields, so getting the count message
             // shows that the limit is tested before any camera is read.
             d["cameras"] = json::array();
             for (int i = 0; i < 65; ++i)
                 d["cameras"].push_back(json::object());
         },
         "Tavirel Calibration has 65 cameras, at most 64 are supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json edited = good;
        c.edit(edited);
        const std::string error = test_support::messageOf([&] { readBack(dir, edited.dump()); });
        // Only the start of the message is compared, leaving room for detail after it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    testing::internal::GetCapturedStderr();

    // A file in the library style is handed to its own loader, "cameras" or not.
    Calibration<double> library = stereoCalibration(kCases[3]);
    json libraryFile = json::parse(rigcal::calibrationFileText(library));
    libraryFile["cameras"] = json::array();
    // The loader announces the library style on stdout, and that line is the evidence of which
    // path was taken.
    testing::internal::CaptureStdout();
    Calibration<double> back;
    const std::string error =
        test_support::messageOf([&] { back = readBack(dir, libraryFile.dump()); });
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Loading library-style calibration"),
              std::string::npos);
    EXPECT_EQ(error, "<no error>");
    EXPECT_TRUE(back == library);
}

TEST(DeviceCalibration, ReadsImuSectionsAndVignettes) {
    const test_support::TempDir dir;
    // The pinhole row is used because coefficients on a pinhole camera give a warning instead of
    // an error.
    json document = tavirel::calibration::toCalibrationJson(stereoCalibration(kCases[2]));
    document["cameras"][0]["vignette"] = {1.0, 0.9, 0.7};
    document["cameras"][0]["imuToCamera"][3] = {1, 2, 3, 4};  // the last row is not read
    document["cameras"][1]["distortionCoefficients"] = {0.1};
    document["gyroscope"]["updateRate"] = 800;
    document["gyroscope"]["noiseStd"] = {1, 2, 3};
    document["accelerometer"]["biasStd"] = {4, 5, 6};
    testing::internal::CaptureStderr();
    const Calibration<double> back = readBack(dir, document.dump());
    // The whole captured text is compared, so the edits to the IMU sections and the matrix row
    // must not cause warnings of their own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Pinhole model distortion coefficients will be ignored.\n");
    // Only camera 0 has a vignette and the list has one entry: cameras without one are not padded.
    ASSERT_EQ(back.vignette.size(), 1u);
    EXPECT_EQ(back.vignette[0].getKnots().size(), 3u);
    // The spacing is written out as a number, so a change to the writer's constant does not go
    // unnoticed here.
    EXPECT_EQ(back.vignette[0].getTimeIntervalNs(), 50000000000);
    EXPECT_EQ(back.imu_update_rate, 800.0);
    EXPECT_EQ(back.gyro_noise_std, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(back.accel_bias_std, Eigen::Vector3d(4, 5, 6));
    // The output pose is not in the document under that name; the reader takes camera 0's pose for
    // it.
    EXPECT_EQ(back.T_imu_output.matrix(), back.T_imu_cam[0].matrix());
    EXPECT_LT(
        (back.T_imu_cam[0].matrix() - stereoCalibration(kCases[2]).T_imu_cam[0].matrix()).norm(),
        1e-15);
}

}  // namespace

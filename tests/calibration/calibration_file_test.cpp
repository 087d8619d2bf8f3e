// Camera records and the library-style calibration file.

#include "rigcal/calibration.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::ordered_json;
using rigcal::Calibration;
using rigcal::CameraModelVariant;
using Radtan = rigcal::PinholeRadtan8Camera<double>;

// `saveCameraRecord` writes its members into the node that is open, so the caller names and opens
// `camera` around it, and `readRecord` does the same when loading.
std::string recordText(const CameraModelVariant& camera) {
    std::ostringstream text;
    {
        // The archive writes its closing brackets when destroyed, so the inner scope must end
        // before the text is taken; otherwise the JSON would be incomplete.
        cereal::JSONOutputArchive archive(text);
        archive.setNextName("camera");
        archive.startNode();
        rigcal::saveCameraRecord(archive, camera);
        archive.finishNode();
    }
    return text.str();
}

// The counterpart of `recordText`. Errors from the archive or the record pass through to the
// caller, which the failure tests rely on.
CameraModelVariant readRecord(const std::string& text) {
    std::istringstream stream(text);
    cereal::JSONInputArchive archive(stream);
    CameraModelVariant camera;
    archive.setNextName("camera");
    archive.startNode();
    rigcal::loadCameraRecord(archive, camera);
    archive.finishNode();
    return camera;
}

// A model of the given name with parameters 100 + i / 7 (and fx, fy, cx, cy of a camera).
CameraModelVariant filled(const std::string& name, int limit, double rpmax = 0.0) {
    // The name selects the alternative held by the variant; the visit below then learns the
    // parameter count from that type.
    CameraModelVariant camera = CameraModelVariant::fromName(name);
    camera.intrinsics_limit = limit;
    std::visit(
        [&](auto& model) {
            using Model = std::decay_t<decltype(model)>;
            typename Model::VecN p;
            // The first four values are 300, 311, 322 and 333; the later ones are 0.01 / 7, 0.02 /
            // 7 and so on. These sevenths have no short decimal form, so a round trip succeeds
            // only if the text keeps full precision.
            for (int i = 0; i < Model::N; ++i)
                p[i] = i < 4 ? 300.0 + 11.0 * i : 0.01 * (i - 3) / 7.0;
            // Chosen at compile time, because the two-argument constructor has to exist for this
            // model alone. For the others `rpmax` is ignored.
            if constexpr (std::is_same_v<Model, Radtan>)
                model = Model(p, rpmax);
            else
                model = Model(p);
        },
        camera.variant);
    return camera;
}

TEST(CameraRecord, RoundTripsWithLimitAndRpmax) {
    const struct {
        const char* name;
        int limit;
        double rpmax;
    } cases[] = {{"eucm", -1, 0},
                 {"ds", 5, 0},
                 {"kb4", 6, 0},
                 {"kb18", -1, 0},
                 {"ucm", 3, 0},
                 {"pinhole", -1, 0},
                 {"pinhole-radtan8", 8, 0.7321},
                 {"pinhole-radtan8", -1, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = filled(c.name, c.limit, c.rpmax);
        const CameraModelVariant back = readRecord(recordText(camera));
        EXPECT_TRUE(back == camera);
        // Checked separately, so the limit is covered whether or not the comparison above includes
        // it.
        EXPECT_EQ(back.intrinsics_limit, c.limit);
    }
    // Member order of the radial-tangential record.
    const ordered_json record =
        ordered_json::parse(recordText(filled("pinhole-radtan8", -1, 0.5)))["camera"];
    // `ordered_json` keeps the members as they stand in the text; the default nlohmann type would
    // sort them by name and hide their order.
    std::vector<std::string> keys, intrinsics;
    for (const auto& item : record.items())
        keys.push_back(item.key());
    for (const auto& item : record["intrinsics"].items())
        intrinsics.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"camera_type", "intrinsics_limit", "intrinsics"}));
    // The tangential terms p1 and p2 stand between k2 and k3, as in OpenCV's coefficient order,
    // and `rpmax` closes the list.
    EXPECT_EQ(intrinsics, (std::vector<std::string>{"fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2",
                                                    "k3", "k4", "k5", "k6", "rpmax"}));
}

// `limit` goes in without quotes, as raw JSON, so a caller can pass "0.5" to get a fractional
// number. The `fx` of 1 is written as an integer and must still load as a double.
std::string kb4RecordText(const char* type, const std::string& limit) {
    return std::string(R"({"camera": {"camera_type": ")") + type + R"(", "intrinsics_limit": )" +
           limit +
           R"(, "intrinsics": {"fx": 1, "fy": 2.5, "cx": 3, "cy": 4, "k1": 0.1, "k2": 0, "k3": 0, "k4": 0}}})";
}

// The members are deliberately out of order, with the type last, so loading has to find them by
// name. `withK6` = false drops that member along with its comma, leaving valid JSON.
std::string radtanRecordText(const std::string& rpmax, bool withK6 = true) {
    return std::string(
               R"({"camera": {"intrinsics": {"cy": 240, "fx": 400, "fy": 400, "cx": 320, )") +
           R"("k1": -0.3, "k2": 0, "p1": 0, "p2": 0, "k3": 0, "k4": 0, "k5": 0, )" +
           (withK6 ? R"("k6": 0, )" : "") + R"("rpmax": )" + rpmax +
           R"(}, "intrinsics_limit": -1, "camera_type": "opencv"}})";
}

TEST(CameraRecord, StoredLimitWinsAndRpmaxIsComputedWhenAskedFor) {
    const CameraModelVariant kb2 = readRecord(kb4RecordText("kb2", "-1"));
    // Both "kb2" and "fisheye" are accepted as names here; "kb2" comes back under the name "kb4".
    EXPECT_EQ(kb2.modelName(), "kb4");
    EXPECT_EQ(kb2.intrinsics_limit, -1);
    // Index 1 is fy, the only focal value with a fraction in the record.
    EXPECT_EQ(kb2.intrinsicsVector()[1], 2.5);
    EXPECT_EQ(readRecord(kb4RecordText("fisheye", "7")).intrinsics_limit, 7);

    // A stored -1 asks for the radius to be computed from the distortion. The values 0 and 0.25
    // below are kept as they are, so 0 is a setting of its own and not a request to compute.
    const CameraModelVariant computed = readRecord(radtanRecordText("-1"));
    const double rpmax = std::get<Radtan>(computed.variant).getRpmax();
    EXPECT_EQ(rpmax, std::get<Radtan>(computed.variant).computeRpmax());
    // The equality above would also hold if both sides were zero; this bound rules that out.
    EXPECT_GT(rpmax, 0.8);
    EXPECT_EQ(std::get<Radtan>(readRecord(radtanRecordText("0")).variant).getRpmax(), 0.0);
    EXPECT_EQ(std::get<Radtan>(readRecord(radtanRecordText("0.25")).variant).getRpmax(), 0.25);
}

TEST(CameraRecord, MissingOrMistypedMembersFailTheRecord) {
    EXPECT_EQ(test_support::messageOf([] { readRecord(radtanRecordText("0", false)); }),
              "JSON Parsing failed - provided NVP (k6) not found");
    // The message is compared only by its beginning, since the failed condition follows it:
    // `rfind(text, 0)` can match at position 0 alone. A number where text is expected fails inside
    // rapidjson, which cereal turns into an exception.
    EXPECT_EQ(test_support::errorOf<cereal::RapidJSONException>([] {
                  readRecord(R"({"camera": {"camera_type": 4, "intrinsics_limit": -1}})");
              }).rfind("rapidjson internal assertion failure", 0),
              0u);
    // A fraction is refused for the integer limit, not rounded.
    EXPECT_EQ(test_support::errorOf<cereal::RapidJSONException>([] {
                  readRecord(kb4RecordText("kb4", "0.5"));
              }).rfind("rapidjson internal assertion failure", 0),
              0u);
    testing::internal::CaptureStderr();
    // Names are case-sensitive: "kb4" is a model, "KB4" is not.
    EXPECT_EQ(test_support::messageOf([] { readRecord(kb4RecordText("KB4", "-1")); }),
              "Tavirel invalid camera type KB4");
    testing::internal::GetCapturedStderr();
}

// Values differ between cameras, axes and members, so a swap of two of them breaks the comparison
// after a round trip.
Calibration<double> twoCameraCalibration() {
    Calibration<double> c;
    c.T_imu_cam.push_back(rigcal::SE3::exp(
        (rigcal::SE3::Tangent() << 0.05, -0.01, 0.002, 0.01, 1.57, -0.02).finished()));
    c.T_imu_cam.push_back(rigcal::SE3::exp(
        (rigcal::SE3::Tangent() << -0.05, -0.01, 0.003, 0.02, 1.55, 0.01).finished()));
    // One camera carries a limit and the other a computed-style radius, so both optional settings
    // go through the file.
    c.intrinsics = {filled("kb4", 6), filled("pinhole-radtan8", -1, 0.87)};
    c.resolution = {{752, 480}, {640, 400}};
    for (int camera = 0; camera < 2; ++camera) {
        // Spacings of 0.25 s and 0.5 s in nanoseconds, with starts at 1000 and 1001; the largest
        // product, 500000000, still fits an int.
        rigcal::RdSpline<1, 4, double> spline(250000000 * (camera + 1), 1000 + camera);
        for (int k = 0; k < 5; ++k)
            spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(1.0 - 0.1 * k - 0.01 * camera));
        c.vignette.push_back(spline);
    }
    // Negative, so that the sign has to survive as well.
    c.cam_time_offset_ns = -1234567;
    // Thirds here and sevenths below need full precision in the text.
    for (int i = 0; i < 9; ++i)
        c.calib_accel_bias[i] = 1e-3 * (i + 1) / 3.0;
    for (int i = 0; i < 12; ++i)
        c.calib_gyro_bias[i] = -1e-4 * (i + 1) / 7.0;
    c.imu_update_rate = 400.0;
    c.gyro_noise_std << 1e-4, 2e-4, 3e-4;
    c.accel_noise_std << 1e-2, 2e-2, 3e-2;
    c.gyro_bias_std << 1e-5, 2e-5, 3e-5;
    // The last term is tiny enough that fixed-point output with few digits would turn it into
    // zero.
    c.accel_bias_std << 1e-3, 2e-3, 1e-20;
    return c;
}

// Writes the text to a file, since the loader takes a path, and swallows what it prints on stdout.
Calibration<double> loadText(const test_support::TempDir& dir, const std::string& text) {
    Calibration<double> c;
    const std::string path = dir.write("calibration.json", text);
    testing::internal::CaptureStdout();
    try {
        rigcal::loadLibraryCalibrationFile(path, c);
    } catch (...) {
        // GoogleTest allows one stdout capture at a time, so it has to be ended before the
        // exception leaves; otherwise the next capture would abort the run.
        testing::internal::GetCapturedStdout();
        throw;
    }
    testing::internal::GetCapturedStdout();
    return c;
}

TEST(LibraryCalibrationFile, RoundTripsEveryMember) {
    const test_support::TempDir dir;
    const Calibration<double> written = twoCameraCalibration();
    const std::string text = rigcal::calibrationFileText(written);
    // Pins the root name and the four-space indentation at the very start of the file.
    EXPECT_EQ(text.rfind("{\n    \"value0\": {\n        \"T_imu_cam\": [", 0), 0u) << text;
    const Calibration<double> back = loadText(dir, text);
    EXPECT_TRUE(back == written);
    // This power is not among the spline's stored members, so it must be rebuilt on loading.
    // Camera 1 has a spacing of 5e8 ns: (1e9 / 5e8)^3 = 8.
    EXPECT_EQ(back.vignette[1].powInvDt()[3], std::pow(1e9 / 5e8, 3));

    // Key order of the calibration object.
    const ordered_json parsed = ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& item : parsed["value0"].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "T_imu_cam", "intrinsics", "resolution", "calib_accel_bias",
                        "calib_gyro_bias", "imu_update_rate", "accel_noise_std", "gyro_noise_std",
                        "accel_bias_std", "gyro_bias_std", "cam_time_offset_ns", "vignette"}));
}

TEST(LibraryCalibrationFile, RootNameAndMemberOrderDoNotMatterButVignetteOrderDoes) {
    const test_support::TempDir dir;
    const Calibration<double> written = twoCameraCalibration();
    const ordered_json file = ordered_json::parse(rigcal::calibrationFileText(written));

    ordered_json renamed;
    // The loader must take the calibration under any root name; `dump(2)` changes the indentation
    // as well.
    renamed["calib"] = file["value0"];
    EXPECT_TRUE(loadText(dir, renamed.dump(2)) == written);

    ordered_json reversed = ordered_json::object();
    const ordered_json& object = file["value0"];
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        reversed[*key] = object[*key];
    // Reversing the outer object leaves nested ones as they were, so the camera records are turned
    // round separately. Their parameters then come before the type that says how to read them.
    for (auto& camera : reversed["intrinsics"]) {
        ordered_json intrinsics = ordered_json::object(), record = ordered_json::object();
        std::vector<std::string> names;
        for (const auto& item : camera["intrinsics"].items())
            names.push_back(item.key());
        for (auto n = names.rbegin(); n != names.rend(); ++n)
            intrinsics[*n] = camera["intrinsics"][*n];
        record["intrinsics"] = intrinsics;
        record["intrinsics_limit"] = camera["intrinsics_limit"];
        record["camera_type"] = camera["camera_type"];
        // `camera` refers to the array element, so this replaces it in place, once its old members
        // have been copied.
        camera = record;
    }
    EXPECT_TRUE(loadText(dir, ordered_json{{"value0", reversed}}.dump()) == written);

    // The vignette's members are positional: swapping start and spacing changes the curve.
    ordered_json swapped = file;
    // Camera 0 goes from start 1000 and spacing 250000000 to the reverse. Both numbers are
    // positive, so the file still loads and only the comparison can tell the difference.
    for (auto& spline : swapped["value0"]["vignette"]) {
        ordered_json s = ordered_json::object();
        s["value1"] = spline["value1"];
        s["value0"] = spline["value0"];
        s["value2"] = spline["value2"];
        spline = s;
    }
    EXPECT_FALSE(loadText(dir, swapped.dump()) == written);
}

TEST(LibraryCalibrationFile, LengthAndTypeErrors) {
    const test_support::TempDir dir;
    const ordered_json file =
        ordered_json::parse(rigcal::calibrationFileText(twoCameraCalibration()));
    const struct {
        const char* what;
        // Receives the calibration object itself, below the root name.
        std::function<void(ordered_json&)> edit;
        std::string error;  // prefix of the message
    } cases[] = {
        {"12 accelerometer terms",
         [](ordered_json& c) {
             // Three extra terms make 12, the length valid for the gyroscope bias but not for this
             // one.
             c["calib_accel_bias"].push_back(0.0), c["calib_accel_bias"].push_back(0.0),
                 c["calib_accel_bias"].push_back(0.0);
         },
         "matrix has incorrect length"},
        {"2 gyroscope noise terms", [](ordered_json& c) { c["gyro_noise_std"].erase(0); },
         "matrix has incorrect length"},
        {"a resolution of three", [](ordered_json& c) { c["resolution"][0].push_back(3); },
         "matrix has incorrect length"},
        {"a knot of two", [](ordered_json& c) { c["vignette"][0]["value2"][0].push_back(1.0); },
         "matrix has incorrect length"},
        {"a fractional height", [](ordered_json& c) { c["resolution"][0][1] = 480.5; },
         "rapidjson internal assertion failure"},
        {"a text rate", [](ordered_json& c) { c["imu_update_rate"] = "fast"; },
         "rapidjson internal assertion failure"},
        {"a limit beyond 32 bits",
         [](ordered_json& c) { c["intrinsics"][0]["intrinsics_limit"] = 5000000000LL; },
         "rapidjson internal assertion failure"},
        {"no time offset", [](ordered_json& c) { c.erase("cam_time_offset_ns"); },
         "JSON Parsing failed - provided NVP (cam_time_offset_ns) not found"},
        {"a zero quaternion",
         [](ordered_json& c) {
             // All four must be zero: any one left at a usual size would keep the norm above the
             // limit.
             c["T_imu_cam"][1]["qw"] = 0.0, c["T_imu_cam"][1]["qx"] = 0.0,
             c["T_imu_cam"][1]["qy"] = 0.0, c["T_imu_cam"][1]["qz"] = 0.0;
         },
         "Tavirel Quaternion norm 0 is below 1e-10"},
        {"a camera without resolution", [](ordered_json& c) { c["resolution"].erase(1); },
         "Tavirel Calibration file `"},
        {"a zero knot spacing", [](ordered_json& c) { c["vignette"][0]["value1"] = 0; },
         "Tavirel Vignette knot spacing 0 is not positive."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case, so one edit cannot cause the error of the next.
        ordered_json edited = file;
        c.edit(edited["value0"]);
        testing::internal::CaptureStderr();
        const std::string error = test_support::messageOf([&] { loadText(dir, edited.dump()); });
        testing::internal::GetCapturedStderr();
        // Only the beginning is compared, as the rest may hold details such as the temporary path;
        // the full text is shown on failure.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(LibraryCalibrationFile, ReportsWhatItLoadedAndRefusesAMissingFile) {
    const test_support::TempDir dir;
    // Without cameras the whole output is fixed, so it can be compared exactly.
    Calibration<double> empty;
    const std::string path = dir.write("empty.json", rigcal::calibrationFileText(empty));
    Calibration<double> back;
    testing::internal::CaptureStdout();
    rigcal::loadLibraryCalibrationFile(path, back);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loading library-style calibration\nLoaded camera with 0 cameras\n");

    const std::string two =
        dir.write("two.json", rigcal::calibrationFileText(twoCameraCalibration()));
    testing::internal::CaptureStdout();
    // `back` is reused after the empty load, so this also loads over an existing calibration.
    rigcal::loadLibraryCalibrationFile(two, back);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::size_t lines = 0;
    // Counts the printed poses, one for each camera, without depending on their numbers.
    for (std::size_t at = printed.find("T_i_c "); at != std::string::npos;
         at = printed.find("T_i_c ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_NE(printed.find("Loaded camera with 2 cameras\n"), std::string::npos);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error = test_support::messageOf(
        [&] { rigcal::loadLibraryCalibrationFile(dir.file("missing.json"), back); });
    // Both captures end before the checks, so that a failing check can still print.
    testing::internal::GetCapturedStdout();
    const std::string printedError = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, "Tavirel Could not open calibration file `" + dir.file("missing.json") + "`.");
    // Two separate reports: the exception has its own wording, while stderr starts with this line.
    EXPECT_EQ(printedError.rfind(
                  "could not load camera calibration " + dir.file("missing.json") + "\n", 0),
              0u);
}

}  // namespace

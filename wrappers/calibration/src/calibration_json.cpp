/*
 * Converts a Calibration to and from the JSON that devices use. In memory a camera's pose is
 * T_imu_cam, but the JSON holds the opposite direction, so both writing and reading invert it.
 * Writing goes through toCalibrationJson, which deviceCalibrationText turns into text. Reading
 * starts in loadCalibrationJson, which looks at the file's top level and hands it either to the
 * library's own loader or to readDeviceCalibration. Malformed input ends in an exception, from
 * util::throwHostError or from the JSON library, and may leave the target partly filled.
 */
#include "tavirel/calibration/calibration_json.hpp"

#include <cmath>
#include <fstream>
#include <iostream>

#include "util/error.hpp"

namespace tavirel {
namespace calibration {
namespace {

using nlohmann::json;
using rigcal::Calibration;
using rigcal::CameraModelVariant;
using rigcal::SE3;

// Row-major nesting: element [r][c] of the result is m(r, c), the same order that
// poseFromMatrixMember reads.
json matrixRows(const Eigen::Matrix4d& m) {
    json rows = json::array();
    for (int r = 0; r < 4; ++r) {
        json row = json::array();
        for (int c = 0; c < 4; ++c)
            row.push_back(m(r, c));
        rows.push_back(row);
    }
    return rows;
}

// Copies entries first to first + count - 1; the caller must make sure that the vector is that
// long. For a kb4 camera, first = 4 and count = 4 pick entries 4 to 7, the ones after focal
// lengths and principal point.
json vectorHead(const Eigen::VectorXd& values, int first, int count) {
    json list = json::array();
    for (int i = first; i < first + count; ++i)
        list.push_back(values[i]);
    return list;
}

double finiteNumber(const json& value, const char* key) {
    const double number = value.get<double>();  // the JSON library's type error otherwise
    if (!std::isfinite(number))
        util::throwHostError("Calibration field `%s` is not a finite number.", key);
    return number;
}

// The pose whose inverse the 4 × 4 matrix member is (device files store the
// IMU-to-camera direction), with its rotation made exactly orthonormal.
SE3 poseFromMatrixMember(const json& object, const char* key) {
    // A missing member makes at() throw the JSON library's error, not a host error.
    const json& rows = object.at(key);
    if (!rows.is_array() || rows.size() != 4)
        util::throwHostError("Calibration field `%s` is not a 4x4 matrix.", key);
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        const json& row = rows.at(r);
        if (!row.is_array() || row.size() != 4)
            util::throwHostError("Calibration field `%s` is not a 4x4 matrix.", key);
        for (int c = 0; c < 4; ++c)
            m(r, c) = finiteNumber(row.at(c), key);
    }
    // The fourth row must hold finite numbers but is otherwise unused, since both calls take only
    // the upper three rows. The inverse uses the transpose of the rotation as stored; fromMatrix
    // orthonormalises afterwards and throws if the determinant is not positive.
    return SE3::fromMatrix(invertRigidTransform(m));
}

// The vector must have exactly the model's parameter count: Eigen checks a dynamic size against a
// fixed one only by assertion. readCameraModel picks the coefficient count to match each model.
template <class Model>
Model modelFrom(const Eigen::VectorXd& values) {
    return Model(typename Model::VecN(values));
}

// Lays the values out in the order the models take them: two focal lengths, two principal point
// coordinates, then the coefficients. With a count of 18 the result has 22 entries; with 0 the
// distortion member is not looked at.
Eigen::VectorXd focalAndCoefficients(const json& camera, std::size_t coefficients) {
    Eigen::VectorXd values(4 + coefficients);
    values[0] = readNumberField(camera, "focalLengthX");
    values[1] = readNumberField(camera, "focalLengthY");
    values[2] = readNumberField(camera, "principalPointX");
    values[3] = readNumberField(camera, "principalPointY");
    if (coefficients > 0) {
        checkArrayLength(camera, "distortionCoefficients", coefficients);
        for (std::size_t i = 0; i < coefficients; ++i)
            values[4 + i] = readNumberField(camera, "distortionCoefficients", static_cast<int>(i));
    }
    return values;
}

// Maps the device's model name to a camera type; a name outside this list is an error. The names
// differ from the library's own, so a new model needs a branch both here and in toCalibrationJson.
CameraModelVariant readCameraModel(const json& camera) {
    const std::string model = camera.at("model").get<std::string>();
    CameraModelVariant result;
    if (model == "doublesphere") {
        if (camera.contains("distortionCoefficients"))
            std::cerr
                << "Tavirel WARN: Doublesphere model distortion coefficients will be ignored.\n";
        Eigen::VectorXd values = focalAndCoefficients(camera, 0);
        // The conservative form keeps the four values already read; a plain resize would not
        // preserve them.
        values.conservativeResize(6);
        values[4] = readNumberField(camera, "xi");
        values[5] = readNumberField(camera, "alpha");
        result.variant = modelFrom<rigcal::DoubleSphereCamera<double>>(values);
    } else if (model == "kannala-brandt4") {
        result.variant =
            modelFrom<rigcal::KannalaBrandtCamera4<double>>(focalAndCoefficients(camera, 4));
    } else if (model == "kannala-brandt18") {
        // Both names give the same model; toCalibrationJson writes it back as "brown-conrady".
        result.variant =
            modelFrom<rigcal::KannalaBrandtCamera18<double>>(focalAndCoefficients(camera, 18));
    } else if (model == "pinhole-radtan8" || model == "brown-conrady") {
        const Eigen::VectorXd values = focalAndCoefficients(camera, 8);
        result.variant = rigcal::PinholeRadtan8Camera<double>(
            rigcal::PinholeRadtan8Camera<double>::VecN(values), -1.0);
    } else if (model == "pinhole") {
        if (camera.contains("distortionCoefficients"))
            std::cerr << "Tavirel WARN: Pinhole model distortion coefficients will be ignored.\n";
        result.variant = modelFrom<rigcal::PinholeCamera<double>>(focalAndCoefficients(camera, 0));
    } else {
        util::throwHostError("Unknown camera model: %s", model.c_str());
    }
    result.intrinsics_limit = -1;
    return result;
}

// An absent key leaves out unchanged, so the caller's value serves as the default. A present key
// must hold an array of exactly Rows finite numbers.
template <int Rows>
void readIntoVector(const json& section, const char* key, Eigen::Matrix<double, Rows, 1>& out) {
    if (!section.contains(key))
        return;
    const json& values = section.at(key);
    if (!values.is_array() || values.size() != static_cast<std::size_t>(Rows))
        util::throwHostError("Array `%s` length is %zu, expected %zu.", key,
                             values.is_array() ? values.size() : std::size_t(0),
                             static_cast<std::size_t>(Rows));
    for (int i = 0; i < Rows; ++i)
        out[i] = finiteNumber(values.at(i), key);
}

}  // namespace

// The inverse of [R | t] is [Rᵀ | −Rᵀ·t], which holds only while R is orthonormal. For a quarter
// turn about z with t = (1, 0, 0), the new translation is (0, 1, 0), and the original transform
// takes that point back to the origin. The input's bottom row is ignored.
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d& matrix) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>().transpose();
    inverse.topLeftCorner<3, 3>() = rotation;
    inverse.topRightCorner<3, 1>() = -rotation * matrix.topRightCorner<3, 1>();
    return inverse;
}

// A negative index reads the member itself as a number; zero or above reads that element of an
// array member, and an index past the end throws the JSON library's error.
double readNumberField(const json& camera, const char* key, int index) {
    if (!camera.contains(key))
        util::throwHostError("Calibration is missing field `%s`", key);
    const json& member = camera.at(key);
    if (index < 0)
        return finiteNumber(member, key);
    return finiteNumber(member.at(static_cast<std::size_t>(index)), key);
}

// Requires a numeric array of exactly this length, so that a coefficient list meant for another
// model is refused instead of being cut short. Finiteness is left to readNumberField.
void checkArrayLength(const json& camera, const char* key, std::size_t length) {
    if (!camera.contains(key))
        util::throwHostError("Calibration is missing field `%s`", key);
    const json& member = camera.at(key);
    if (!member.is_array())
        util::throwHostError("Calibration field `%s` is not an array of numbers.", key);
    for (const json& value : member) {
        if (!value.is_number())
            util::throwHostError("Calibration field `%s` is not an array of numbers.", key);
    }
    if (member.size() != length)
        util::throwHostError("Array `%s` length is %zu, expected %zu.", key, member.size(), length);
}

// With extrinsicsSource set, the poses between cameras come from that calibration, while the link
// from the IMU to camera 0 stays with the first one. The resolution list sets the camera count.
json toCalibrationJson(const Calibration<double>& calibration,
                       const Calibration<double>* extrinsicsSource) {
    const std::size_t cameras = calibration.resolution.size();
    // The loop indexes these lists without further checks, so their lengths must agree first.
    // Vignettes may be absent altogether, and the extrinsics source may have more cameras than
    // needed.
    if (calibration.intrinsics.size() != cameras || calibration.T_imu_cam.size() != cameras ||
        (!calibration.vignette.empty() && calibration.vignette.size() != cameras) ||
        (extrinsicsSource && extrinsicsSource->T_imu_cam.size() < cameras))
        util::throwHostError(
            "Calibration has %zu resolutions, %zu camera models, %zu camera poses and %zu "
            "vignettes.",
            cameras, calibration.intrinsics.size(), calibration.T_imu_cam.size(),
            calibration.vignette.size());
    json document = json::object();
    for (std::size_t i = 0; i < cameras; ++i) {
        const Eigen::VectorXd p = calibration.intrinsics[i].intrinsicsVector();
        const std::string type = calibration.intrinsics[i].modelName();
        json camera = json::object();
        camera["focalLengthX"] = p[0];
        camera["focalLengthY"] = p[1];
        camera["principalPointX"] = p[2];
        camera["principalPointY"] = p[3];
        if (type == "kb4") {
            camera["model"] = "kannala-brandt4";
            camera["distortionCoefficients"] = vectorHead(p, 4, 4);
        } else if (type == "kb18") {
            // 4 + 18 values, the same layout that focalAndCoefficients rebuilds when reading.
            camera["model"] = "kannala-brandt18";
            camera["distortionCoefficients"] = vectorHead(p, 4, 18);
        } else if (type == "ds") {
            // The reader takes "xi" and "alpha"; coefficients would be ignored.
            camera["model"] = "doublesphere";
            camera["xi"] = p[4];
            camera["alpha"] = p[5];
        } else if (type == "pinhole") {
            camera["model"] = "pinhole";
        } else if (type == "pinhole-radtan8") {
            camera["model"] = "brown-conrady";
            camera["distortionCoefficients"] = vectorHead(p, 4, 8);
        } else {
            // Models without a device name end here, so no partial document is returned.
            util::throwHostError("Camera model conversion not supported: %s", type.c_str());
        }
        camera["imageWidth"] = calibration.resolution[i].first;
        camera["imageHeight"] = calibration.resolution[i].second;
        if (!calibration.vignette.empty()) {
            // Only the knot values are stored, not their spacing; readDeviceCalibration rebuilds
            // the spline with kDeviceVignetteSpacingNs.
            json knots = json::array();
            for (const auto& knot : calibration.vignette[i].getKnots())
                knots.push_back(knot[0]);
            camera["vignette"] = knots;
        }
        SE3 imuToCamera = calibration.T_imu_cam[i].inverse();
        if (extrinsicsSource) {
            // Read from right to left: IMU to camera 0 by calibration, then camera 0 to camera i
            // by the source. Without rotations, with source cameras at x = 0 and 0.1 and
            // calibration's camera 0 at x = 0.02, camera 1 gets a translation of −0.1 + 0 − 0.02 =
            // −0.12. For i = 0 the source's two factors cancel, up to rounding.
            imuToCamera = extrinsicsSource->T_imu_cam[i].inverse() *
                          extrinsicsSource->T_imu_cam[0] * calibration.T_imu_cam[0].inverse();
        }
        camera["imuToCamera"] = matrixRows(imuToCamera.matrix());
        // The first push_back turns the new null member into an array, so a calibration without
        // cameras yields no "cameras" member at all.
        document["cameras"].push_back(camera);
    }
    // The doubled braces make an object with one member; single braces would make a two-element
    // array of the key and the list. Only the first three entries of each bias are written.
    document["gyroscope"] = {{"additiveBias", vectorHead(calibration.calib_gyro_bias, 0, 3)}};
    document["accelerometer"] = {{"additiveBias", vectorHead(calibration.calib_accel_bias, 0, 3)}};
    return document;
}

std::string deviceCalibrationText(const Calibration<double>& calibration,
                                  const Calibration<double>* extrinsicsSource) {
    return toCalibrationJson(calibration, extrinsicsSource).dump(4) + "\n";
}

// Cameras are appended to the lists in calibration, so these should be empty on entry if index 0
// is to mean the file's first camera. Image sizes are not read, so resolution stays as the caller
// left it.
void readDeviceCalibration(const json& document, Calibration<double>& calibration) {
    if (!document.is_object())
        util::throwHostError("Calibration file is not a JSON object.");
    if (document.contains("cameras")) {
        const json& cameras = document.at("cameras");
        if (!cameras.is_array())
            util::throwHostError("Calibration field `cameras` is not an array.");
        // Checked before the loop, so an oversized file is refused before anything is appended.
        if (cameras.size() > kMaxCalibrationCameras)
            util::throwHostError("Calibration has %zu cameras, at most %zu are supported.",
                                 cameras.size(), kMaxCalibrationCameras);
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            const json& camera = cameras.at(i);
            if (!camera.is_object())
                util::throwHostError("Calibration camera %zu is not a JSON object.", i);
            if (!camera.contains("imuToCamera"))
                util::throwHostError("Calibration is missing field `imuToCamera` for camera %zu.",
                                     i);
            // Pose and model are appended together, which keeps the two lists at matching indices.
            calibration.T_imu_cam.push_back(poseFromMatrixMember(camera, "imuToCamera"));
            calibration.intrinsics.push_back(readCameraModel(camera));
            if (camera.contains("vignette")) {
                const json& knots = camera.at("vignette");
                if (!knots.is_array() || knots.size() > kMaxVignetteKnots)
                    util::throwHostError(
                        "Calibration field `vignette` is not an array of at most %zu numbers.",
                        kMaxVignetteKnots);
                rigcal::RdSpline<1, 4, double> spline(kDeviceVignetteSpacingNs, 0);
                for (const json& knot : knots)
                    spline.knotsPushBack(
                        Eigen::Matrix<double, 1, 1>(finiteNumber(knot, "vignette")));
                calibration.vignette.push_back(spline);
            }
        }
    }
    // Without an output pose of its own, the output frame is that of the first camera in the list;
    // this has to follow the camera loop, which fills that list.
    if (document.contains("imuToOutput"))
        calibration.T_imu_output = poseFromMatrixMember(document, "imuToOutput");
    else
        calibration.T_imu_output = util::at(calibration.T_imu_cam, 0);
    if (document.contains("gyroscope")) {
        const json& gyroscope = document.at("gyroscope");
        // Sensor fields are optional one by one: those missing keep the value that calibration
        // came in with.
        if (gyroscope.contains("updateRate"))
            calibration.imu_update_rate = finiteNumber(gyroscope.at("updateRate"), "updateRate");
        readIntoVector(gyroscope, "calibrationBias", calibration.calib_gyro_bias);
        readIntoVector(gyroscope, "biasStd", calibration.gyro_bias_std);
        readIntoVector(gyroscope, "noiseStd", calibration.gyro_noise_std);
    }
    if (document.contains("accelerometer")) {
        const json& accelerometer = document.at("accelerometer");
        readIntoVector(accelerometer, "calibrationBias", calibration.calib_accel_bias);
        readIntoVector(accelerometer, "biasStd", calibration.accel_bias_std);
        readIntoVector(accelerometer, "noiseStd", calibration.accel_noise_std);
    }
}

// The library's files are recognised by a top-level "value0", the name the cereal serialisation
// library gives an unnamed root value. A file that is unreadable or not JSON makes the parse
// throw, so false does mean valid JSON of another kind.
bool isLibraryCalibrationFile(const std::string& path) {
    std::ifstream file(path);
    const json document = json::parse(file);
    return document.is_object() && document.contains("value0");
}

void loadCalibrationJson(const std::string& path, Calibration<double>& calibration) {
    if (isLibraryCalibrationFile(path)) {
        rigcal::loadLibraryCalibrationFile(path, calibration);
        return;
    }
    // Opened and parsed a second time, because the check above keeps neither its stream nor its
    // document.
    std::ifstream file(path);
    readDeviceCalibration(json::parse(file), calibration);
}

}  // namespace calibration
}  // namespace tavirel

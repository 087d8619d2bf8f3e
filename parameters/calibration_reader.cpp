/*
 * Turns one calibration JSON document into the cameras, lidars and sensor transforms of a
 * CommandLineParameters bundle. parseCalibration parses the whole stream first, then fills the
 * bundle section by section: cameras, lidars, output transform, magnetometer rotation and two
 * optional vectors. Each matrix goes through validateRotation or validateRigidTransform, which may
 * rewrite it in place with a repaired rotation. Errors are thrown as they are met, so after a
 * failure the bundle can hold the sections read before it.
 */
#include "parameters/calibration_reader.hpp"
#include "util/check_ids.hpp"

#include <cmath>
#include <istream>
#include <limits>
#include <set>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.hpp"
#include "parameters/json_helpers.hpp"
#include "util/error.hpp"
#include "util/lidar_model.hpp"
#include "util/warning.hpp"

namespace {

using nlohmann::json;

bool withinRigidRowTolerance(double value) {
    // Written so that NaN fails.
    return std::abs(value) <= 0.001;
}

double readNumber(const json& value) {
    // The JSON library's own type error for anything but a number.
    return value.get<double>();
}

// "imageWidth": an integer number; a fractional value is truncated. A value
// outside the 32-bit range is refused rather than wrapped.
std::int32_t readImageWidth(const json& value, std::size_t camera) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    bool inRange = false;
    std::int64_t width = 0;
    // Tested before the signed case because is_number_integer is also true for unsigned numbers:
    // 18446744073709551615 read as signed would become -1 and pass the range check.
    if (value.is_number_unsigned()) {
        const std::uint64_t unsignedWidth = value.get<std::uint64_t>();
        inRange = unsignedWidth <= static_cast<std::uint64_t>(kMax);
        width = inRange ? static_cast<std::int64_t>(unsignedWidth) : 0;
    } else if (value.is_number_integer()) {
        width = value.get<std::int64_t>();
        inRange = width >= kMin && width <= kMax;
    } else {
        // Truncation goes towards zero, so 640.9 gives 640 and 2147483647.5 still passes. The cast
        // below waits for the range test, since converting a double that does not fit the integer
        // type is undefined.
        const double truncated = std::trunc(readNumber(value));
        inRange = truncated >= static_cast<double>(kMin) && truncated <= static_cast<double>(kMax);
        width = inRange ? static_cast<std::int64_t>(truncated) : 0;
    }
    if (!inRange)
        util::throwError("calibration.json: Field `imageWidth` is out of range for camera %zu.",
                         camera);
    return static_cast<std::int32_t>(width);
}

// Applies the camera-model table to `calibration`; returns whether the model is
// one of the fisheye kinds whose tracks need valid rays.
bool applyCameraModel(const std::string& name, api::CameraCalibration& calibration) {
    tracker::CameraDefinition& intrinsics = calibration.intrinsics;
    if (name == "kannala-brandt4" || name == "kannala-brandt18") {
        intrinsics.model = tracker::kKannalaBrandtCameraModel;
        return true;
    }
    if (name == "omnidir") {
        intrinsics.model = tracker::kOmnidirCameraModel;
        return true;
    }
    if (name == "brown-conrady") {
        intrinsics.model = tracker::kBrownConradyCameraModel;
        return false;
    }
    // Eight coefficients turn a "pinhole" into the Brown-Conrady model. This has to come before
    // the plain pinhole case below, and it needs the coefficients to be loaded before the call.
    if (name == "pinhole" && intrinsics.distortionCoefficients.size() == 8) {
        intrinsics.model = tracker::kBrownConradyCameraModel;
        return false;
    }
    // Any name with this prefix becomes a pinhole without distortion, and coefficients given in
    // the document are dropped. A name shorter than four characters simply compares unequal.
    if (name.compare(0, 4, "RS2_") == 0) {
        intrinsics.model = tracker::kPinholeCameraModel;
        intrinsics.distortionCoefficients.clear();
        return false;
    }
    if (name == "pinhole") {
        intrinsics.model = tracker::kPinholeCameraModel;
        return false;
    }
    util::throwError(
        "Unknown camera model `%s` in calibration.json. To disable distortion set the model to "
        "\"pinhole\" and remove \"distortionCoefficients\" field.",
        name.c_str());
}

void readCameras(json& document, CommandLineParameters& bundle) {
    // The non-const operator[] adds a null entry when the key is absent; its size is 0, so a
    // document without cameras gives an empty list instead of an error.
    json& cameras = document["cameras"];
    bundle.cameras.clear();
    const std::size_t count = cameras.size();
    for (std::size_t i = 0; i < count; ++i) {
        api::CameraCalibration calibration;
        const json& camera = cameras.at(i);
        // contains is false for anything but an object, so a camera entry of another kind is also
        // reported here as lacking the field.
        if (!camera.contains("imuToCamera"))
            util::throwError("calibration.json: Field `imuToCamera` is missing for camera %zu.", i);
        calibration.imuToCamera = util::readJsonMatrix4x4(camera, "imuToCamera");
        validateRigidTransform(calibration.imuToCamera,
                               "camera" + std::to_string(i) + " imuToCamera");
        if (!camera.contains("model"))
            util::throwError(
                "calibration.json: Field `model` missing for camera %zu. For no distortion use "
                "`pinhole`.",
                i);
        // Only a warning, because focal lengths may still arrive with each frame; the fields then
        // keep their defaults.
        if (!camera.contains("focalLengthX") || !camera.contains("focalLengthY"))
            util::warn(
                "calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera "
                "%zu.\n  Focal lengths must be provided either in the calibration or per each "
                "frame.\n",
                i);

        tracker::CameraDefinition& intrinsics = calibration.intrinsics;
        // Optional numbers and where they go. An absent key leaves the default in place, while a
        // present value that is not a number throws.
        const struct {
            const char* key;
            double* field;
        } numbers[] = {
            {"focalLengthX", &intrinsics.focalLengthX},
            {"focalLengthY", &intrinsics.focalLengthY},
            {"principalPointX", &intrinsics.principalPointX},
            {"principalPointY", &intrinsics.principalPointY},
            {"shutterRollTimeSeconds", &calibration.shutterRollTimeSeconds},
        };
        for (const auto& number : numbers) {
            if (camera.contains(number.key))
                *number.field = readNumber(camera.at(number.key));
        }
        if (camera.contains("rollingShutterLeftToRight"))
            calibration.rollingShutterLeftToRight =
                camera.at("rollingShutterLeftToRight").get<bool>();
        // Both spellings are accepted. If a camera has both, the singular one is read last and
        // wins.
        for (const char* key : {"distortionCoefficients", "distortionCoefficient"}) {
            if (camera.contains(key))
                intrinsics.distortionCoefficients = camera.at(key).get<std::vector<double>>();
        }

        const std::string model = camera.at("model").get<std::string>();
        // The call stands on the left of && so that it runs for each camera; with the operands
        // swapped, cameras from index 2 on would get no model. Only the first two cameras can
        // raise the flag, and nothing here lowers it again.
        if (applyCameraModel(model, calibration) && i < 2)
            bundle.parameters.tracker.requireValidRays = true;
        if (camera.contains("imageWidth"))
            calibration.imageWidth = readImageWidth(camera.at("imageWidth"), i);
        bundle.cameras.push_back(calibration);
    }
}

void readLidars(const json& document, odometry::Parameters& parameters) {
    // Cleared before the key is looked up, so a document without lidars also removes those of an
    // earlier calibration.
    parameters.lidars.clear();
    if (!document.contains("lidars"))
        return;
    const json& lidars = document.at("lidars");
    std::set<int> models;
    for (std::size_t j = 0; j < lidars.size(); ++j) {
        const json& lidar = lidars.at(j);
        Eigen::Matrix4d imuToLidar = util::readJsonMatrix4x4(lidar, "imuToLidar");
        validateRigidTransform(imuToLidar, "lidar" + std::to_string(j) + " imuToLidar");
        if (!lidar.contains("model"))
            util::throwError("calibration.json: Field `model` is missing for lidar %zu.", j);
        const int model = util::parseLidarModel(lidar.at("model").get<std::string>());
        // insert reports false when the model is already in the set, which keeps each model number
        // unique in the list.
        if (!models.insert(model).second)
            util::throwError("Multiple lidars with the same model are not supported.");
        parameters.lidars.emplace_back(model, imuToLidar);
    }
}

void readVector3(const json& document, const char* key, int checkId, Eigen::Vector3d& out) {
    if (!document.contains(key))
        return;
    const json& value = document.at(key);
    // Comes before the element reads, so a wrong length is reported under the caller's check id.
    util::check(value.size() == 3, checkId);
    // Filled completely before it is copied out: if the third element is not a number, the
    // exception leaves the caller's vector unchanged.
    Eigen::Vector3d vector;
    for (int k = 0; k < 3; ++k)
        vector(k) = readNumber(value.at(static_cast<std::size_t>(k)));
    out = vector;
}

}  // namespace

bool isValidRotation(const Eigen::Matrix3d& rotation) {
    // The determinant catches reflections, which pass the test below: diag(1, 1, -1) has
    // determinant -1, a difference of 2. The negated comparison makes NaN fail.
    if (!(std::abs(1.0 - rotation.determinant()) <= 0.001))
        return false;
    // Catches what the determinant misses: diag(2, 0.5, 1) has determinant 1, but its difference
    // from the identity is diag(-3, 0.75, 0), with a norm of about 3.09.
    return (Eigen::Matrix3d::Identity() - rotation * rotation.transpose()).norm() <= 0.01;
}

void validateRotation(Eigen::Matrix3d& rotation, const std::string& name) {
    if (isValidRotation(rotation))
        return;
    // Must precede the sign test, as a NaN determinant is not less than 0 and would slip past it.
    if (!rotation.allFinite())
        util::throwError("Calibration: %s has invalid rotation matrix (not finite).", name.c_str());
    if (rotation.determinant() < 0)
        util::throwError("Calibration: %s has invalid rotation matrix (a reflection).",
                         name.c_str());
    // A unit quaternion always converts back to a proper rotation, so the round trip removes scale
    // and skew.
    Eigen::Quaterniond quaternion(rotation);
    if (quaternion.squaredNorm() > 0)
        quaternion.normalize();
    const Eigen::Matrix3d repaired = quaternion.toRotationMatrix();
    // Bounds how far the repair may move the matrix. The identity scaled by 1.01 is repaired to
    // the identity at a distance of about 0.017 and accepted; scaled by 1.1 the distance is about
    // 0.173 and it is refused.
    if (!isValidRotation(repaired) || !((rotation - repaired).norm() <= kRotationRepairTolerance))
        util::throwError("Calibration: %s has invalid rotation matrix (too far from a rotation).",
                         name.c_str());
    rotation = repaired;
    util::warn("Calibration: %s has invalid rotation matrix (automatically normalized)\n",
               name.c_str());
}

void validateRigidTransform(Eigen::Matrix4d& transform, const std::string& name) {
    // Works on a copy because validateRotation needs a Matrix3d reference; the result, repaired or
    // not, is written back below.
    Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
    validateRotation(rotation, name);
    transform.topLeftCorner<3, 3>() = rotation;
    // The last row is checked but never repaired: a final entry of 1.0005 passes and stays as
    // read, while 1.002 is refused.
    if (!withinRigidRowTolerance(transform(3, 0)) || !withinRigidRowTolerance(transform(3, 1)) ||
        !withinRigidRowTolerance(transform(3, 2)) ||
        !withinRigidRowTolerance(transform(3, 3) - 1.0))
        util::throwError(
            "Calibration: %s is not valid rigid transformation (last row not 0 0 0 1).",
            name.c_str());
}

void CommandLineParameters::parseCalibration(CommandLineParameters& bundle,
                                             std::istream& calibration) {
    // With exceptions off, a syntax error gives a discarded value, which the next test turns into
    // an engine error.
    json document = json::parse(calibration, nullptr, /*allow_exceptions=*/false,
                                /*ignore_comments=*/false);
    if (document.is_discarded())
        util::throwError("Malformed calibration.json file.");

    readCameras(document, bundle);
    odometry::Parameters& parameters = bundle.parameters;
    readLidars(document, parameters);

    // Without the key the identity overwrites whatever the bundle held, and the same goes for the
    // magnetometer rotation. The two vectors further down keep their old value instead.
    parameters.imuToOutput = document.contains("imuToOutput")
                                 ? util::readJsonMatrix4x4(document, "imuToOutput")
                                 : Eigen::Matrix4d::Identity();
    validateRigidTransform(parameters.imuToOutput, "imuToOutput");

    parameters.imuToMagnetometer = document.contains("imuToMagnetometer")
                                       ? util::readJsonMatrix3x3(document, "imuToMagnetometer")
                                       : Eigen::Matrix3d::Identity();
    validateRotation(parameters.imuToMagnetometer, "imuToMagnetometer");

    readVector3(document, "imuToGnss", util::kCheckImuToGnssSize, parameters.imuToGnss);
    readVector3(document, "imuToForward", util::kCheckImuToForwardSize, parameters.imuToForward);
}

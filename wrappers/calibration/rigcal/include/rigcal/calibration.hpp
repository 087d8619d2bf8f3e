#ifndef TAVIREL_RIGCAL_CALIBRATION_HPP
#define TAVIREL_RIGCAL_CALIBRATION_HPP

// The calibration record of the calibration tool and its own file form, the
// library-style calibration file: a cereal JSON archive whose root object's
// first member (named "value0" when we write it) holds the members of the
// record. Members are found by name, numbers of any JSON kind read as
// doubles, fixed-length arrays must have their length ("matrix has incorrect
// length"), and a missing member or a value of the wrong JSON type is the
// archive's error. A failed read leaves the record partly filled; callers
// discard it. Values; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <cereal/archives/json.hpp>

#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/rd_spline.hpp"
#include "rigcal/se3.hpp"

namespace rigcal {

// Most cameras, and most knots of a vignette curve, a file may hold.
constexpr std::size_t kMaxFileCameras = 64;
constexpr std::size_t kMaxFileKnots = 65536;

template <typename Scalar>
using CalibAccelBias = Eigen::Matrix<Scalar, 9, 1>;
template <typename Scalar>
using CalibGyroBias = Eigen::Matrix<Scalar, 12, 1>;

template <typename Scalar>
struct Calibration {
    // Per camera, camera coordinates → IMU coordinates.
    std::vector<SE3> T_imu_cam;
    // Output frame → IMU frame; from the device calibration only, never in this file.
    SE3 T_imu_output;
    std::vector<CameraModelVariant> intrinsics;
    std::vector<std::pair<std::int32_t, std::int32_t>> resolution;  // width, height
    std::vector<RdSpline<1, 4, Scalar>> vignette;
    std::int64_t cam_time_offset_ns = 0;
    CalibAccelBias<Scalar> calib_accel_bias = CalibAccelBias<Scalar>::Zero();
    CalibGyroBias<Scalar> calib_gyro_bias = CalibGyroBias<Scalar>::Zero();
    Scalar imu_update_rate = Scalar(200);
    Eigen::Matrix<Scalar, 3, 1> gyro_noise_std =
        Eigen::Matrix<Scalar, 3, 1>::Constant(Scalar(0.000282));
    Eigen::Matrix<Scalar, 3, 1> accel_noise_std =
        Eigen::Matrix<Scalar, 3, 1>::Constant(Scalar(0.016));
    Eigen::Matrix<Scalar, 3, 1> gyro_bias_std =
        Eigen::Matrix<Scalar, 3, 1>::Constant(Scalar(0.0001));
    Eigen::Matrix<Scalar, 3, 1> accel_bias_std =
        Eigen::Matrix<Scalar, 3, 1>::Constant(Scalar(0.001));
};

// Writes the record's members, in file order, into the object the caller
// opened (T_imu_output is not stored).
void writeCalibration(cereal::JSONOutputArchive& archive, const Calibration<double>& calibration);
// "T_imu_cam" into the list, resized to the array's length; quaternions as read.
void readSe3Vector(cereal::JSONInputArchive& archive, std::vector<SE3>& poses);
// The other members, "intrinsics" to "vignette".
void readCalibrationFields(cereal::JSONInputArchive& archive, Calibration<double>& calibration);

// The whole file: root object, member "value0", 4-space indent.
std::string calibrationFileText(const Calibration<double>& calibration);
void saveLibraryCalibrationFile(const std::string& path, const Calibration<double>& calibration);
// Loads the file into `calibration`, printing "Loading library-style
// calibration", one "T_i_c " matrix per camera and "Loaded camera with N
// cameras" on standard output. A file that cannot be opened prints "could not
// load camera calibration PATH" on standard error and throws (calibration tool
// error convention); nothing is read then. The per-camera lists must agree:
// as many camera models as resolutions, and T_imu_cam and vignette empty or
// one per camera.
void loadLibraryCalibrationFile(const std::string& path, Calibration<double>& calibration);

bool operator==(const Calibration<double>& a, const Calibration<double>& b);

// cereal's entry points, so that `archive(calibration)` works.
template <class Archive>
void save(Archive& archive, const Calibration<double>& calibration) {
    writeCalibration(archive, calibration);
}
template <class Archive>
void load(Archive& archive, Calibration<double>& calibration) {
    readSe3Vector(archive, calibration.T_imu_cam);
    readCalibrationFields(archive, calibration);
}

}  // namespace rigcal

#endif

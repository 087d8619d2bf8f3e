#ifndef TAVIREL_CALIBRATION_CALIBRATION_JSON_HPP
#define TAVIREL_CALIBRATION_CALIBRATION_JSON_HPP

// The device calibration.json (the engine's and the device plugin's format)
// in both directions for the calibration tool: the tool's result as a device
// calibration, and a device calibration (or a library-style file) as the
// tool's base calibration. Files read from disk are checked before they are
// trusted: bounded camera and knot counts, finite numbers, rotations that are
// rotations, and every camera with its "imuToCamera". Errors follow the
// calibration tool's convention ("Tavirel ERROR: " line, then a runtime
// error "Tavirel " + message). Pure functions; any thread.

#include <cstddef>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "rigcal/calibration.hpp"

namespace tavirel {
namespace calibration {

// Most cameras, and most vignette knots per camera, a file may hold.
constexpr std::size_t kMaxCalibrationCameras = 64;
constexpr std::size_t kMaxVignetteKnots = 65536;
// Knot spacing of vignette curves read from a device calibration, ns.
constexpr std::int64_t kDeviceVignetteSpacingNs = 50000000000;

// The device calibration of `calibration` ("cameras", "gyroscope",
// "accelerometer"). With `extrinsicsSource`, the camera-to-camera geometry
// comes from it and only camera 0's placement from `calibration`. Cameras in
// a model the device format has no name for ("eucm", "ucm") are refused with
// the error "Camera model conversion not supported: NAME", as is a
// calibration whose per-camera lists disagree in length.
nlohmann::json toCalibrationJson(const rigcal::Calibration<double>& calibration,
                                 const rigcal::Calibration<double>* extrinsicsSource = nullptr);

// The device calibration as the output file holds it: keys sorted, 4-space
// indent, a final line end.
std::string deviceCalibrationText(const rigcal::Calibration<double>& calibration,
                                  const rigcal::Calibration<double>* extrinsicsSource = nullptr);

// Fills a default-constructed calibration from a device calibration file, or
// through rigcal::loadLibraryCalibrationFile when the file's top-level object
// has a member "value0".
void loadCalibrationJson(const std::string& path, rigcal::Calibration<double>& calibration);
// The same from an already parsed device calibration.
void readDeviceCalibration(const nlohmann::json& document,
                           rigcal::Calibration<double>& calibration);

bool isLibraryCalibrationFile(const std::string& path);

// The rigid inverse of A ([Rᵀ, −Rᵀ t; 0 0 0 1]); A's last row is not used.
Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d& matrix);

// A number of a camera object: the member itself (index −1) or element
// `index` of the member's array. "Calibration is missing field `KEY`" when
// absent; a non-finite number is refused.
double readNumberField(const nlohmann::json& camera, const char* key, int index = -1);
// The member must be an array of numbers of exactly `length` entries:
// "Calibration is missing field `KEY`" or "Array `KEY` length is N, expected M.".
void checkArrayLength(const nlohmann::json& camera, const char* key, std::size_t length);

}  // namespace calibration
}  // namespace tavirel

#endif

#ifndef TAVIREL_CALIBRATION_CALIBRATION_OUTPUTS_HPP
#define TAVIREL_CALIBRATION_CALIBRATION_OUTPUTS_HPP

// The files a calibration run leaves: the visual phase's calibration in the
// cache folder (library-style file CACHE/calibration.json), the result as a
// device calibration.json (at `output`, else CACHE/output/calibration.json,
// else printed), and on request CACHE/output/visualization_data.json with the
// detected and reprojected corners of every image for plotting. A file that
// cannot be written is an error (calibration tool convention). Run's thread.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "rigcal/calibration.hpp"
#include "tavirel/calibration/args.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_imu_calib_state.hpp"

namespace tavirel {
namespace calibration {

// The corners of one image with both phases' projections of the target.
struct VisualizationRecord {
    std::vector<int> corner_ids;
    rigcal::Points2d detected;             // parallel to corner_ids
    rigcal::Points2d reprojected_cam;      // every target corner, by id
    rigcal::Points2d reprojected_cam_imu;  // the same; empty without a camera–IMU projection
};

using VisualizationRecords =
    std::unordered_map<rigcal::FrameCameraKey, VisualizationRecord, rigcal::FrameCameraKeyHash>;

// CACHE/calibration.json (library-style), "Saved intermediate calibration in
// PATH" on standard output. Nothing without a cache path or a calibration.
void saveIntermediateCalibration(const rigcal::Calibration<double>* calibration,
                                 const std::string& cachePath);

// The device calibration of `calibration` (camera-to-camera geometry from
// `extrinsicsSource` when given) to `output`, else to CACHE/output/, else on
// standard output.
void writeCalibrationOutput(const Args& args, const rigcal::Calibration<double>& calibration,
                            const rigcal::Calibration<double>* extrinsicsSource);

// One record per image with detected corners, with the visual phase's
// projections. An image without a projection entry is an out-of-range error.
void collectVisualizationRecords(const rigcal::CamCalibState& visual,
                                 VisualizationRecords& records);
// Adds the camera–IMU phase's projections; an image the spline does not cover
// keeps an empty list.
void completeVisualizationRecords(const rigcal::CamImuCalibState& camImu,
                                  VisualizationRecords& records);

// The visualization array: frames in timestamp order, cameras below
// `cameraCount` in index order, images without corners or projections left out.
nlohmann::json visualizationData(const rigcal::CamCalibState& visual, std::size_t cameraCount,
                                 const VisualizationRecords& records);
// Writes it to CACHE/output/visualization_data.json (the folder is created).
void writeVisualizationData(const rigcal::CamCalibState& visual, std::size_t cameraCount,
                            const VisualizationRecords& records);

}  // namespace calibration
}  // namespace tavirel

#endif

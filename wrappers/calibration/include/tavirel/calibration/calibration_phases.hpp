#ifndef TAVIREL_CALIBRATION_CALIBRATION_PHASES_HPP
#define TAVIREL_CALIBRATION_CALIBRATION_PHASES_HPP

// The calibration run's one seam to the two calibration phases: the visual
// phase (corners, intrinsics, initial poses and extrinsics, Levenberg–Marquardt
// steps) and the camera–IMU phase (spline trajectory and its steps). The run
// calls these operations in a fixed order on the two states it owns; the
// phases keep their optimisers in the states. Used from the run's thread only.

#include <cstdint>
#include <memory>
#include <string>

#include "rigcal/calibration.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_imu_calib_state.hpp"

namespace tavirel {
namespace calibration {

class CalibrationPhases {
public:
    virtual ~CalibrationPhases() = default;

    // Visual phase.
    // Sets the state's dataset, creates its optimiser (loading the cache
    // folder's calibration.json when there is one) and empties its projections.
    virtual void attachDataset(rigcal::CamCalibState& state,
                               std::shared_ptr<rigcal::VioDataset> dataset) = 0;
    // Loads the corner cache or detects the corners of every image; the
    // number of corners found, 0 when there is nothing to calibrate.
    virtual std::uint64_t loadOrDetectCorners(rigcal::CamCalibState& state) = 0;
    virtual void initCamIntrinsics(rigcal::CamCalibState& state) = 0;
    virtual void initFramePoses(rigcal::CamCalibState& state) = 0;
    virtual void estimateInitialExtrinsics(rigcal::CamCalibState& state) = 0;
    // Loads poses and corners into the optimiser; refreshes projected_corners.
    virtual void initializeOptimization(rigcal::CamCalibState& state) = 0;
    // One iteration, its progress line starting with `label`; true when
    // converged. Refreshes projected_corners.
    virtual bool optimizeStep(rigcal::CamCalibState& state,
                              const rigcal::CamCalibStepOptions& options, bool verbose,
                              const std::string& label) = 0;
    // The calibration the visual optimiser holds; null before it has one.
    virtual std::shared_ptr<rigcal::Calibration<double>> visualCalibration(
        const rigcal::CamCalibState& state) = 0;

    // Camera–IMU phase.
    // Creates the spline optimiser with a copy of `calibration`.
    virtual void setupSplineOptimization(rigcal::CamImuCalibState& state,
                                         const rigcal::Calibration<double>& calibration) = 0;
    virtual void initCamImuTransform(rigcal::CamImuCalibState& state, bool printInfo) = 0;
    // Frames first..last (indices into imageTimestamps, inclusive);
    // refreshes the state's projected_corners for the frames the spline covers.
    virtual void initializeOptimization(rigcal::CamImuCalibState& state, std::int32_t firstFrame,
                                        std::int32_t lastFrame) = 0;
    virtual bool optimizeStep(rigcal::CamImuCalibState& state,
                              const rigcal::CamImuStepOptions& options, bool verbose,
                              const std::string& label) = 0;
    // The calibration the spline optimiser holds; null before it has one.
    virtual std::shared_ptr<rigcal::Calibration<double>> camImuCalibration(
        const rigcal::CamImuCalibState& state) = 0;
};

// The phases this build has: the steps of rigcal::CamCalibState and of
// rigcal::CamImuCalibState.
std::unique_ptr<CalibrationPhases> createCalibrationPhases();

}  // namespace calibration
}  // namespace tavirel

#endif

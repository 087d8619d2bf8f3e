#ifndef TAVIREL_TOOLS_CALIBRATION_BENCH_BENCH_RUNS_HPP
#define TAVIREL_TOOLS_CALIBRATION_BENCH_BENCH_RUNS_HPP

// One calibration run of the benchmark: the calibration entry on a dataset
// (visual only, or both phases on a camera–IMU dataset; a fresh cache
// folder), with its phases timed by stage and its final state kept for the
// figures: intrinsics and rig errors against the truth, the reprojection
// RMS, the detected corners' RMS against the truth and the truth corners'
// RMS against the estimate; on a camera–IMU dataset also T_i_c, the time
// offset and gravity against the truth.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "rigcal/calibration.hpp"
#include "rigcal/optimization/linearize.hpp"
#include "rigcal/optimization/poses_linearizer.hpp"
#include "tools/calibration_bench/bench_datasets.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace calibration_bench {

struct RunResult {
    std::string dataset, camModel;
    int cameras = 0;
    std::size_t frames = 0, posedFrames = 0;
    int iterations = 0;
    bool converged = false;
    double detectionSeconds = 0.0, initSeconds = 0.0, optimisationSeconds = 0.0;
    // The final state.
    rigcal::Calibration<double> calibration;
    rigcal::FramePoses framePoses;
    std::vector<std::int64_t> frameTimes;  // the dataset's, in order
    rigcal::CornerMap corners;
    rigcal::HomogeneousPoints targetPoints;
    // Figures.
    std::size_t residuals = 0;
    std::size_t outsideValid = 0;  // residuals whose corner the model flags invalid
    double reprojectionRms = 0.0;  // px, root mean square of the residual norms
    bool hasTruth = false;
    double fxError = 0.0, fyError = 0.0;  // relative, worst camera
    double cxError = 0.0, cyError = 0.0;  // px, worst camera
    double detectionRms = 0.0;            // px, detected against true corners
    std::size_t detectedMatched = 0;
    // The detected corners' radial scale against the true ones about the
    // true principal point, relative (−0.001: 0.1 % nearer the centre): a
    // detector that pulls corners inwards shortens the focal length with it.
    double detectionScale = 0.0;
    double truthRms = 0.0;  // px, true corners against the estimate's projection
    double rigMillimetres = 0.0, rigDegrees = 0.0;
    // The camera–IMU phase (camImu only): its iterations, whether the last
    // step converged, its time, and its errors (worst camera for T_i_c).
    bool camImu = false;
    int camImuIterations = 0;
    bool camImuConverged = false;
    double camImuSeconds = 0.0;
    double camImuStepSeconds = 0.0;  // the iterations alone, of camImuSeconds
    double totalSeconds = 0.0;       // the whole run: detection and both phases
    double ticMillimetres = 0.0, ticDegrees = 0.0;
    double timeOffsetErrorMs = 0.0, gravityError = 0.0;
    // The rotation the iterations started from (worst camera, degrees).
    double guessDegrees = 0.0;
    // The IMU's truth in the calibration's terms: its frame is the one in
    // which the accelerometer's scale matrix is lower triangular (with the
    // scale estimated; the IMU's own otherwise), `accelFrameDegrees` off the
    // IMU's own; T_i_c is measured there. Biases: norm of the error (rad/s,
    // m/s^2); scales: the largest entry of the error of I + S.
    double accelFrameDegrees = 0.0;
    double gyroBiasError = 0.0, accelBiasError = 0.0;
    double gyroScaleError = 0.0, accelScaleError = 0.0;
    std::string log;  // the run's standard output
};

struct RunOptions {
    // Use the cache folder as an earlier run of the same dataset left it
    // (its detected corners) instead of starting afresh.
    bool keepCache = false;
    // The camera–IMU iterations start from the true T_i_c rotation turned by
    // this angle (degrees) about a fixed axis, instead of the guess from the
    // gyroscope rates; 0: the guess.
    double startOffDegrees = 0.0;
    bool optImuScale = false;
    std::size_t maxIterImu = 50;
    // The calibration's IMU noise densities; NaN: the tool's defaults.
    double accelNoiseStd = std::numeric_limits<double>::quiet_NaN();
    double gyroNoiseStd = std::numeric_limits<double>::quiet_NaN();
};

// Runs the calibration entry on the dataset with the given camera model.
// Throws (engine error) when the run fails or ends without a calibration.
RunResult runCalibration(const BenchDataset& dataset, const std::string& camModel,
                         const std::string& cacheFolder, const RunOptions& options = {});

// The root mean square of the residual norms of the given corners under a
// calibration and frame poses, over every corner with a finite projection;
// `count` the residuals summed, `outsideValid` those of corners the model
// flags outside its valid field.
double reprojectionRms(const rigcal::Calibration<double>& calibration,
                       const rigcal::FramePoses& poses, const rigcal::CornerMap& corners,
                       const rigcal::HomogeneousPoints& target, std::size_t& count,
                       std::size_t* outsideValid = nullptr);

// The table of the runs, one row each, on standard output; then the
// camera–IMU table of the runs that had that phase.
void printTable(const std::vector<RunResult>& runs);

// The long camera–IMU runs' table: one row per run with every figure of the
// phase against the truth, the IMU's calibration, the iterations and the
// times (the whole calibration and one spline iteration).
void printLongTable(const std::vector<RunResult>& runs, const std::vector<std::string>& labels);

}  // namespace calibration_bench

#endif

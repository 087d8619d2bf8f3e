#ifndef TAVIREL_RIGCAL_CALIBRATION_CAM_IMU_CALIB_STATE_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CAM_IMU_CALIB_STATE_HPP

// The state of the camera–IMU calibration phase: a copy of the finished
// visual state (sharing its dataset and target) with the IMU settings and the
// spline optimiser, and the phase's steps. The run reaches them through
// tavirel::calibration::CalibrationPhases and calls them in this order:
//   setupSplineOptimization  the optimiser with the visual calibration
//   initCamImuTransform      the starting camera-to-IMU rotation
//   initializeOptimization   measurements of a frame range, the trajectory
//   optimizeStep             one Levenberg–Marquardt iteration, repeatedly
// Progress goes to standard output; failures throw (calibration tool
// convention). The run's thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tavirel/calibration/args.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace rigcal {

// The camera–IMU phase's optimiser; it holds the calibration being estimated.
template <int N, typename Scalar>
class SplineOptimization;
template <typename Scalar>
struct Calibration;

// What one camera–IMU step optimises and how: passed to the
// Levenberg–Marquardt step unchanged.
struct CamImuStepOptions {
    bool opt_intrinsics = false;
    bool use_poses = false;   // adds the pose residuals
    bool use_corners = true;  // adds the corner reprojection residuals
    bool opt_cam_time_offset = false;
    bool opt_imu_scale = false;
    bool opt_mocap = false;
    double huber_thresh = 4.0;
    double stop_thresh = 1e-8;
};

// Knot spacing (ns) and starting damping of the camera–IMU trajectory.
constexpr std::int64_t kCamImuKnotSpacingNs = 10'000'000;
constexpr double kCamImuInitialLambda = 1e-12;

// The rotation R with ω_imu ≈ R·ω_cam in the least-squares sense over the
// paired columns: M = (G·Cᵀ)·(C·Cᵀ)⁻¹ turned into the nearest rotation through
// its quaternion. Fails (calibration tool convention) without pairs, when
// the camera turned about fewer than three independent axes (C·Cᵀ singular),
// when M is far from a rotation (the gyroscope does not follow the camera)
// or when anything is not finite.
Eigen::Matrix3d rotationFromAngularVelocities(const Eigen::Matrix3Xd& camera,
                                              const Eigen::Matrix3Xd& imu);

struct CamImuCalibState : CamCalibState {
    // The visual part as CamCalibState builds it (its own pattern, released
    // when the finished visual state is assigned over it), the IMU settings
    // from the arguments and no optimiser.
    explicit CamImuCalibState(const tavirel::calibration::Args& args);

    std::int32_t imu_min_corners = 4;
    // Accelerometer noise, gyroscope noise, accelerometer bias and gyroscope
    // bias standard deviations, in this order.
    std::vector<double> imu_noise;
    std::shared_ptr<SplineOptimization<5, double>> spline_optimizer;

    // A new optimiser with a copy of `calibration`, or CACHE/calibration.json
    // when it is null; the noise settings from imu_noise; an identity
    // motion-capture calibration.
    void setupSplineOptimization(const Calibration<double>* calibration);

    // T_imu_cam from the dataset's base calibration when it has one, else
    // every camera turned by the rotation that maps camera 0's angular
    // velocities (from consecutive frames' poses: the shared visual
    // optimiser's refined ones when the state still holds it, else the
    // initial poses) onto the gyroscope's.
    void initCamImuTransform(bool print_info);

    // The corners of the images of frames first..last (indices into the
    // image timestamps, inclusive) with at least imu_min_corners ids, one
    // IMU pose per frame of that range with an initial pose, the IMU samples
    // the range covers, the IMU rate, gravity from the first accelerometer
    // sample after a pose frame, the trajectory; projected_corners. Adds to
    // what an earlier call left. Fails, before adding anything, when no image
    // qualifies or there are fewer than 101 gyroscope samples; after adding,
    // when no frame gives a gravity estimate.
    void initializeOptimization(std::int32_t first_frame, std::int32_t last_frame);

    // Every target corner through the trajectory at frame time + camera time
    // offset, for the frames the trajectory covers, keyed by the frame time.
    void computeProjections();

    // One Levenberg–Marquardt iteration and its report ("\r" + label + the
    // mean reprojection error, or the verbose report). True when converged,
    // stalled (reported as such), or without an optimiser. With `statistics`:
    // "energy_error", "num_points", "mean_energy_error",
    // "reprojection_error", "mean_reprojection_error".
    bool optimizeStep(const CamImuStepOptions& options, bool verbose, const std::string& label,
                      std::map<std::string, double>* statistics = nullptr);
};

}  // namespace rigcal

#endif

#ifndef TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_OPTIMIZE_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_SPLINE_OPTIMIZE_HPP

// The camera–IMU phase's optimiser: a continuous-time IMU trajectory (an
// order-N SE(3) B-spline in the target frame) estimated together with the
// accelerometer and gyroscope calibration, gravity, every camera's T_i_c and
// intrinsics and the camera time offset, by Levenberg–Marquardt on the target
// corners and the IMU samples (pose samples optional).
//
// The camera–IMU state fills it: loadCalibration, the add*Measurement calls,
// the target's corners into `calib_corner_pos_3d`, the initial `g`, init;
// then one levenbergMarquardtStep per iteration. A step linearises once,
// assembles one sparse system and tries up to ten damping values.
//
// Parameter vector (K knots, C cameras): knot k at 6k (position 3, rotation
// 3; R ← exp(δθ)·R), the 9 accelerometer and 12 gyroscope parameters and
// gravity at bias_block_offset = 6K, each camera's T_i_c at offset_T_i_c[i]
// (translation 3, rotation 3; T ← T·Δ), each camera's intrinsics at
// offset_intrinsics[i], then at mocap_block_offset m the motion-capture block:
// T_moc_w (6), T_i_mark (6), the motion-capture time offset (1) and the
// camera time offset (1), both in seconds. The motion-capture parameters get
// no residual and keep their values.
//
// Owned through a shared owner by the camera–IMU state; one thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Core>

#include "rigcal/calibration.hpp"
#include "rigcal/mocap_calibration.hpp"
#include "rigcal/optimization/linearize.hpp"
#include "rigcal/optimization/lm_damping.hpp"
#include "rigcal/optimization/poses_optimize.hpp"
#include "rigcal/optimization/sparse_hash_accumulator.hpp"
#include "rigcal/optimization/spline_linearize.hpp"
#include "rigcal/se3_spline.hpp"
#include "rigcal/spline_measurements.hpp"

namespace rigcal {

// Parameters of the motion-capture block, and the camera time offset's place
// in it.
constexpr std::uint64_t kMocapBlockSize = 14;
constexpr std::uint64_t kCamTimeOffsetIndex = 13;
constexpr std::uint64_t kMocapTimeOffsetIndex = 12;
// Parameters before the first T_i_c block after the knots.
constexpr std::uint64_t kImuBlockSize = 24;

// Adds a step in seconds to a time in nanoseconds: int64(seconds·1e9 + ns),
// truncated toward zero after the double addition. A result that is not a
// finite number inside the int64 range is an internal consistency failure
// (rigcal::reportAssertionFailure).
std::int64_t addSecondsToNs(std::int64_t time_ns, double seconds);

// The errors of a linearised state and of a trial made comparable: a corner
// record the linearisation held and the trial does not loses its energy from
// `error_before`; one only the trial holds loses its energy from
// `error_after`. Returns the number of records lost. Lists of different
// lengths (not one step's) change nothing.
int compareOverCommonRecords(const std::vector<CornerRecordSums>& linearized,
                             const std::vector<CornerRecordSums>& trial, double& error_before,
                             double& error_after);

// Which residual groups one step uses.
struct SplineStepGroups {
    bool use_poses = false;
    bool use_corners = true;
    bool opt_mocap = false;
};

template <int N, typename Scalar>
class SplineOptimization {
    static_assert(std::is_same<Scalar, double>::value, "the spline optimisation is double only");

public:
    using Linearizer = LinearizeSplineOpt<N, double, SparseHashAccumulator<double>>;
    using ErrorPass = ComputeErrorSplineOpt<N, double>;

    // Knots `dt_ns` apart from time 0, no knots yet; `init_lambda` the first
    // damping.
    explicit SplineOptimization(std::int64_t dt_ns = 10000000, double init_lambda = 1e-12);
    // The common data points into this object.
    SplineOptimization(const SplineOptimization&) = delete;
    SplineOptimization& operator=(const SplineOptimization&) = delete;

    // A copy of `calibration` when given; else the cache folder's
    // "calibration.json" (`cache_path` ends in "/"). Errors (calibration tool
    // convention): "--cache_path is required for camera-IMU calibration."
    // without either, "No calibration found. Run camera calibration first."
    // when the file cannot be opened; a file without the expected members
    // fails with the JSON archive's error, one whose camera lists disagree
    // with a message naming the counts.
    void loadCalibration(const Calibration<double>* calibration, const std::string& cache_path);

    // Each appends one record and widens [min_time_ns, max_time_ns]. Corner
    // and id lists of different lengths are refused (calibration tool error
    // convention).
    void addAccelMeasurement(std::int64_t t_ns, const Eigen::Vector3d& meas);
    void addGyroMeasurement(std::int64_t t_ns, const Eigen::Vector3d& meas);
    void addCornerMeasurement(std::int64_t t_ns, int camera_index, const Pixels& corners,
                              const std::vector<int>& corner_ids);
    void addPoseMeasurement(std::int64_t t_ns, const SE3& pose);

    // Knots from the pose measurements over [min_time_ns, max_time_ns] when
    // the spline has none yet (rigcal::initSplineKnots), then the layout and
    // the common data. Errors (calibration tool convention): no calibration,
    // a calibration whose T_imu_cam and camera lists differ in length, an IMU
    // or pose sample the trajectory does not cover.
    void init();

    // One iteration, after init (before it, or without a calibration: an
    // error of the calibration tool convention). True when converged, and
    // when stalled (ten rejected trials in a row; the state is the one
    // before them): `last_status` tells the two apart. A trial is rejected
    // when its step quality is negative or not a number, when its error is
    // not finite or went up, and when its solve failed or its increment is
    // not finite (that increment is never applied); a rejected trial leaves
    // the calibration, the motion-capture record, the spline and g exactly
    // as they were. Corner records that leave or enter the trajectory's
    // range in a trial are left out of that trial's comparison, and a trial
    // that loses any must lower the error of the others: a step cannot
    // lower the error by moving frames out of the range. `error`,
    // `num_points` and `reprojection_error` describe the linearised state,
    // or the accepted trial's.
    bool levenbergMarquardtStep(bool opt_intrinsics, bool use_poses, bool use_corners,
                                bool opt_cam_time_offset, bool opt_imu_scale, bool opt_mocap,
                                double huber_thresh, double stop_thresh, double& error,
                                int& num_points, double& reprojection_error, bool print_info);

    // Applies a step of opt_size values (layout above; `offsets` the
    // intrinsics offsets, their last entry m). A step of another length or
    // with a non-finite entry is an internal consistency failure and changes
    // nothing.
    void applyIncrement(const Eigen::VectorXd& inc, const std::vector<std::uint64_t>& offsets);

    // The linearising pass over the chosen groups of the current state (in
    // the step's order: poses, corners, accelerometer, gyroscope), and the
    // error-only pass. With `record_sums`, one entry per corner record.
    std::unique_ptr<Linearizer> linearize(const SplineStepGroups& groups,
                                          std::vector<CornerRecordSums>* record_sums) const;
    ErrorPass computeError(const SplineStepGroups& groups,
                           std::vector<CornerRecordSums>* record_sums) const;

    double pose_var = 1e-4;
    double pose_var_inv = 1e4;
    std::shared_ptr<Calibration<double>> calib;
    std::shared_ptr<MocapCalibration<double>> mocap_calib;
    double lambda = 1e-12;
    double lambda_min = 1e-18;
    double lambda_max = 100;
    double lambda_growth = 2;
    double prev_mean_reprojection_error = 0;
    std::uint64_t rejection_count = 0;
    std::int64_t min_time_ns;
    std::int64_t max_time_ns;
    std::deque<PoseData> pose_measurements;
    std::deque<GyroData> gyro_measurements;
    std::deque<AccelData> accel_measurements;
    std::deque<FrameCornerData> corner_measurements;
    LinearizeBase<double>::CalibCommonData common_data;
    // First parameter of each camera's block, then the end: C + 1 entries.
    std::vector<std::uint64_t> offset_intrinsics;
    std::vector<std::uint64_t> offset_T_i_c;
    std::uint64_t mocap_block_offset = 0;
    std::uint64_t bias_block_offset = 0;
    std::uint64_t opt_size = 0;
    Se3Spline<N, double> spline;
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    HomogeneousPoints calib_corner_pos_3d;
    std::int64_t dt_ns;
    LmStepStatus last_status = LmStepStatus::kNone;

private:
    void pointCommonData();
    void widenTimeRange(std::int64_t t_ns);
    template <class Pass>
    void accumulateGroups(Pass& pass, const SplineStepGroups& groups) const;
    LmTrial tryIncrement(const Linearizer& linearizer,
                         const std::vector<CornerRecordSums>& linearized_records,
                         const Eigen::VectorXd& diagonal, const SplineStepGroups& groups);
};

extern template class SplineOptimization<5, double>;

}  // namespace rigcal

#endif

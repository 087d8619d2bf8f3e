/*
 * Refines a spline trajectory together with camera poses, intrinsics, IMU biases and time offsets
 * by damped least-squares steps. Measurements and a calibration go in first; init then sets up the
 * knots, the layout of the parameter vector and the noise weights. Each step linearizes once and
 * tries increments on the live state, measuring the error after each and putting the old state
 * back when a trial is refused. The linearization, the error pass and applyIncrement share the
 * stored offsets, so init must come before the first step.
 */
#include "rigcal/optimization/spline_optimize.hpp"

#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <utility>
#include <variant>

#include <cereal/archives/json.hpp>

#include "rigcal/assert.hpp"
#include "rigcal/se3_spline_init.hpp"
#include "util/error.hpp"

namespace rigcal {
namespace {

// A zero block must not move its transform at all: exp(0) and the product's
// renormalisation would still round it.
void applyPoseIncrement(SE3& pose, const Eigen::Ref<const Eigen::Matrix<double, 6, 1>>& delta) {
    if (!delta.isZero(0.0))
        pose.applyIncrement(delta);
}

// The largest double below 2^63: anything smaller converts to int64 safely.
constexpr double kInt64Limit = 9223372036854774784.0;

// Casting a NaN, an infinity or an out-of-range double to an integer is undefined behaviour, so
// every conversion of a time offset is tested with this first.
bool convertibleToNs(double value) {
    return std::isfinite(value) && value < kInt64Limit && value > -kInt64Limit;
}

void printMocapNotice() {
    std::cout << "Mocap residuals are not used. Initialize Mocap first!" << std::endl;
}

}  // namespace

// The sum is formed in double and the cast drops the fraction: 1000 ns plus 1.25e-8 s is 1012.5,
// which becomes 1012.
std::int64_t addSecondsToNs(std::int64_t time_ns, double seconds) {
    const double value = seconds * 1e9 + static_cast<double>(time_ns);
    RIGCAL_ASSERT(convertibleToNs(value));
    return static_cast<std::int64_t>(value);
}

// Takes out of each error the records that only its own state processed, and returns how many the
// trial lost. With linearized errors 10 and 4 and a trial that skips the second record,
// error_before falls from 14 to 10 and the result is 1. A record the trial gained is taken from
// error_after and does not count as lost.
int compareOverCommonRecords(const std::vector<CornerRecordSums>& linearized,
                             const std::vector<CornerRecordSums>& trial, double& error_before,
                             double& error_after) {
    // Records are paired by index, so lists of different length cannot be matched; both errors
    // then stay as they are.
    if (linearized.size() != trial.size())
        return 0;
    int lost = 0;
    for (std::size_t i = 0; i < trial.size(); ++i) {
        if (linearized[i].processed && !trial[i].processed) {
            error_before -= linearized[i].error;
            ++lost;
        } else if (!linearized[i].processed && trial[i].processed) {
            error_after -= trial[i].error;
        }
    }
    return lost;
}

// The time range starts inverted, with the minimum at the largest value and the maximum at the
// smallest, so that the first measurement sets both ends.
template <int N, typename Scalar>
SplineOptimization<N, Scalar>::SplineOptimization(std::int64_t dt_ns, double init_lambda)
    : lambda(init_lambda),
      min_time_ns(std::numeric_limits<std::int64_t>::max()),
      max_time_ns(std::numeric_limits<std::int64_t>::min()),
      spline(dt_ns, 0),
      dt_ns(dt_ns) {
    pose_var_inv = 1.0 / pose_var;
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::loadCalibration(const Calibration<double>* calibration,
                                                    const std::string& cache_path) {
    // A calibration that is passed in wins over the cache. It is copied because the steps change
    // calib in place and the caller's object must not move with it. Its list sizes are not
    // compared here; init checks the models against the camera poses.
    if (calibration) {
        calib = std::make_shared<Calibration<double>>(*calibration);
        return;
    }
    if (cache_path.empty())
        util::throwHostError("--cache_path is required for camera-IMU calibration.");
    // The names are simply joined, so cache_path has to bring its own trailing separator: "run/"
    // gives run/calibration.json, but "run" gives runcalibration.json.
    const std::string name = cache_path + "calibration.json";
    std::ifstream file(name);
    if (!file)
        util::throwHostError("No calibration found. Run camera calibration first.");
    // Read into a new object, so that a parse error or a size mismatch throws while calib still
    // holds its previous value.
    auto fresh = std::make_shared<Calibration<double>>();
    {
        cereal::JSONInputArchive archive(file);
        archive(*fresh);
    }
    // Every camera needs a model, a resolution and a T_i_c: the step indexes
    // all three lists by camera.
    const std::size_t cameras = fresh->intrinsics.size();
    if (fresh->T_imu_cam.size() != cameras || fresh->resolution.size() != cameras)
        util::throwHostError(
            "The calibration %s has %zu camera models, %zu resolutions and %zu camera poses.",
            name.c_str(), cameras, fresh->resolution.size(), fresh->T_imu_cam.size());
    calib = std::move(fresh);
    std::cout << "Loaded calibration from: " << name << std::endl;
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::widenTimeRange(std::int64_t t_ns) {
    // Two separate tests rather than an else-if: the first sample has to move both ends of the
    // inverted range.
    if (t_ns < min_time_ns)
        min_time_ns = t_ns;
    if (t_ns > max_time_ns)
        max_time_ns = t_ns;
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addAccelMeasurement(std::int64_t t_ns,
                                                        const Eigen::Vector3d& meas) {
    accel_measurements.push_back(AccelData{t_ns, meas});
    widenTimeRange(t_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addGyroMeasurement(std::int64_t t_ns,
                                                       const Eigen::Vector3d& meas) {
    gyro_measurements.push_back(GyroData{t_ns, meas});
    widenTimeRange(t_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addCornerMeasurement(std::int64_t t_ns, int camera_index,
                                                         const Pixels& corners,
                                                         const std::vector<int>& corner_ids) {
    // Positions and ids are paired by index when the corners are projected, so unequal lists are
    // refused before anything is stored.
    if (corners.size() != corner_ids.size())
        util::throwHostError("frame %lld camera %d: %zu corner positions but %zu corner ids",
                             static_cast<long long>(t_ns), camera_index, corners.size(),
                             corner_ids.size());
    FrameCornerData record;
    record.frame_time_ns = t_ns;
    record.camera_index = camera_index;
    record.corners = corners;
    record.corner_ids = corner_ids;
    corner_measurements.push_back(std::move(record));
    widenTimeRange(t_ns);
}

template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::addPoseMeasurement(std::int64_t t_ns, const SE3& pose) {
    pose_measurements.push_back(PoseData{t_ns, pose});
    widenTimeRange(t_ns);
}

// Builds what the steps rely on: knots, offsets and weights. Call it again after adding
// measurements that widen the time range or after loading a calibration with other cameras or
// models, because the steps reuse the stored layout without recomputing it.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::init() {
    if (!calib)
        util::throwHostError("The camera-IMU optimisation has no calibration to start from.");
    const std::size_t cameras = calib->intrinsics.size();
    if (calib->T_imu_cam.size() != cameras)
        util::throwHostError("The calibration has %zu camera models but %zu camera poses.", cameras,
                             calib->T_imu_cam.size());
    // Only the progress records start afresh; lambda carries on from its current value.
    prev_mean_reprojection_error = 0;
    rejection_count = 0;
    last_status = LmStepStatus::kNone;
    initSplineKnots<N>(spline, min_time_ns, max_time_ns, pose_measurements);

    // The residual code treats an uncovered sample as a broken invariant;
    // here it is still the caller's data.
    const auto checkCovered = [&](std::int64_t t, const char* kind) {
        if (t < spline.minTimeNs() || t > spline.maxTimeNs())
            util::throwHostError(
                "The %s sample at %lld ns lies outside the trajectory [%lld, %lld].", kind,
                static_cast<long long>(t), static_cast<long long>(spline.minTimeNs()),
                static_cast<long long>(spline.maxTimeNs()));
    };
    // Corner records are left out of this check, since the camera time offset can move a frame
    // across the ends of the range; compareOverCommonRecords allows for that.
    for (const AccelData& sample : accel_measurements)
        checkCovered(sample.timestamp_ns, "accelerometer");
    for (const GyroData& sample : gyro_measurements)
        checkCovered(sample.timestamp_ns, "gyroscope");
    for (const PoseData& sample : pose_measurements)
        checkCovered(sample.timestamp_ns, "pose");

    // Layout of the parameter vector: 6 values per knot, the IMU block, 6 per camera pose, the
    // intrinsics, then the mocap block. With 10 knots and 2 cameras of 8 intrinsics each, the IMU
    // block starts at 60, the camera poses at 60 + kImuBlockSize, the intrinsics 12 further on and
    // the mocap block 16 after that.
    const std::uint64_t knots = spline.numKnots();
    bias_block_offset = 6 * knots;
    offset_T_i_c.clear();
    offset_intrinsics.clear();
    // Both offset lists end with one extra entry, so that block i runs from entry i to entry i +
    // 1. The last entry of one section is the start of the next.
    offset_T_i_c.push_back(bias_block_offset + kImuBlockSize);
    for (std::size_t i = 0; i < cameras; ++i)
        offset_T_i_c.push_back(offset_T_i_c.back() + 6);
    offset_intrinsics.push_back(offset_T_i_c.back());
    for (const CameraModelVariant& camera : calib->intrinsics) {
        const std::uint64_t count = std::visit(
            [](const auto& model) {
                return static_cast<std::uint64_t>(std::decay_t<decltype(model)>::N);
            },
            camera.variant);
        offset_intrinsics.push_back(offset_intrinsics.back() + count);
    }
    mocap_block_offset = offset_intrinsics.back();
    opt_size = mocap_block_offset + kMocapBlockSize;

    pointCommonData();
    common_data.opt_g = true;
    // The noise figures are scaled by the square root of the rate to get a deviation per sample,
    // and the weight is its inverse square. A figure of 0.01 at a rate of 100 gives 0.1 and a
    // weight of 100. Rate and noise must be positive, as a zero would make the weight infinite.
    const double rate = calib->imu_update_rate;
    for (int axis = 0; axis < 3; ++axis) {
        const double gyro_std = calib->gyro_noise_std[axis] * std::sqrt(rate);
        const double accel_std = calib->accel_noise_std[axis] * std::sqrt(rate);
        common_data.gyro_var_inv[axis] = 1.0 / (gyro_std * gyro_std);
        common_data.accel_var_inv[axis] = 1.0 / (accel_std * accel_std);
    }
    common_data.pose_var_inv = pose_var_inv;
    common_data.mocap_var_inv = pose_var_inv;
}

// Hands the passes raw pointers to this object's members and to the current calibration records.
// They dangle once calib or mocap_calib is replaced, so this has to run again before the next
// pass. The mocap pointer is null when there is no such record.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::pointCommonData() {
    common_data.calibration = calib.get();
    common_data.mocap_calibration = mocap_calib.get();
    common_data.calib_corner_pos_3d = &calib_corner_pos_3d;
    common_data.offset_T_i_c = &offset_T_i_c;
    common_data.offset_intrinsics = &offset_intrinsics;
    common_data.mocap_block_offset = mocap_block_offset;
    common_data.bias_block_offset = bias_block_offset;
    // The trajectory comes from the spline's knots here, so there is no table of offsets per
    // frame.
    common_data.offset_poses = nullptr;
    common_data.g = &g;
}

// Shared by linearize and computeError so that both sum the same residual groups in the same
// order. Otherwise the two errors that tryIncrement compares would not measure the same thing, and
// the record sums could not be paired by index. The accelerometer and gyroscope groups are always
// included.
template <int N, typename Scalar>
template <class Pass>
void SplineOptimization<N, Scalar>::accumulateGroups(Pass& pass,
                                                     const SplineStepGroups& groups) const {
    if (groups.use_poses)
        pass.accumulate_poses(pose_measurements);
    if (groups.use_corners) {
        for (const FrameCornerData& record : corner_measurements) {
            const CameraModelVariant& camera =
                calib->intrinsics.at(static_cast<std::size_t>(record.camera_index));
            // The visit resolves the camera model once per record, so that accumulate_frame gets
            // the concrete type.
            std::visit([&](const auto& model) { pass.accumulate_frame(record, model); },
                       camera.variant);
        }
    }
    if (groups.opt_mocap)
        printMocapNotice();
    pass.accumulate_accel(accel_measurements);
    pass.accumulate_gyro(gyro_measurements);
}

// The caller's vector is lent to the pass only while the groups are summed. The pointer is cleared
// before returning, because the linearizer is kept and used through all the trials.
template <int N, typename Scalar>
std::unique_ptr<typename SplineOptimization<N, Scalar>::Linearizer>
SplineOptimization<N, Scalar>::linearize(const SplineStepGroups& groups,
                                         std::vector<CornerRecordSums>* record_sums) const {
    auto pass = std::make_unique<Linearizer>(opt_size, &spline, common_data);
    pass->record_sums = record_sums;
    accumulateGroups(*pass, groups);
    pass->record_sums = nullptr;
    return pass;
}

// Measures the error at whatever state is current, so tryIncrement calls it after applying the
// step.
template <int N, typename Scalar>
typename SplineOptimization<N, Scalar>::ErrorPass SplineOptimization<N, Scalar>::computeError(
    const SplineStepGroups& groups, std::vector<CornerRecordSums>* record_sums) const {
    ErrorPass pass(opt_size, &spline, common_data);
    pass.record_sums = record_sums;
    accumulateGroups(pass, groups);
    pass.record_sums = nullptr;
    return pass;
}

// Moves the whole state by one increment. The assertions at the top cover sizes, finite values and
// both time offsets, and they all come before the first change.
template <int N, typename Scalar>
void SplineOptimization<N, Scalar>::applyIncrement(const Eigen::VectorXd& inc,
                                                   const std::vector<std::uint64_t>& offsets) {
    RIGCAL_ASSERT(calib);
    RIGCAL_ASSERT(inc.size() == static_cast<Eigen::Index>(opt_size));
    RIGCAL_ASSERT(inc.allFinite());
    const std::size_t cameras = calib->intrinsics.size();
    RIGCAL_ASSERT(offsets.size() == cameras + 1);
    // End of the intrinsics and start of the mocap block. That block also carries the camera time
    // offset, so it is present even when mocap_calib is null. Time offsets are in seconds in the
    // increment and in nanoseconds in the state, hence the factor 1e9.
    const Eigen::Index m = static_cast<Eigen::Index>(offsets.back());
    RIGCAL_ASSERT(m + static_cast<Eigen::Index>(kMocapBlockSize) <= inc.size());
    // Checked before anything moves, so that a refused step changes nothing.
    const double cam_offset =
        inc[m + kCamTimeOffsetIndex] * 1e9 + static_cast<double>(calib->cam_time_offset_ns);
    RIGCAL_ASSERT(convertibleToNs(cam_offset));
    if (mocap_calib)
        RIGCAL_ASSERT(convertibleToNs(inc[m + kMocapTimeOffsetIndex] * 1e9 +
                                      static_cast<double>(mocap_calib->mocap_time_offset_ns)));

    const std::size_t knots = spline.numKnots();
    for (std::size_t k = 0; k < knots; ++k) {
        const Eigen::Matrix<double, 6, 1> step = inc.segment<6>(static_cast<Eigen::Index>(6 * k));
        if (!step.isZero(0.0))
            spline.applyInc(k, step);
    }
    // Same position as bias_block_offset in init. The block holds 9 accelerometer values, then 12
    // gyroscope values, then 3 for g; with 10 knots they start at 60, 69 and 81.
    const Eigen::Index b = static_cast<Eigen::Index>(6 * knots);
    calib->calib_accel_bias += inc.segment<9>(b);
    calib->calib_gyro_bias += inc.segment<12>(b + 9);
    g += inc.segment<3>(b + 21);

    for (std::size_t i = 0; i < cameras; ++i)
        applyPoseIncrement(calib->T_imu_cam.at(i),
                           inc.segment<6>(static_cast<Eigen::Index>(offset_T_i_c.at(i))));
    for (std::size_t i = 0; i < cameras; ++i) {
        const Eigen::Index start = static_cast<Eigen::Index>(offsets[i]);
        // The next entry gives the end of the block: offsets of 100 and 108 mean 8 values for this
        // camera.
        const Eigen::Index count = static_cast<Eigen::Index>(offsets[i + 1]) - start;
        calib->intrinsics[i].applyIncrement(inc.segment(start, count));
    }

    if (mocap_calib) {
        applyPoseIncrement(mocap_calib->T_moc_w, inc.segment<6>(m));
        applyPoseIncrement(mocap_calib->T_i_mark, inc.segment<6>(m + 6));
        mocap_calib->mocap_time_offset_ns =
            addSecondsToNs(mocap_calib->mocap_time_offset_ns, inc[m + kMocapTimeOffsetIndex]);
    }
    // The cast truncates, so a step of 0.4 ns leaves an offset of 100 ns where it was.
    calib->cam_time_offset_ns = static_cast<std::int64_t>(cam_offset);
}

// Solves for one damped step, applies it to the live state and measures the result. It does not
// undo a refused step; the caller holds the backup and restores it.
template <int N, typename Scalar>
LmTrial SplineOptimization<N, Scalar>::tryIncrement(
    const Linearizer& linearizer, const std::vector<CornerRecordSums>& linearized_records,
    const Eigen::VectorXd& diagonal, const SplineStepGroups& groups) {
    LmTrial t;
    const Eigen::VectorXd& gradient = linearizer.accum.gradient;
    bool solved = false;
    const Eigen::VectorXd inc =
        lmDampedIncrement(linearizer.accum, diagonal, lambda, lambda_min, solved, t);
    // A degenerate solve gives no step; applying it would stop midway.
    if (!solved || !inc.allFinite())
        return t;
    // applyIncrement asserts the same condition. Testing it here first means that an offset too
    // large for int64 ends this trial instead of breaking an assertion.
    const Eigen::Index m = static_cast<Eigen::Index>(offset_intrinsics.back());
    if (!convertibleToNs(inc[m + kCamTimeOffsetIndex] * 1e9 +
                         static_cast<double>(calib->cam_time_offset_ns)))
        return t;

    applyIncrement(inc, offset_intrinsics);
    std::vector<CornerRecordSums> trial_records;
    const ErrorPass pass = computeError(groups, &trial_records);
    // The trial reports the totals of the full pass; the totals over common records serve only the
    // decision below.
    t.error = pass.error;
    t.num_points = pass.num_points;
    t.reprojection_error = pass.reprojection_error;

    // The time offset moves frames into and out of the trajectory's range.
    // The two errors are compared over the records both states hold, so
    // that pushing a frame out of the range never pays.
    double error_before = linearizer.error;
    double error_after = pass.error;
    const int records_lost =
        compareOverCommonRecords(linearized_records, trial_records, error_before, error_after);
    // Quality is the actual decrease over the predicted one. If the error falls from 100 to 94 and
    // the dot product is 16, the prediction is 8 and the quality 0.75.
    const double predicted = 0.5 * predictedDecreaseDot(inc, lambda, gradient);
    t.step_quality = (error_before - error_after) / predicted;
    // Frames the step took out of the range count as lost measurements.
    t.accepted = lmDecreaseAccepted(error_before, error_after, t.step_quality, records_lost != 0);
    return t;
}

// Linearizes once at the current state, then lets the damping loop try steps against that same
// system. The error, point count and reprojection error are first set from the linearization,
// before any trial.
template <int N, typename Scalar>
bool SplineOptimization<N, Scalar>::levenbergMarquardtStep(
    bool opt_intrinsics, bool use_poses, bool use_corners, bool opt_cam_time_offset,
    bool opt_imu_scale, bool opt_mocap, double huber_thresh, double stop_thresh, double& error,
    int& num_points, double& reprojection_error, bool print_info) {
    if (!calib)
        util::throwHostError("The camera-IMU optimisation has no calibration to start from.");
    // A zero size means that init has not laid out the parameter vector, so there are no offsets
    // to work with.
    if (opt_size == 0)
        util::throwHostError("The camera-IMU optimisation steps before its initialisation.");
    // The state may have replaced the records since init.
    pointCommonData();
    last_status = LmStepStatus::kNone;
    common_data.opt_intrinsics = opt_intrinsics;
    common_data.opt_cam_time_offset = opt_cam_time_offset;
    common_data.opt_imu_scale = opt_imu_scale;
    common_data.huber_thresh = huber_thresh;
    const SplineStepGroups groups{use_poses, use_corners, opt_mocap};

    std::vector<CornerRecordSums> linearized_records;
    const std::unique_ptr<Linearizer> linearizer = linearize(groups, &linearized_records);
    error = linearizer->error;
    num_points = linearizer->num_points;
    reprojection_error = linearizer->reprojection_error;
    if (print_info)
        std::cout << "[LINEARIZE] Error: " << error << " num points " << num_points << std::endl;

    SparseHashAccumulator<double>& accum = linearizer->accum;
    accum.assembleSparseMatrix();
    const Eigen::VectorXd diagonal = accum.hessianDiagonal();

    const LmDampingState damping{
        lambda,          lambda_growth, lambda_min, lambda_max, prev_mean_reprojection_error,
        rejection_count, last_status};
    // A stationary state ends the step here with true, before any backup or trial.
    if (lmStationary(damping, accum.gradient, print_info))
        return true;
    return lmDampedTrials(
        damping, stop_thresh, print_info,
        [&] {
            // Each trial first copies everything applyIncrement can change: calib, mocap_calib,
            // the spline and g. A parameter added there must also be added to this backup and to
            // the restore below, or a refused step would leave it moved.
            const Calibration<double> calib_backup = *calib;
            const std::shared_ptr<const MocapCalibration<double>> mocap_backup =
                mocap_calib ? std::make_shared<const MocapCalibration<double>>(*mocap_calib)
                            : nullptr;
            const Se3Spline<N, double> spline_backup = spline;
            const Eigen::Vector3d g_backup = g;
            const LmTrial t = tryIncrement(*linearizer, linearized_records, diagonal, groups);
            if (!t.accepted) {
                // In place: the common data points at these objects.
                *calib = calib_backup;
                // The backup exists exactly when mocap_calib does, since a trial writes through
                // the pointer and never resets it.
                if (mocap_calib)
                    *mocap_calib = *mocap_backup;
                spline = spline_backup;
                g = g_backup;
            }
            return t;
        },
        error, num_points, reprojection_error);
}

// The member bodies are defined only in this source file, so any other N or Scalar needs its own
// instantiation here to link.
template class SplineOptimization<5, double>;

}  // namespace rigcal

/*
 * Aligns the cameras with the IMU and fits a continuous IMU trajectory, held as a spline, to
 * corners, initial poses, accelerometer and gyroscope samples. The steps share spline_optimizer
 * and its calibration: setupSplineOptimization creates them, initCamImuTransform turns the camera
 * poses into the IMU's axes, and initializeOptimization adds the measurements and starts the
 * spline. That order matters, because the starting IMU poses and the gravity estimate are computed
 * from the camera poses as they stand at that moment. optimizeStep then runs one iteration per
 * call, while computeProjections reads the fitted spline to predict where the target corners fall
 * in each image.
 */
#include "wrappers/calibration/rigcal/src/calibration/cam_imu_calib_state.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "rigcal/calibration.hpp"
#include "rigcal/imu_sample_times.hpp"
#include "rigcal/mocap_calibration.hpp"
#include "rigcal/optimization/poses_optimize.hpp"
#include "rigcal/optimization/spline_optimize.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"

namespace rigcal {
namespace {

// A broken precondition of a step, under the calibration tool's convention.
#define CAM_IMU_REQUIRE(expression)                                                                \
    do {                                                                                           \
        if (!(expression))                                                                         \
            util::throwHostError("assert failed: '%s' at %s:%d", #expression, __FILE__, __LINE__); \
    } while (false)

// C·Cᵀ below this fraction of its scale (cubed mean eigenvalue) in its
// determinant cannot be inverted meaningfully: the camera turned about one
// axis or two only.
constexpr double kSingularDeterminantRatio = 1e-9;

// Least largest gain, and inverse of the largest gain, of the map from
// camera to gyroscope rates.
constexpr double kMinAngularRateGain = 0.25;

Eigen::Vector3d vectorOf(const ImuReading& reading) {
    return Eigen::Vector3d(reading.x, reading.y, reading.z);
}

// Cofactor inverse; the determinant out.
Eigen::Matrix3d cofactorInverse(const Eigen::Matrix3d& a, double& determinant) {
    Eigen::Matrix3d cof;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Taking the next two indices cyclically gives each cofactor its sign without a
            // separate factor. For r = 0, c = 1 the rows are 1, 2 and the columns 2, 0, so the
            // result is a12·a20 − a10·a22, the minor already negated.
            const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            cof(r, c) = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
        }
    // Expansion along the first row reuses the cofactors. A singular matrix is not stopped here:
    // the division then yields non-finite values, so the caller has to test both the determinant
    // and the inverse.
    determinant = a.row(0).dot(cof.row(0));
    return cof.transpose() / determinant;
}

// The quaternion of a (near-)rotation matrix by the trace method, then the
// rotation of its axis and angle.
Eigen::Matrix3d rotationOfLinearMap(const Eigen::Matrix3d& m) {
    double q[3];
    double w;
    const double trace = m(0, 0) + m(1, 1) + m(2, 2);
    if (trace > 0.0) {
        // For a rotation, trace + 1 equals 4w², so s is 2w. A quarter turn about z has trace 1: s
        // = 1.414, w = 0.707 and q[2] = (1 + 1)·0.5/1.414 = 0.707. The positive trace keeps s
        // above 1, so the divisions are well conditioned.
        const double s = std::sqrt(trace + 1.0);
        w = 0.5 * s;
        q[0] = (m(2, 1) - m(1, 2)) * 0.5 / s;
        q[1] = (m(0, 2) - m(2, 0)) * 0.5 / s;
        q[2] = (m(1, 0) - m(0, 1)) * 0.5 / s;
    } else {
        // A trace of zero or less means a turn of 120° or more, where w may be close to zero and
        // must not be the divisor. The largest diagonal element picks the largest vector component
        // instead. A half turn about x, diag(1, −1, −1), gives i = 0, s = 2, q[0] = 1 and w = 0.
        int i = m(1, 1) > m(0, 0) ? 1 : 0;
        if (m(2, 2) > m(i, i))
            i = 2;
        const int j = (i + 1) % 3, k = (j + 1) % 3;
        const double s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
        q[i] = 0.5 * s;
        w = (m(k, j) - m(j, k)) * 0.5 / s;
        q[j] = (m(j, i) + m(i, j)) * 0.5 / s;
        q[k] = (m(k, i) + m(i, k)) * 0.5 / s;
    }
    const Eigen::Vector3d v(q[0], q[1], q[2]);
    const double norm = v.norm();
    if (!std::isfinite(norm) || !std::isfinite(w))
        util::throwHostError(
            "The camera-IMU rotation guess is not finite: the angular velocities do not fit a "
            "rotation.");
    // No vector part means no turn; going on would divide by zero when forming the axis.
    if (norm == 0.0)
        return Eigen::Matrix3d::Identity();
    // q and −q are the same rotation, so flipping the axis for negative w keeps the angle between
    // 0 and π. Only the ratio of norm to w enters the angle, so the quaternion need not have unit
    // length, and the matrix built from axis and angle is orthonormal even when m was not quite.
    const Eigen::Vector3d axis = (w < 0.0 ? -v : v) / norm;
    const double angle = 2.0 * std::atan2(norm, std::abs(w));
    return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

}  // namespace

// Solves M·camera ≈ imu for a 3×3 matrix M in the least-squares sense, then reduces M to a
// rotation. Column i of both inputs must describe the same moment, in rad/s. The result takes a
// rate in the camera-side axes to the gyroscope's axes. Input that cannot determine a rotation
// throws.
Eigen::Matrix3d rotationFromAngularVelocities(const Eigen::Matrix3Xd& camera,
                                              const Eigen::Matrix3Xd& imu) {
    if (camera.cols() == 0 || camera.cols() != imu.cols())
        util::throwHostError(
            "Cannot guess the camera-IMU rotation: no pair of consecutive frames with initial "
            "poses of camera 0.");
    if (!camera.allFinite() || !imu.allFinite())
        util::throwHostError(
            "Cannot guess the camera-IMU rotation: the angular velocities are not finite.");
    // The sum of the outer products of the rates: 3×3 for any number of pairs, and of full rank
    // only when the rates span three directions.
    const Eigen::Matrix3d cct = camera * camera.transpose();
    // The mean eigenvalue. Its cube grows like the determinant, which makes the test below
    // independent of speed: doubling every rate multiplies both by 64.
    const double scale = cct.trace() / 3.0;
    double determinant = 0.0;
    const Eigen::Matrix3d inverse = cofactorInverse(cct, determinant);
    // The comparisons are written negated so that a NaN, for which every comparison is false, is
    // rejected as well. Eigenvalues 3, 3, 0 (turning about two axes) give determinant 0 against a
    // threshold of 8e-9 and throw.
    if (!(scale > 0.0) || !std::isfinite(determinant) ||
        !(std::abs(determinant) > kSingularDeterminantRatio * scale * scale * scale) ||
        !inverse.allFinite())
        util::throwHostError(
            "Cannot guess the camera-IMU rotation: the camera did not turn about three "
            "independent axes (%lld frame pairs); record a sequence that rotates about every "
            "axis.",
            static_cast<long long>(camera.cols()));
    // The normal-equation solution M = G·Cᵀ·(C·Cᵀ)⁻¹, with the rates as columns of C and G.
    const Eigen::Matrix3d m = (imu * camera.transpose()) * inverse;
    if (!m.allFinite())
        util::throwHostError(
            "Cannot guess the camera-IMU rotation: the angular velocities do not fit a rotation.");
    // A rigid pair of sensors makes M a rotation up to the gyroscope's scale
    // errors, shrunk about axes where the camera rates are noisy (the initial
    // poses are unrefined). No gain at all, a reflection or a gain far above
    // one (a resting IMU under a moving camera, another device's data) leave
    // nothing to take a rotation from.
    const Eigen::Vector3d singular = Eigen::JacobiSVD<Eigen::Matrix3d>(m).singularValues();
    // The largest gain must lie between 0.25 and 4; the other two are not bounded, since noise may
    // shrink them. Gains 0.9, 0.6, 0.1 with a positive determinant pass, while a gyroscope at rest
    // has gains near 0 and fails.
    const double mapDeterminant = m.determinant();
    if (!(mapDeterminant > 0.0) || !(singular.maxCoeff() > kMinAngularRateGain) ||
        !(singular.maxCoeff() < 1.0 / kMinAngularRateGain))
        util::throwHostError(
            "Cannot guess the camera-IMU rotation: the gyroscope rates do not follow the "
            "camera's (gains %.3g, %.3g, %.3g, determinant %.3g); are camera and IMU one rigid "
            "device, recorded at the same time?",
            singular[0], singular[1], singular[2], mapDeterminant);
    return rotationOfLinearMap(m);
}

// The order of imu_noise is fixed: accelerometer noise, gyroscope noise, accelerometer bias,
// gyroscope bias. setupSplineOptimization reads the entries back by index, so both places must
// change together.
CamImuCalibState::CamImuCalibState(const tavirel::calibration::Args& args)
    : CamCalibState(args),
      imu_min_corners(args.imu_min_corners),
      imu_noise{args.accel_noise_std, args.gyro_noise_std, args.accel_bias_std,
                args.gyro_bias_std} {}

// Replaces the spline optimiser with a new one, so measurements added to an earlier one are gone
// and the later steps have to run again.
void CamImuCalibState::setupSplineOptimization(const Calibration<double>* calibration) {
    spline_optimizer =
        std::make_shared<SplineOptimization<5, double>>(kCamImuKnotSpacingNs, kCamImuInitialLambda);
    spline_optimizer->loadCalibration(calibration, cache_path);
    CAM_IMU_REQUIRE(spline_optimizer->calib);
    Calibration<double>& calib = *spline_optimizer->calib;
    // Set after loading, so the noise levels from the arguments win over those of the loaded
    // calibration. One value serves all axes of a sensor.
    calib.accel_noise_std.setConstant(imu_noise.at(0));
    calib.gyro_noise_std.setConstant(imu_noise.at(1));
    calib.accel_bias_std.setConstant(imu_noise.at(2));
    calib.gyro_bias_std.setConstant(imu_noise.at(3));
    // The verbose report in optimizeStep dereferences this object, so it has to exist even when no
    // motion-capture data is used.
    spline_optimizer->mocap_calib = std::make_shared<MocapCalibration<double>>();
}

// Changes only T_imu_cam. Without a base calibration it estimates a rotation from matching camera
// and gyroscope rates; the offset between IMU and cameras is not estimated here.
void CamImuCalibState::initCamImuTransform(bool print_info) {
    CAM_IMU_REQUIRE(spline_optimizer);
    CAM_IMU_REQUIRE(spline_optimizer->calib);
    CAM_IMU_REQUIRE(dataset);
    Calibration<double>& calib = *spline_optimizer->calib;
    const std::uint64_t cameras = dataset->cameraCount();
    // Known extrinsics are taken as they are, with no need for gyroscope data or initial poses.
    if (const Calibration<double>* base = dataset->baseCalibration()) {
        for (std::uint64_t i = 0; i < cameras; ++i)
            calib.T_imu_cam.at(i) = base->T_imu_cam.at(i);
        if (print_info)
            std::cout << "Initialized IMU-to-cam extrinsics from base calibration." << std::endl;
        return;
    }
    if (calib.T_imu_cam.size() < cameras)
        util::throwHostError("The calibration has %zu camera poses for %llu cameras.",
                             calib.T_imu_cam.size(), static_cast<unsigned long long>(cameras));
    const std::vector<ImuReading>& gyro = dataset->gyroData();
    if (gyro.size() < 2)
        util::throwHostError(
            "Cannot guess the camera-IMU rotation: the dataset has %zu gyroscope samples.",
            gyro.size());

    // Camera rates are turned by camera 0's present rotation before the comparison, so the solved
    // rotation starts from the frame T_imu_cam currently refers to and can be applied to every
    // camera from the left.
    const SO3 R0 = calib.T_imu_cam[0].so3();
    const std::vector<std::int64_t>& ts = dataset->imageTimestamps();
    // Camera 0's orientation at a frame: refined by the visual optimiser when
    // the state still shares it, else the frame's initial pose. The initial
    // poses come from minimal RANSAC samples; differenced over one frame
    // their errors of a degree or so swamp rates near 1 rad/s.
    const FramePoses* refined = optimizer && optimizer->calibration &&
                                        !optimizer->calibration->T_imu_cam.empty() &&
                                        !optimizer->frame_poses.empty()
                                    ? &optimizer->frame_poses
                                    : nullptr;
    // Gives camera-to-target orientation from either source. Once refined poses are in use, a
    // frame missing from them yields nothing; there is no fallback to its initial pose, so the two
    // sources never mix.
    const auto cameraOrientation = [&](std::int64_t t) -> std::optional<SO3> {
        if (refined) {
            const auto pose = refined->find(t);
            if (pose == refined->end())
                return std::nullopt;
            // IMU-to-target times camera-to-IMU is camera-to-target, the same quantity as T_w_c
            // below.
            return (pose->second * optimizer->calibration->T_imu_cam[0]).so3();
        }
        const auto pose = initial_poses.find({t, 0});
        if (pose == initial_poses.end())
            return std::nullopt;
        return pose->second.T_w_c.so3();
    };
    std::vector<Eigen::Vector3d> cam, imu;
    for (std::size_t k = 1; k < ts.size(); ++k) {
        const std::optional<SO3> prev = cameraOrientation(ts[k - 1]);
        const std::optional<SO3> next = cameraOrientation(ts[k]);
        // A frame without a pose drops both pairs it belongs to; the gap is not bridged. Skipping
        // before either list grows keeps cam and imu matched by index.
        if (!prev || !next)
            continue;
        const double dt = static_cast<double>(ts[k] - ts[k - 1]) * 1e-9;
        // The logarithm of the relative rotation is axis times angle in camera axes; over dt it is
        // the mean rate. A turn of 3° in 50 ms is 0.0524/0.05, about 1.05 rad/s. Equal timestamps
        // give a non-finite rate, which rotationFromAngularVelocities rejects.
        cam.push_back(R0 * ((prev->inverse() * *next).log() / dt));
        // The difference gives the mean rate over the pair: the gyroscope is
        // read at its middle, not at its start, half a frame before.
        const std::int64_t middle = ts[k - 1] + (ts[k] - ts[k - 1]) / 2;
        imu.push_back(vectorOf(gyro[*nearestGyroSample(gyro, middle)]));
    }
    Eigen::Matrix3Xd C(3, cam.size()), G(3, imu.size());
    for (std::size_t i = 0; i < cam.size(); ++i) {
        C.col(i) = cam[i];
        G.col(i) = imu[i];
    }
    const Eigen::Matrix3d R = rotationFromAngularVelocities(C, G);
    // Zero translation: angular rates say nothing about the lever arm between the sensors.
    const SE3 T_i_c0(SO3::fromMatrix(R), Eigen::Vector3d::Zero());
    if (print_info)
        std::cout << "T_i_c0\n" << T_i_c0.matrix() << std::endl;
    // The same left factor for every camera leaves the camera-to-camera transforms
    // T_imu_cam[0]⁻¹·T_imu_cam[j] unchanged.
    for (std::uint64_t j = 0; j < cameras; ++j)
        calib.T_imu_cam[j] = T_i_c0 * calib.T_imu_cam[j];
    if (print_info) {
        std::cout << "Done Camera-IMU extrinsics initialization:" << std::endl;
        for (std::uint64_t j = 0; j < cameras; ++j)
            std::cout << "T_i_c" << j << ":\n" << calib.T_imu_cam[j].matrix() << std::endl;
    }
}

// Fills the spline optimiser from the images between two frame indices, both included, and starts
// it. Needs detected_corners, initial_poses and camera poses already turned into the IMU's axes.
void CamImuCalibState::initializeOptimization(std::int32_t first_frame, std::int32_t last_frame) {
    CAM_IMU_REQUIRE(spline_optimizer);
    CAM_IMU_REQUIRE(spline_optimizer->calib);
    CAM_IMU_REQUIRE(dataset);
    SplineOptimization<5, double>& opt = *spline_optimizer;
    const Calibration<double>& calib = *opt.calib;
    const std::vector<std::int64_t>& ts = dataset->imageTimestamps();
    if (first_frame < 0 || last_frame < first_frame ||
        static_cast<std::size_t>(last_frame) >= ts.size())
        util::throwHostError("The frame range %d..%d does not lie within the %zu frames.",
                             first_frame, last_frame, ts.size());
    // Measured before anything is added: a failure leaves the optimiser as it was.
    const double rate = imuRateFromGaps(dataset->gyroData());
    const std::int64_t t_first = ts[first_frame];
    const std::int64_t t_last = ts[last_frame];

    // The images that qualify, found before any is added.
    std::vector<const std::pair<const FrameCameraKey, CornerObservations>*> qualifying;
    // Empty-range start values, so the first qualifying image sets both. The corner map is
    // unordered, hence a running minimum and maximum. The span may be narrower than the requested
    // frames, and it alone limits the poses and IMU samples added below.
    std::int64_t t_min = std::numeric_limits<std::int64_t>::max();
    std::int64_t t_max = std::numeric_limits<std::int64_t>::min();
    for (const auto& entry : detected_corners) {
        const std::int64_t t = entry.first.frame_time;
        if (static_cast<std::int64_t>(entry.second.corner_ids.size()) < imu_min_corners ||
            t < t_first || t > t_last)
            continue;
        // Points into detected_corners, which must not change until the corners are added.
        qualifying.push_back(&entry);
        t_min = std::min(t_min, t);
        t_max = std::max(t_max, t);
    }
    if (qualifying.empty())
        util::throwHostError(
            "No image between frames %d and %d has at least %d corners: nothing to calibrate "
            "the IMU against.",
            first_frame, last_frame, imu_min_corners);

    opt.calib_corner_pos_3d = pattern->corner_positions;
    for (const auto* entry : qualifying)
        opt.addCornerMeasurement(entry->first.frame_time,
                                 static_cast<int>(entry->first.camera_index), entry->second.corners,
                                 entry->second.corner_ids);

    const std::vector<ImuReading>& accel = dataset->accelData();
    std::optional<Eigen::Vector3d> g;
    std::size_t poses = 0;
    for (const std::int64_t t : ts) {
        if (t < t_min)
            continue;
        if (t > t_max)
            break;
        // One pose per frame: the lowest-numbered camera that has one supplies it, and the break
        // at the end of the body skips the others.
        for (std::size_t c = 0; c < calib.T_imu_cam.size(); ++c) {
            const auto pose = initial_poses.find({t, c});
            if (pose == initial_poses.end())
                continue;
            // Camera-to-target times IMU-to-camera gives IMU-to-target.
            const SE3 T_w_i = pose->second.T_w_c * calib.T_imu_cam[c].inverse();
            opt.addPoseMeasurement(t, T_w_i);
            ++poses;
            // The first posed frame that lies between two accelerometer samples sets the gravity
            // start: its later neighbour, rotated into target axes. For t = 12 ms and samples at
            // 10 and 15 ms, the one at 15 ms is used. Any acceleration of the device is included,
            // so this is only a starting value.
            if (!g) {
                for (std::size_t j = 1; j < accel.size(); ++j) {
                    if (accel[j - 1].timestamp_ns <= t && t < accel[j].timestamp_ns) {
                        g = T_w_i.so3() * vectorOf(accel[j]);
                        break;
                    }
                }
            }
            break;
        }
    }
    for (const ImuReading& a : accel)
        if (a.timestamp_ns >= t_min && a.timestamp_ns <= t_max)
            opt.addAccelMeasurement(a.timestamp_ns, vectorOf(a));
    for (const ImuReading& w : dataset->gyroData())
        if (w.timestamp_ns >= t_min && w.timestamp_ns <= t_max)
            opt.addGyroMeasurement(w.timestamp_ns, vectorOf(w));

    // Pose measurements from an earlier call also count as a start; likewise a gravity vector
    // already set, in the next check.
    if (poses == 0 && opt.pose_measurements.empty())
        util::throwHostError(
            "No frame between %.3f s and %.3f s has an initial pose: the IMU trajectory has "
            "nothing to start from.",
            static_cast<double>(t_min) * 1e-9, static_cast<double>(t_max) * 1e-9);
    if (!g && opt.g.isZero())
        util::throwHostError(
            "No frame with an initial pose lies between two accelerometer samples: there is no "
            "gravity estimate to start from.");
    opt.calib->imu_update_rate = rate;
    if (g)
        opt.g = *g;
    // Comes after the measurements, the rate and gravity are in place; the projections follow
    // because they read the spline and its time range.
    opt.init();
    computeProjections();
    std::printf("Initialized optimization. IMU freq: %.0fHz\n", rate);
    std::fflush(stdout);
}

// Rebuilds projected_corners from the spline. A frame outside the spline's time range gets no
// entry at all, so readers must look a key up rather than expect it.
void CamImuCalibState::computeProjections() {
    projected_corners.clear();
    if (!spline_optimizer || !spline_optimizer->calib || !dataset)
        return;
    const SplineOptimization<5, double>& opt = *spline_optimizer;
    const Calibration<double>& calib = *opt.calib;
    const std::size_t cameras = std::min(calib.intrinsics.size(), calib.T_imu_cam.size());
    for (const std::int64_t t : dataset->imageTimestamps()) {
        // Moves the image time onto the spline's clock: with an offset of 5 ms, an image stamped
        // 1.000 s is evaluated at 1.005 s. The key stays the unshifted timestamp, so it matches
        // detected_corners.
        const std::int64_t shifted = t + calib.cam_time_offset_ns;
        if (shifted < opt.min_time_ns || shifted > opt.max_time_ns)
            continue;
        const SE3 T_w_i = opt.spline.pose(shifted);
        for (std::size_t j = 0; j < cameras; ++j) {
            const Eigen::Matrix4d T_c_w = (T_w_i * calib.T_imu_cam[j]).inverse().matrix();
            CornerProjections& entry = projected_corners[{t, j}];
            calib.intrinsics[j].projectPoints(pattern->corner_positions, T_c_w, entry.points,
                                              entry.valid);
        }
    }
}

// Without an optimiser it returns true, which ends a caller's loop instead of spinning.
bool CamImuCalibState::optimizeStep(const CamImuStepOptions& options, bool verboseReport,
                                    const std::string& label,
                                    std::map<std::string, double>* statistics) {
    if (!spline_optimizer)
        return true;
    SplineOptimization<5, double>& opt = *spline_optimizer;
    const auto start = std::chrono::steady_clock::now();
    double error = 0.0, reprojection = 0.0;
    int points = 0;
    const bool finished = opt.levenbergMarquardtStep(
        options.opt_intrinsics, options.use_poses, options.use_corners, options.opt_cam_time_offset,
        options.opt_imu_scale, options.opt_mocap, options.huber_thresh, options.stop_thresh, error,
        points, reprojection, verboseReport);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const long long milliseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
    const double n = static_cast<double>(points);
    // Filled before the report branches, so callers get the same values in quiet and verbose mode.
    reportStepStatistics(statistics, error, points, reprojection);
    const bool stalled = opt.last_status == LmStepStatus::kStalled;
    if (!verboseReport) {
        // Pushes out text held by std::cout before printf writes to the same terminal. The line
        // starts with a carriage return and has no newline, so each iteration overwrites the last
        // and needs the explicit flush.
        std::cout << std::flush;
        std::printf("\r%sMean reprojection error: %.8f", label.c_str(), reprojection / n);
        // A stall ends the iterations as convergence does; the user must not
        // take the one for the other.
        if (stalled)
            std::printf(
                "\nOptimization stalled: the last %d trials did not lower the error; the "
                "result is the state before them.",
                kMaxDampingTrials);
        std::fflush(stdout);
        return finished;
    }
    const Calibration<double>& calib = *opt.calib;
    const MocapCalibration<double>& mocap = *opt.mocap_calib;
    std::cout << "==================================" << std::endl;
    for (std::uint64_t i = 0; i < dataset->cameraCount(); ++i) {
        std::cout << "intrinsics " << i << ": "
                  << calib.intrinsics.at(i).intrinsicsVector().transpose() << std::endl;
        std::cout << "T_i_c" << i << ":\n" << calib.T_imu_cam.at(i).matrix() << std::endl;
    }
    std::cout << "T_w_moc:\n" << mocap.T_moc_w.inverse().matrix() << std::endl;
    std::cout << "T_mark_i:\n" << mocap.T_i_mark.inverse().matrix() << std::endl;
    std::cout << "cam_time_offset_ns: " << calib.cam_time_offset_ns << std::endl;
    std::cout << "mocap_time_offset_ns: " << mocap.mocap_time_offset_ns << std::endl;
    const auto& a = calib.calib_accel_bias;
    // Three biases come first, then six values filling the lower triangle column by column:
    // a[3..5], a[6..7], a[8].
    Eigen::Matrix3d accel_scale = Eigen::Matrix3d::Zero();
    accel_scale.col(0) << a[3], a[4], a[5];
    accel_scale.col(1) << 0.0, a[6], a[7];
    accel_scale.col(2) << 0.0, 0.0, a[8];
    std::cout << "accel_bias: " << a.head<3>().transpose() << "\naccel_scale:\n"
              << accel_scale << std::endl;
    const auto& w = calib.calib_gyro_bias;
    // Unlike the accelerometer's, this matrix is full: nine values after the three biases, column
    // by column.
    Eigen::Matrix3d gyro_scale;
    gyro_scale.col(0) << w[3], w[4], w[5];
    gyro_scale.col(1) << w[6], w[7], w[8];
    gyro_scale.col(2) << w[9], w[10], w[11];
    std::cout << "gyro_bias: " << w.head<3>().transpose() << "\ngyro_scale:\n"
              << gyro_scale << std::endl;
    std::cout << " g " << opt.g.transpose() << " norm: " << opt.g.norm()
              << " g_mocap: " << (mocap.T_moc_w.so3() * opt.g).transpose() << std::endl;
    std::cout << "Current error: " << error << " num_points " << points << " mean_error "
              << error / n << " reprojection_error " << reprojection << " mean reprojection "
              << reprojection / n << " opt_time " << milliseconds << "ms." << std::endl;
    if (opt.last_status == LmStepStatus::kConverged)
        std::cout << "Optimization Converged !!" << std::endl;
    else if (stalled)
        std::cout << "Optimization stalled: the last " << kMaxDampingTrials
                  << " trials did not lower the error; the result is the state before them."
                  << std::endl;
    std::cout << "==================================" << std::endl;
    return finished;
}

}  // namespace rigcal

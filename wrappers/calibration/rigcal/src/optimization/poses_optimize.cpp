#include "rigcal/optimization/poses_optimize.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <variant>

#include "rigcal/assert.hpp"
#include "util/error.hpp"

namespace rigcal {
namespace {

// An exactly zero step would still round a rotation through exp(0) and the
// renormalisation of the product; a block that the solve left at zero (camera
// 0's extrinsics, anything not optimised) must not move at all.
void applyPoseIncrement(SE3& pose, const Eigen::Ref<const Eigen::Matrix<double, 6, 1>>& delta) {
    if (!delta.isZero(0.0))
        pose.applyIncrement(delta);
}

}  // namespace

void PosesOptimization::resetCalib(std::uint64_t num_cams,
                                   const std::vector<std::string>& cam_types) {
    if (!(cam_types.size() == num_cams))
        reportAssertionFailure("cam_types.size() == num_cams", __PRETTY_FUNCTION__, __FILE__,
                               __LINE__);
    auto fresh = std::make_shared<Calibration<double>>();
    for (const std::string& name : cam_types)
        fresh->intrinsics.push_back(CameraModelVariant::fromName(name));
    fresh->T_imu_cam.assign(num_cams, SE3());
    calibration = std::move(fresh);
}

void PosesOptimization::addFrameCorners(std::int64_t frame_time_ns, int camera_index,
                                        const Pixels& corners, const std::vector<int>& corner_ids) {
    if (corners.size() != corner_ids.size())
        util::throwHostError("frame %lld camera %d: %zu corner positions but %zu corner ids",
                             static_cast<long long>(frame_time_ns), camera_index, corners.size(),
                             corner_ids.size());
    FrameCornerData record;
    record.frame_time_ns = frame_time_ns;
    record.camera_index = camera_index;
    record.corners = corners;
    record.corner_ids = corner_ids;
    frame_corners.push_back(std::move(record));
}

void PosesOptimization::computeOffsets() {
    RIGCAL_ASSERT(calibration);
    most_points = 0;
    RIGCAL_ASSERT(calibration->T_imu_cam.size() == calibration->intrinsics.size());
    offset_poses.clear();
    offset_T_i_c.clear();
    offset_intrinsics.clear();
    std::uint64_t offset = 0;
    for (const auto& entry : frame_poses) {
        offset_poses[entry.first] = offset;
        offset += 6;
    }
    offset_T_i_c.push_back(offset);
    for (std::size_t i = 0; i < calibration->T_imu_cam.size(); ++i)
        offset_T_i_c.push_back(offset_T_i_c.back() + 6);
    offset_intrinsics.push_back(offset_T_i_c.back());
    for (const CameraModelVariant& camera : calibration->intrinsics) {
        const std::uint64_t count = std::visit(
            [](const auto& model) {
                return static_cast<std::uint64_t>(std::decay_t<decltype(model)>::N);
            },
            camera.variant);
        offset_intrinsics.push_back(offset_intrinsics.back() + count);
    }
    opt_size = offset_intrinsics.back();
    pointCommonData();
}

void PosesOptimization::pointCommonData() {
    common_data.calibration = calibration.get();
    common_data.calib_corner_pos_3d = &corner_pos_3d;
    common_data.offset_T_i_c = &offset_T_i_c;
    common_data.offset_intrinsics = &offset_intrinsics;
    common_data.offset_poses = &offset_poses;
}

std::unique_ptr<PosesLinearizer> PosesOptimization::linearize() const {
    auto linearizer = std::make_unique<PosesLinearizer>(opt_size, &frame_poses, common_data);
    for (const FrameCornerData& record : frame_corners) {
        const CameraModelVariant& camera =
            calibration->intrinsics.at(static_cast<std::size_t>(record.camera_index));
        std::visit([&](const auto& model) { linearizer->accumulate_frame(record, model); },
                   camera.variant);
    }
    return linearizer;
}

PosesErrorEvaluator PosesOptimization::evaluate(const std::vector<double>& reference) const {
    PosesErrorEvaluator evaluator(opt_size, &frame_poses, common_data);
    evaluator.reference_energy = &reference;
    for (const FrameCornerData& record : frame_corners)
        evaluator.accumulate_frame(
            record, calibration->intrinsics.at(static_cast<std::size_t>(record.camera_index)));
    return evaluator;
}

bool PosesOptimization::applyIncrement(const Eigen::VectorXd& inc) {
    // A degenerate solve gives no step; the rigid-transform layer would
    // refuse it midway, leaving the state half changed.
    if (!inc.allFinite())
        return false;
    for (auto& [time, pose] : frame_poses)
        applyPoseIncrement(pose, inc.segment<6>(static_cast<Eigen::Index>(offset_poses.at(time))));
    for (std::size_t i = 0; i < calibration->T_imu_cam.size(); ++i)
        applyPoseIncrement(calibration->T_imu_cam[i],
                           inc.segment<6>(static_cast<Eigen::Index>(offset_T_i_c.at(i))));
    for (std::size_t i = 0; i < calibration->intrinsics.size(); ++i) {
        const Eigen::Index start = static_cast<Eigen::Index>(offset_intrinsics.at(i));
        const Eigen::Index count = static_cast<Eigen::Index>(offset_intrinsics.at(i + 1)) - start;
        calibration->intrinsics[i].applyIncrement(inc.segment(start, count));
    }
    return true;
}

LmTrial PosesOptimization::tryIncrement(const PosesLinearizer& linearizer,
                                        const Eigen::VectorXd& diagonal, double error_old) {
    LmTrial t;
    const Eigen::VectorXd& gradient = linearizer.accum.gradient;
    bool solved = false;
    const Eigen::VectorXd inc =
        lmDampedIncrement(linearizer.accum, diagonal, lambda, lambda_min, solved, t);

    double lost_energy = 0.0;
    int points_lost = 0;
    const bool applied = solved && applyIncrement(inc);
    if (applied) {
        const PosesErrorEvaluator evaluator = evaluate(linearizer.corner_energy);
        t.error = evaluator.error;
        t.num_points = evaluator.num_points;
        t.reprojection_error = evaluator.reprojection_error;
        lost_energy = evaluator.lost_energy;
        points_lost = evaluator.lost_points;
    }
    // A corner that stopped projecting keeps the energy it had, so that
    // leaving the sum never pays within the trial; a trial that lost corners
    // must lower the error of the others. From the next linearisation on a
    // lost corner is out of the sum for good, so beyond that a trial may not
    // leave fewer than all but a five-hundredth of the most corners any
    // linearisation has seen: a step that moves the lens's valid field (the
    // radial limit of the higher-order distortion) inside most of them would
    // otherwise look like a decrease to every later trial. More damping gives
    // a shorter step that keeps them.
    const double error_trial = t.error + lost_energy;
    const bool kept_enough = points_lost == 0 || (static_cast<std::int64_t>(t.num_points) * 500 >=
                                                  static_cast<std::int64_t>(most_points) * 499);
    const double predicted = 0.5 * predictedDecreaseDot(inc, lambda, gradient);
    t.step_quality = (error_old - error_trial) / predicted;
    t.accepted = applied && kept_enough &&
                 lmDecreaseAccepted(error_old, error_trial, t.step_quality, points_lost != 0);
    return t;
}

bool PosesOptimization::levenbergMarquardtStep(bool opt_intrinsics, bool opt_extrinsics_translation,
                                               double huber_thresh, double stop_thresh,
                                               double& error, int& num_points,
                                               double& reprojection_error, bool verbose) {
    // The pointers are renewed on every step: the state may have replaced
    // the calibration since the layout was computed.
    RIGCAL_ASSERT(calibration);
    pointCommonData();
    last_status = LmStepStatus::kNone;
    common_data.opt_intrinsics = opt_intrinsics;
    common_data.opt_extrinsics_translation = opt_extrinsics_translation;
    common_data.huber_thresh = huber_thresh;

    std::unique_ptr<PosesLinearizer> linearizer = linearize();
    error = linearizer->error;
    num_points = linearizer->num_points;
    most_points = std::max(most_points, num_points);
    reprojection_error = linearizer->reprojection_error;
    const double error_old = error;
    if (verbose)
        std::cout << "[LINEARIZE] Error: " << error << " num points " << num_points << std::endl;

    SparseHashAccumulator<double>& accum = linearizer->accum;
    accum.assembleSparseMatrix();
    const Eigen::VectorXd diagonal = accum.hessianDiagonal();
    const Eigen::VectorXd& gradient = accum.gradient;

    const LmDampingState damping{
        lambda,          lambda_growth, lambda_min, lambda_max, prev_mean_reprojection_error,
        rejection_count, last_status};
    if (lmStationary(damping, gradient, verbose))
        return true;
    return lmDampedTrials(
        damping, stop_thresh, verbose,
        [&] {
            const FramePoses poses_backup = frame_poses;
            const Calibration<double> calibration_backup = *calibration;
            const LmTrial t = tryIncrement(*linearizer, diagonal, error_old);
            if (!t.accepted) {
                // In place: the common data keeps pointing at these objects.
                for (auto& [time, pose] : frame_poses)
                    pose = poses_backup.at(time);
                *calibration = calibration_backup;
            }
            return t;
        },
        error, num_points, reprojection_error);
}

}  // namespace rigcal

#ifndef TAVIREL_RIGCAL_OPTIMIZATION_POSES_OPTIMIZE_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_POSES_OPTIMIZE_HPP

// The visual calibration's optimiser: one target pose per frame, every
// camera's pose relative to the IMU (camera 0 held fixed) and every camera's
// intrinsics, refined together by Levenberg–Marquardt on the Huber-weighted
// reprojection error of all detected corners.
//
// The visual calibration state fills it: resetCalib (or a copy of a base
// calibration into `calibration`), entries of `frame_poses`, addFrameCorners
// for every usable image, computeOffsets; then one levenbergMarquardtStep per
// iteration. Each step linearises the whole problem once, assembles one
// sparse system and tries up to ten damping values until one lowers the
// error.
//
// Parameter vector: a block of 6 per frame pose (in `frame_poses`' iteration
// order, recorded in `offset_poses`), a block of 6 per camera's extrinsics,
// then each camera's intrinsics in its model's parameter order. A 6-block
// (v, ω) changes a transform T to T·Δ, Δ having rotation exp(ω) and
// translation v.
//
// Owned by the visual calibration state (shared with the camera–IMU state
// until the run releases it); one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rigcal/calibration.hpp"
#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/optimization/linearize.hpp"
#include "rigcal/optimization/lm_damping.hpp"
#include "rigcal/optimization/poses_linearizer.hpp"

namespace rigcal {

class PosesOptimization {
public:
    PosesOptimization() = default;
    // The common data points into this object.
    PosesOptimization(const PosesOptimization&) = delete;
    PosesOptimization& operator=(const PosesOptimization&) = delete;

    // A new default calibration with `num_cams` cameras of the named types
    // and identity extrinsics. A name count other than `num_cams` is an
    // internal consistency failure (rigcal::reportAssertionFailure); an
    // unknown name fails as CameraModelVariant::fromName does.
    void resetCalib(std::uint64_t num_cams, const std::vector<std::string>& cam_types);

    // One image's measurements, copied. Corner and id lists of different
    // lengths are refused (calibration tool error convention).
    void addFrameCorners(std::int64_t frame_time_ns, int camera_index, const Pixels& corners,
                         const std::vector<int>& corner_ids);

    // The parameter layout of the current poses and cameras. A camera record
    // without a model throws std::bad_variant_access.
    void computeOffsets();

    // One iteration. `error`, `num_points` and `reprojection_error` describe
    // the state the step leaves (the new one when a trial was accepted).
    // True when converged, and when stalled (ten rejections in a row): the
    // caller stops either way and tells them apart by `last_status`. A trial
    // is rejected when its error went up, when its error or step quality is
    // not a finite number, and when its solve failed or its increment is not
    // finite (such an increment is never applied). A corner that stops
    // projecting validly in a trial keeps, for the trial's comparison, the
    // energy it had before: a step cannot lower the error by losing corners,
    // and one that loses any must lower the others'. A rejected trial leaves
    // poses and calibration exactly as they were. Verbose prints one line
    // per linearisation and trial.
    bool levenbergMarquardtStep(bool opt_intrinsics, bool opt_extrinsics_translation,
                                double huber_thresh, double stop_thresh, double& error,
                                int& num_points, double& reprojection_error, bool verbose);

    std::shared_ptr<Calibration<double>> calibration;
    LinearizeBase<double>::CalibCommonData common_data;
    double lambda = 1e-6;
    double lambda_min = 1e-12;
    double lambda_max = 100;
    double lambda_growth = 2;
    double prev_mean_reprojection_error = 0;
    std::uint64_t rejection_count = 0;
    // The most corners valid at any linearisation since computeOffsets; a
    // trial may lose no more than a five-hundredth of them.
    int most_points = 0;
    std::uint64_t opt_size = 0;
    std::unordered_map<std::int64_t, std::uint64_t> offset_poses;
    // Start of each camera's block, then the end: one entry more than cameras.
    std::vector<std::uint64_t> offset_intrinsics;
    std::vector<std::uint64_t> offset_T_i_c;
    FramePoses frame_poses;
    std::vector<FrameCornerData> frame_corners;
    HomogeneousPoints corner_pos_3d;
    LmStepStatus last_status = LmStepStatus::kNone;

private:
    void pointCommonData();
    // Linearises every record; the energy, count and residual norms of the
    // current state come with it.
    std::unique_ptr<PosesLinearizer> linearize() const;
    // The error pass over every record, corners lost since the linearisation
    // measured against `reference`.
    PosesErrorEvaluator evaluate(const std::vector<double>& reference) const;
    // False, and nothing applied, when `inc` is not finite.
    bool applyIncrement(const Eigen::VectorXd& inc);
    // One damping trial at the current `lambda`: solve, apply, evaluate and
    // judge. The state is left moved; the caller restores it when the trial
    // is not accepted.
    LmTrial tryIncrement(const PosesLinearizer& linearizer, const Eigen::VectorXd& diagonal,
                         double error_old);
};

}  // namespace rigcal

#endif

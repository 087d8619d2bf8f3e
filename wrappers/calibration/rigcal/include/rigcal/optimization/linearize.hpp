#ifndef TAVIREL_RIGCAL_OPTIMIZATION_LINEARIZE_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_LINEARIZE_HPP

// What every calibration lineariser shares: the read-only data of one pass
// (`CalibCommonData`), the per-frame block of weighted normal-equation terms
// (`PoseCalibH`) and the corner reprojection residual (`linearize_point`),
// through which every residual of the calibration that involves an image
// goes.
//
// Residuals are projected minus observed, in pixels, Huber-weighted with the
// threshold k of the pass: w = 1 while e < k, else k/e. The weight scales each
// normal-equation term (neither residual nor Jacobian is scaled by √w); the
// energy term w·e²·(2 − w) is e² below k and 2·k·e − k² from k on, twice the
// Huber cost and the value the optimisers compare.
//
// Pose increments ξ = (ν, ω), translation first, act on the world-to-camera
// transform from the left, T ← exp(ξ)·T: at ξ = 0 a camera point p moves by
// ν + ω × p. What a caller estimates about the pose enters only through the
// transform it passes and what it does with the pose terms.
//
// Const, lock-free; the optimisers call it from one thread.

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "rigcal/assert.hpp"
#include "rigcal/calibration.hpp"
#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/se3.hpp"

namespace rigcal {

template <typename Scalar>
struct MocapCalibration;

// The corners of one image as an optimiser holds them; `corner_ids[i]` is the
// target corner observed at `corners[i]` (both lists have equal length).
struct FrameCornerData {
    std::int64_t frame_time_ns = 0;
    int camera_index = 0;
    Pixels corners;
    std::vector<int> corner_ids;
};

template <typename Scalar>
class LinearizeBase {
public:
    using Vec2 = Eigen::Matrix<Scalar, 2, 1>;
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using Vec4 = Eigen::Matrix<Scalar, 4, 1>;
    using Vec6 = Eigen::Matrix<Scalar, 6, 1>;
    using Mat3 = Eigen::Matrix<Scalar, 3, 3>;
    using Mat4 = Eigen::Matrix<Scalar, 4, 4>;
    using Mat6 = Eigen::Matrix<Scalar, 6, 6>;
    using Mat26 = Eigen::Matrix<Scalar, 2, 6>;

    // Shared read-only by all corners of a pass. The visual phase sets the
    // calibration, the corner list, the three offset tables, its two flags and
    // the Huber threshold; the other fields belong to the camera–IMU phase.
    struct CalibCommonData {
        const Calibration<Scalar>* calibration = nullptr;
        const MocapCalibration<Scalar>* mocap_calibration = nullptr;
        // Target corners (x, y, z, 1) in metres, by corner id.
        const HomogeneousPoints* calib_corner_pos_3d = nullptr;
        const std::vector<std::uint64_t>* offset_T_i_c = nullptr;
        const std::vector<std::uint64_t>* offset_intrinsics = nullptr;
        std::uint64_t mocap_block_offset = 0;
        std::uint64_t bias_block_offset = 0;
        const std::unordered_map<std::int64_t, std::uint64_t>* offset_poses = nullptr;
        const Vec3* g = nullptr;
        bool opt_intrinsics = false;
        bool opt_extrinsics_translation = false;
        bool opt_cam_time_offset = false;
        bool opt_g = false;
        bool opt_imu_scale = false;
        Scalar pose_var_inv = Scalar(0);
        Vec3 gyro_var_inv = Vec3::Zero();
        Vec3 accel_var_inv = Vec3::Zero();
        Scalar mocap_var_inv = Scalar(0);
        Scalar huber_thresh = Scalar(0);  // pixels
    };

    // One frame's sums over its corners, for a model of N intrinsics:
    // J the 2×6 pose Jacobian, K the 2×N intrinsics Jacobian, w the weight.
    // 42 + 7N + N² numbers, all zero when made.
    template <int N>
    struct PoseCalibH {
        Mat6 hess_pose = Mat6::Zero();                // Σ w·Jᵀ·J
        Vec6 grad_pose = Vec6::Zero();                // Σ w·Jᵀ·r
        Eigen::Matrix<Scalar, N, 6> hess_intr_pose =  // Σ w·Kᵀ·J
            Eigen::Matrix<Scalar, N, 6>::Zero();
        Eigen::Matrix<Scalar, N, N> hess_intr =  // Σ w·Kᵀ·K
            Eigen::Matrix<Scalar, N, N>::Zero();
        Eigen::Matrix<Scalar, N, 1> grad_intr =  // Σ w·Kᵀ·r
            Eigen::Matrix<Scalar, N, 1>::Zero();
    };

    // One detected corner at `corner_pos` of target corner `corner_id`, seen
    // through `T_c_w` (target → camera, 4×4) with `cam`. A corner whose
    // projection is invalid or not finite changes nothing. Otherwise the
    // energy, the count and the residual-norm sum grow, and, with a block,
    // its five sums do (both Jacobians are computed then; without a block
    // only the projection is).
    //
    // An id at or past the end of the target's corner list is a broken
    // invariant: "corner_id ID / SIZE" on standard error, then
    // rigcal::reportAssertionFailure. A negative id fails the list access
    // (std::out_of_range).
    template <class Camera>
    void linearize_point(const Eigen::Matrix<Scalar, 2, 1>& corner_pos, int corner_id,
                         const Mat4& T_c_w, const Camera& cam, PoseCalibH<Camera::N>* cph,
                         Scalar& error, int& num_points, Scalar& reproj_err) const {
        const int corner_count = int(common_data.calib_corner_pos_3d->size());
        if (!(corner_id < corner_count)) {
            std::fprintf(stderr, "corner_id %d / %d\n", corner_id, corner_count);
            reportAssertionFailure("corner_id < int(common_data.calib_corner_pos_3d->size())",
                                   __PRETTY_FUNCTION__, __FILE__, __LINE__);
        }
        const Vec4 p =
            T_c_w * common_data.calib_corner_pos_3d->at(static_cast<std::size_t>(corner_id));

        Vec2 projection;
        typename Camera::Mat24 d_proj_d_p;
        typename Camera::Mat2N d_proj_d_param;
        const bool valid = cph ? cam.project(p, projection, &d_proj_d_p, &d_proj_d_param)
                               : cam.project(p, projection);
        if (!valid || !projection.allFinite())
            return;

        const Vec2 residual = projection - corner_pos;
        const Scalar e = residual.norm();
        const Scalar k = common_data.huber_thresh;
        // e = k gives w = 1 through the division.
        const Scalar w = k > e ? Scalar(1) : k / e;

        if (cph) {
            // J = J_p·[I₃ | −[p]×]: the point's first-order move under the
            // left increment, seen through the projection.
            Mat26 J;
            J.template leftCols<3>() = d_proj_d_p.template leftCols<3>();
            J.template rightCols<3>().noalias() =
                -d_proj_d_p.template leftCols<3>() * SO3::hat(p.template head<3>());
            // The products are formed before the weight scales them, so that
            // the two Hessian fields stay exactly symmetric.
            Mat6 JtJ;
            JtJ.noalias() = J.transpose() * J;
            Eigen::Matrix<Scalar, Camera::N, Camera::N> KtK;
            KtK.noalias() = d_proj_d_param.transpose() * d_proj_d_param;
            cph->hess_pose += w * JtJ;
            cph->grad_pose.noalias() += w * (J.transpose() * residual);
            cph->hess_intr_pose.noalias() += w * (d_proj_d_param.transpose() * J);
            cph->hess_intr += w * KtK;
            cph->grad_intr.noalias() += w * (d_proj_d_param.transpose() * residual);
        }

        error += ((e * w) * e) * (Scalar(2) - w);
        reproj_err += e;
        num_points += 1;
    }

    CalibCommonData common_data;
};

}  // namespace rigcal

#endif

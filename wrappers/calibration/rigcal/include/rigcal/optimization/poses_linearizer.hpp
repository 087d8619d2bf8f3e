#ifndef TAVIREL_RIGCAL_OPTIMIZATION_POSES_LINEARIZER_HPP
#define TAVIREL_RIGCAL_OPTIMIZATION_POSES_LINEARIZER_HPP

// The two passes of the visual calibration over its frame records.
//
// PosesLinearizer builds the normal equations of one Levenberg–Marquardt
// iteration: each record's corners are reduced into one per-frame block on
// the stack, which is then mapped onto the blocks of the frame pose, the
// camera's extrinsics and the camera's intrinsics in the accumulator. Nothing
// is eliminated; the step solves the whole sparse system.
//
// The parameter layout (set by PosesOptimization::computeOffsets) puts all
// frame poses first, then the extrinsics of every camera, then the
// intrinsics, so that for one record pose offset < extrinsics offset <
// intrinsics offset and every coupling block lands below the diagonal.
// Pose and extrinsics increments act on the right, T ← T·Δ, of T_w_i and
// T_i_c. Camera 0's extrinsics are held fixed and receive no block; with the
// extrinsic translations held, the other cameras' extrinsics get terms on
// their rotation rows only.
//
// PosesErrorEvaluator measures the energy of a candidate state, without
// Jacobians. Given the corner energies the linearisation recorded, it also
// sums, apart, the energies a corner had there when it no longer projects
// validly: a candidate must not look better only because corners left the
// sum.
//
// Both live for one pass and write nothing but themselves; one thread.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "rigcal/optimization/linearize.hpp"
#include "rigcal/optimization/sparse_hash_accumulator.hpp"
#include "rigcal/se3.hpp"

namespace rigcal {

// Frame time (ns) → frame pose T_w_i (IMU → target).
using FramePoses = std::unordered_map<std::int64_t, SE3>;

// The corner energy recorded for a corner that did not project validly.
constexpr double kInvalidCornerEnergy = -1.0;

class PosesLinearizer : public LinearizeBase<double> {
public:
    PosesLinearizer(std::uint64_t opt_size, const FramePoses* poses,
                    const CalibCommonData& common_data);

    // Adds one record's terms to the accumulator and its sums to the three
    // totals. `cam` is the model held by camera `fcd.camera_index`. A frame
    // time without a pose or a pose offset, or a camera index outside the
    // offset lists, throws std::out_of_range.
    template <class Camera>
    void accumulate_frame(const FrameCornerData& fcd, const Camera& cam);

    SparseHashAccumulator<double> accum;
    double error = 0.0;               // Σ Huber energies of the valid corners
    double reprojection_error = 0.0;  // Σ residual norms of the valid corners
    int num_points = 0;               // number of valid corners
    std::uint64_t opt_size = 0;
    const FramePoses* poses = nullptr;
    // Each corner's energy, in record order and corner order within a record;
    // kInvalidCornerEnergy for a corner that did not project validly.
    std::vector<double> corner_energy;
};

class PosesErrorEvaluator : public LinearizeBase<double> {
public:
    PosesErrorEvaluator(std::uint64_t opt_size, const FramePoses* poses,
                        const CalibCommonData& common_data);

    // Adds the energy, residual norms and count of one record, seen through
    // the camera model `camera` (the evaluated calibration's entry for the
    // record's camera). A frame time without a pose throws std::out_of_range.
    // With `reference_energy`, records must come in the order in which they
    // were linearised.
    void accumulate_frame(const FrameCornerData& fcd, const CameraModelVariant& camera);

    double error = 0.0;
    double reprojection_error = 0.0;
    int num_points = 0;
    std::uint64_t opt_size = 0;
    const FramePoses* poses = nullptr;
    // The linearisation's corner energies, or null; then `lost_energy` sums
    // the recorded energies of the corners that were valid there and are not
    // now, and `lost_points` counts them.
    const std::vector<double>* reference_energy = nullptr;
    double lost_energy = 0.0;
    int lost_points = 0;

private:
    std::size_t next_corner = 0;
};

template <class Camera>
void PosesLinearizer::accumulate_frame(const FrameCornerData& fcd, const Camera& cam) {
    constexpr int N = Camera::N;
    const std::size_t c = static_cast<std::size_t>(fcd.camera_index);
    const Calibration<double>& calibration = *common_data.calibration;
    const SE3& T_w_i = poses->at(fcd.frame_time_ns);
    const SE3& T_i_c = calibration.T_imu_cam.at(c);
    const Mat4 T_c_w = (T_w_i * T_i_c).inverse().matrix();

    PoseCalibH<N> cph;
    double frame_error = 0.0, frame_reprojection_error = 0.0;
    int frame_points = 0;
    for (std::size_t i = 0; i < fcd.corners.size(); ++i) {
        // Summed one corner at a time so that its energy can be recorded;
        // 0 + x is x, so the frame sums are the same.
        double energy = 0.0, norm = 0.0;
        int count = 0;
        linearize_point(fcd.corners[i], fcd.corner_ids[i], T_c_w, cam, &cph, energy, count, norm);
        corner_energy.push_back(count > 0 ? energy : kInvalidCornerEnergy);
        frame_error += energy;
        frame_reprojection_error += norm;
        frame_points += count;
    }
    error += frame_error;
    reprojection_error += frame_reprojection_error;
    num_points += frame_points;

    // The corner Jacobian J is for a left increment of T_c_w; a right
    // increment of T_w_i moves T_c_w by exp(−Adj(T_c_i)·ξ), so the frame
    // pose's Jacobian is J·A, and a right increment of T_i_c gives −J.
    const Mat6 A = -T_i_c.inverse().Adj();
    const int p = static_cast<int>(common_data.offset_poses->at(fcd.frame_time_ns));
    const int e = static_cast<int>(common_data.offset_T_i_c->at(c));
    const int k = static_cast<int>(common_data.offset_intrinsics->at(c));
    const Mat6& H = cph.hess_pose;
    const Vec6& g = cph.grad_pose;

    accum.addHessianBlock<6, 6>(p, p, A.transpose() * H * A);
    accum.addGradientSegment<6>(p, A.transpose() * g);

    Mat6 minusHA;
    minusHA.noalias() = -H * A;
    if (c > 0) {
        if (common_data.opt_extrinsics_translation) {
            accum.addHessianBlock<6, 6>(e, p, minusHA);
            accum.addHessianBlock<6, 6>(e, e, H);
            accum.subtractGradientSegment<6>(e, g);
        } else {
            // Rotation only: the extrinsic translation rows stay empty. The
            // extrinsic rotation couples with the whole frame pose, its
            // translation too: without that part the matrix is no longer the
            // Gauss–Newton Hessian, can be indefinite, and its steps can
            // climb.
            accum.addHessianBlock<3, 6>(e + 3, p, minusHA.bottomRows<3>());
            accum.addHessianBlock<3, 3>(e + 3, e + 3, H.bottomRightCorner<3, 3>());
            accum.subtractGradientSegment<3>(e + 3, g.tail<3>());
        }
    }

    if (common_data.opt_intrinsics) {
        Eigen::Matrix<double, N, 6> P = cph.hess_intr_pose;
        Eigen::Matrix<double, N, N> K = cph.hess_intr;
        Eigen::Matrix<double, N, 1> q = cph.grad_intr;
        // Only the leading `limit` intrinsics are estimated: the others get
        // empty rows, columns and gradient, hence a zero increment.
        const int limit = calibration.intrinsics.at(c).intrinsics_limit;
        if (limit > 0 && limit < N) {
            const int fixed = N - limit;
            K.bottomRows(fixed).setZero();
            K.rightCols(fixed).setZero();
            P.bottomRows(fixed).setZero();
            q.tail(fixed).setZero();
        }
        accum.addHessianBlock<N, 6>(k, p, P * A);
        if (c > 0) {
            if (common_data.opt_extrinsics_translation)
                accum.subtractHessianBlock<N, 6>(k, e, P);
            else
                accum.subtractHessianBlock<N, 3>(k, e + 3, P.template rightCols<3>());
        }
        accum.addHessianBlock<N, N>(k, k, K);
        accum.addGradientSegment<N>(k, q);
    }
}

}  // namespace rigcal

#endif

// Absolute pose measurements: position (3-D, horizontal, altitude),
// orientation, and lists of full poses measured absolutely or by the motion
// between consecutive entries. None is gated; each is one linear update whose
// Jacobian selects state entries.

#include "odometry/filter/ekf_impl.hpp"

#include <algorithm>

#include "util/error.hpp"

namespace odometry {
namespace ekf_detail {

// Maps every negative index to -1, the current pose, and throws for an index past the trail. The
// layout's offset methods do not check, so the updates here pass their indices through this first.
int EKFImplementation::checkedPoseIndex(int poseIndex) const {
    if (poseIndex < 0)
        return -1;
    // Past the trail the state blocks would lie outside the state.
    if (poseIndex >= camPoseCount)
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    return poseIndex;
}

// Builds an H that picks `rows` consecutive state entries starting at `column`: 3 rows at column
// 16 give a 3 x 19 matrix with the identity at its right end. The result is a view into
// poseJacobianBuffer, valid until that buffer is used again.
Eigen::Block<Eigen::MatrixXd> EKFImplementation::selectionJacobian(Index rows, Index column) {
    auto h = workView(poseJacobianBuffer, rows, column + rows);
    h.setZero();
    h.rightCols(rows).setIdentity();
    return h;
}

// q and -q are the same rotation, but the update subtracts quaternions entry by entry, so the sign
// nearer to the state must be chosen. For a state (1, 0, 0, 0) and a measured (-1, 0, 0, 0) the
// sums are 0 and 4, and the measurement is negated; without that the innovation would be -2
// instead of 0. The index must already be checked.
Eigen::Vector4d EKFImplementation::signAdjusted(const Eigen::Vector4d& measured,
                                                int poseIndex) const {
    const Eigen::Vector4d state = x.segment<4>(layout.camOrientationIndex(poseIndex));
    // The tie (orthogonal quaternions) takes the negation.
    return (measured + state).squaredNorm() > (state - measured).squaredNorm() ? measured
                                                                               : -measured;
}

void EKFImplementation::updatePosition(const Eigen::Vector3d& position,
                                       const Eigen::Matrix3d& covariance, int poseIndex) {
    // For the current pose this is offset 0 and H is a plain 3 x 3 identity; for a trail pose H
    // reaches out to that pose's block.
    const int b = layout.camPositionIndex(checkedPoseIndex(poseIndex));
    const auto h = selectionJacobian(3, b);
    const Eigen::Matrix3d noise = noiseScaleSquared * covariance;
    updateLinear(position, h, noise);
    // The covariance update forms full products whose two triangles can drift apart by rounding,
    // while later gains use the transpose of H P as P Hᵀ and so depend on symmetry.
    symmetrizeCovariance();
}

void EKFImplementation::updatePositionWithVariance(const Eigen::Vector3d& position, double variance,
                                                   int poseIndex) {
    updatePosition(position, variance * Eigen::Matrix3d::Identity(), poseIndex);
}

void EKFImplementation::updateHorizontalPosition(const Eigen::Vector2d& position,
                                                 const Eigen::Matrix2d& covariance, int poseIndex) {
    const int b = layout.camPositionIndex(checkedPoseIndex(poseIndex));
    // Two rows select the first two coordinates; the altitude moves just as far as it is
    // correlated with them.
    const auto h = selectionJacobian(2, b);
    const Eigen::Matrix2d noise = noiseScaleSquared * covariance;
    updateLinear(position, h, noise);
    symmetrizeCovariance();
}

void EKFImplementation::updateAltitude(float altitude, double standardDeviation, int poseIndex) {
    const int b = layout.camPositionIndex(checkedPoseIndex(poseIndex));
    // The third coordinate of the position block, so H is a single row of b + 3 columns with its 1
    // at the end.
    const auto h = selectionJacobian(1, b + 2);
    const Eigen::Matrix<double, 1, 1> measurement(static_cast<double>(altitude));
    const Eigen::Matrix<double, 1, 1> noise(noiseScaleSquared * standardDeviation *
                                            standardDeviation);
    updateLinear(measurement, h, noise);
    symmetrizeCovariance();
}

// Measures the four quaternion entries directly, as a linear measurement with equal variance on
// each.
void EKFImplementation::updateOrientation(const Eigen::Vector4d& orientation, double variance,
                                          int poseIndex) {
    const int index = checkedPoseIndex(poseIndex);
    const int o = layout.camOrientationIndex(index);
    const auto h = selectionJacobian(4, o);
    const Eigen::Vector4d measurement = signAdjusted(orientation, index);
    const Eigen::Matrix4d noise = noiseScaleSquared * variance * Eigen::Matrix4d::Identity();
    updateLinear(measurement, h, noise);
    // The additive correction changes quaternion lengths, and through the correlations it reaches
    // trail poses as well, whereas updateLinear ends with the current quaternion alone.
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

void EKFImplementation::updatePoses(const std::vector<PoseMeasurement>& poses, double variance,
                                    bool withOrientation) {
    updatePoseList(poses, variance, withOrientation, false);
}

void EKFImplementation::updateRelativePoses(const std::vector<PoseMeasurement>& poses,
                                            double variance, bool withOrientation) {
    // A motion needs two entries; a shorter list holds no pair.
    if (poses.size() < 2)
        return;
    updatePoseList(poses, variance, withOrientation, true);
}

// Stacks the whole list into one linear update. The first pass checks the indices and finds the
// size of the system, the second fills it, so an index out of range throws before any buffer or
// the state is touched.
void EKFImplementation::updatePoseList(const std::vector<PoseMeasurement>& poses, double variance,
                                       bool withOrientation, bool relative) {
    // Without the orientation the quaternion rows would measure nothing; they
    // are left out rather than stacked as zeros.
    const Index rowsPerEntry = withOrientation ? 7 : 3;
    // Relative entries are handled as pairs (k - 1, k), so the loop starts at the second one:
    // three entries give two pairs, or 14 rows with orientation.
    const std::size_t first = relative ? 1 : 0;
    Index rows = 0;
    Index width = 0;
    for (std::size_t k = first; k < poses.size(); ++k) {
        const int index = checkedPoseIndex(poses[k].poseIndex);
        // Two neighbours naming the same pose would give -1 + 1 = 0 in H, rows that measure
        // nothing. Both passes must skip the same pairs, or the row count would not match the rows
        // filled.
        if (relative && index == checkedPoseIndex(poses[k - 1].poseIndex))
            continue;
        rows += rowsPerEntry;
        for (std::size_t e = relative ? k - 1 : k; e <= k; ++e) {
            const int pose = checkedPoseIndex(poses[e].poseIndex);
            // H ends after the furthest block read. With cam = 16 and orientation, trail pose 2
            // ends at 16 + 14 + 7 = 37.
            width = std::max<Index>(width, withOrientation ? layout.camOrientationIndex(pose) + 4
                                                           : layout.camPositionIndex(pose) + 3);
        }
    }
    if (rows == 0)
        return;

    auto h = workView(poseJacobianBuffer, rows, width);
    auto z = workView(poseMeasurementBuffer, rows);
    auto noise = workView(poseNoiseBuffer, rows, rows);
    h.setZero();
    z.setZero();
    noise.setIdentity();
    // The noise is diagonal also for relative pairs, so two motions sharing an entry are treated
    // as independent.
    noise *= noiseScaleSquared * variance;

    Index r = 0;
    for (std::size_t k = first; k < poses.size(); ++k) {
        if (relative &&
            checkedPoseIndex(poses[k].poseIndex) == checkedPoseIndex(poses[k - 1].poseIndex))
            continue;
        // The older entry of a pair with weight -1, then the newer with +1;
        // blocks are added, so each entry keeps its own contribution.
        for (std::size_t e = relative ? k - 1 : k; e <= k; ++e) {
            const double w = relative && e + 1 == k ? -1.0 : 1.0;
            const PoseMeasurement& pose = poses[e];
            const int index = checkedPoseIndex(pose.poseIndex);
            h.block<3, 3>(r, layout.camPositionIndex(index)).diagonal().array() += w;
            // For a pair this adds up to newer minus older position, matching the -1 and +1 that H
            // applies to the state.
            z.segment<3>(r) += w * pose.position;
            if (withOrientation) {
                h.block<4, 4>(r + 3, layout.camOrientationIndex(index)).diagonal().array() += w;
                // Each quaternion is aligned with its own state entry before the difference is
                // taken; a flipped sign on one side would turn a small difference into a large
                // one.
                z.segment<4>(r + 3) += w * signAdjusted(pose.orientation, index);
            }
        }
        r += rowsPerEntry;
    }
    updateLinear(z, h, noise);
    normalizeQuaternions(false);
    symmetrizeCovariance();
}

}  // namespace ekf_detail
}  // namespace odometry

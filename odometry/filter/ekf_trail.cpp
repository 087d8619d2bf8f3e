// The pose trail (clone and drop transforms, times, conditioning on the
// oldest pose), state points and rigid re-anchoring of the whole state.

#include "odometry/filter/ekf_impl.hpp"

#include <algorithm>
#include <vector>

#include <Eigen/LU>

#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {
namespace ekf_detail {

namespace {

// A cloned pose is an exact copy, which would leave P singular. This tiny variance on the new slot
// keeps the clone from being perfectly tied to its source.
constexpr double kAugmentationNoise = 1e-12;
using Triplet = Eigen::Triplet<double>;

// The column of each row's entry, −1 for an empty row, of one of the trail
// transforms built below (their rows hold at most one entry, equal to 1).
std::vector<int> rowSources(const SparseMatrix& a) {
    std::vector<int> sources(static_cast<std::size_t>(a.rows()), -1);
    for (Index c = 0; c < a.outerSize(); ++c) {
        for (SparseMatrix::InnerIterator it(a, c); it; ++it)
            sources[static_cast<std::size_t>(it.row())] = static_cast<int>(c);
    }
    return sources;
}

}  // namespace

// Prepares the fixed transforms of the trail once. There is one augmentation matrix per slot b
// that may be dropped: it copies the current pose into slot 0, moves the slots newer than b one
// place back and leaves the rest alone. dropNewestMatrix does the reverse shift.
void EKFImplementation::buildTrailTransforms() {
    const int n = stateSize;
    const int cam = layout.cam;
    std::vector<Triplet> triplets;
    triplets.reserve(static_cast<std::size_t>(n));
    augmentationMatrices.clear();
    augmentationMatrices.reserve(static_cast<std::size_t>(camPoseCount));
    for (int b = 0; b < camPoseCount; ++b) {
        triplets.clear();
        for (int k = 0; k < cam; ++k)
            triplets.emplace_back(k, k, 1.0);
        // The new slot 0 reads POS and ORI, so the clone also inherits their covariance and their
        // correlation with all other entries.
        for (int r = 0; r < 3; ++r)
            triplets.emplace_back(cam + r, layout.pos + r, 1.0);
        for (int r = 0; r < 4; ++r)
            triplets.emplace_back(cam + 3 + r, layout.ori + r, 1.0);
        // With b = 2 the slots 0 and 1 move to 1 and 2. No row reads the old slot 2, and that is
        // how it is dropped.
        for (int k = cam; k < cam + 7 * b; ++k)
            triplets.emplace_back(k + 7, k, 1.0);
        // Slots older than b and the state points keep their place.
        for (int k = cam + 7 * b + 7; k < n; ++k)
            triplets.emplace_back(k, k, 1.0);
        SparseMatrix a(n, n);
        a.setFromTriplets(triplets.begin(), triplets.end());
        a.makeCompressed();
        augmentationMatrices.push_back(std::move(a));
    }

    triplets.clear();
    if (camPoseCount > 0) {
        for (int k = cam; k < cam + 7; ++k) {
            triplets.emplace_back(k, k, kAugmentationNoise * noiseScaleSquared);
        }
    }
    augmentationNoise.resize(n, n);
    augmentationNoise.setFromTriplets(triplets.begin(), triplets.end());
    augmentationNoise.makeCompressed();

    triplets.clear();
    // State points occupy the last pointDimension entries, so m is the end of the trail.
    const int m = n - pointDimension;
    for (int k = 0; k < cam; ++k)
        triplets.emplace_back(k, k, 1.0);
    // Each slot reads the next older one. The rows m - 7 to m - 1 get no entry, so the oldest slot
    // becomes zero.
    for (int k = cam; k < m - 7; ++k)
        triplets.emplace_back(k, k + 7, 1.0);
    for (int k = m; k < n; ++k)
        triplets.emplace_back(k, k, 1.0);
    dropNewestMatrix.resize(n, n);
    dropNewestMatrix.setFromTriplets(triplets.begin(), triplets.end());
    dropNewestMatrix.makeCompressed();

    // The index lists are derived from the finished matrices, so the fast path in
    // applyTrailTransform cannot disagree with them.
    augmentationSources.clear();
    for (const SparseMatrix& a : augmentationMatrices)
        augmentationSources.push_back(rowSources(a));
    dropNewestSources = rowSources(dropNewestMatrix);
}

// Computes x ← A x and P ← A P Aᵀ by gathering: the new P(r, c) is the old P(source[r],
// source[c]), or zero if either source is -1. This works because a row of A holds at most a single
// 1.
void EKFImplementation::applyTrailTransform(const std::vector<int>& sources) {
    const Index n = stateSize;
    const int* source = sources.data();
    // The sparse products start from zero and add 1 · value: adding 0.0 keeps
    // their results bit for bit (a negative zero becomes +0).
    workVector.resize(n);
    for (Index r = 0; r < n; ++r)
        workVector(r) = source[r] < 0 ? 0.0 : 0.0 + x(source[r]);
    // Results are built in a work buffer and swapped in. Writing in place would overwrite entries
    // that later rows still have to read.
    x.swap(workVector);
    workA.resize(n, n);
    for (Index c = 0; c < n; ++c) {
        double* out = workA.col(c).data();
        if (source[c] < 0) {
            std::fill(out, out + n, 0.0);
            continue;
        }
        const double* in = P.col(source[c]).data();
        for (Index r = 0; r < n; ++r)
            out[r] = source[r] < 0 ? 0.0 : 0.0 + in[source[r]];
    }
    P.swap(workA);
}

// The current pose takes its time from the filter clock, which must have started; trail poses take
// theirs from the stored list.
double EKFImplementation::getCamPoseTime(int poseIndex) const {
    if (poseIndex == -1) {
        double time = 0.0;
        util::check(getTime(time), util::kCheckCamPoseTimeBeforeStart);
        return time;
    }
    return util::at(trailTimeStamps, static_cast<std::size_t>(poseIndex));
}

void EKFImplementation::augmentPoseTrail(int dropIndex) {
    // -1 stands for the oldest slot, the usual choice for a sliding trail.
    if (dropIndex == -1)
        dropIndex = camPoseCount - 1;
    if (dropIndex < 0 || dropIndex >= camPoseCount) {
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    }
    // Refused before anything changes: the new pose would have no time.
    util::check(!notStarted, util::kCheckAugmentBeforeStart);
    applyTrailTransform(augmentationSources[static_cast<std::size_t>(dropIndex)]);
    // Added after the transform, since the noise belongs to the new slot 0; added earlier it would
    // be shifted away with the pose that was there.
    P += augmentationNoise;

    const double time = startTime + elapsedTime;
    // The list is shorter than the trail until the trail has filled. With 3 times stored and slot
    // 9 dropped nothing is erased and the list grows to 4; once full, an erase and an insert keep
    // its length.
    if (static_cast<std::size_t>(dropIndex) < trailTimeStamps.size()) {
        trailTimeStamps.erase(trailTimeStamps.begin() + dropIndex);
    }
    trailTimeStamps.insert(trailTimeStamps.begin(), time);
}

// Takes back the newest clone: the older poses move one slot forward with their times, and the
// last slot is left zero in both x and P.
void EKFImplementation::dropNewestTrailPose() {
    if (trailTimeStamps.empty())
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    applyTrailTransform(dropNewestSources);
    trailTimeStamps.erase(trailTimeStamps.begin());
}

Eigen::MatrixXd EKFImplementation::getAugmentationMatrix() const {
    const SparseMatrix& a =
        util::at(augmentationMatrices, static_cast<std::size_t>(camPoseCount - 1));
    return Eigen::MatrixXd(a);
}

// Fixes the oldest pose as if it were known exactly: the covariance of the entries before it loses
// the part explained by that pose, P - B L⁻¹ Bᵀ, where L is the pose's own block. The estimates in
// x do not change.
void EKFImplementation::conditionOnLastPose() {
    if (trailTimeStamps.size() < static_cast<std::size_t>(camPoseCount) || camPoseCount == 0) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();
    // Offset of the oldest slot, the 7 entries just ahead of the state points: with 86 entries and
    // no points it is 79.
    const Index a = stateSize - pointDimension - 7;
    using Matrix7d = Eigen::Matrix<double, 7, 7>;
    const Matrix7d last = P.block<7, 7>(a, a);
    const Eigen::PartialPivLU<Matrix7d> lu(last);
    // W = L⁻¹ Bᵀ, then P[0:a, 0:a] -= B W.
    auto w = workA.topLeftCorner(7, a);
    w.noalias() = lu.solve(P.block(0, a, a, 7).transpose());
    P.topLeftCorner(a, a).noalias() -= P.block(0, a, a, 7) * w;
    // The cross terms may be cleared only now, because both the solve and the product above read
    // them. The slot then restarts uncorrelated with the entries before it, with a fresh variance.
    P.block(0, a, a, 7).setZero();
    P.block(a, 0, 7, a).setZero();
    const double deviation = parameters.odometry.conditionedPoseStd;
    P.block<7, 7>(a, a) = deviation * deviation * noiseScaleSquared * Matrix7d::Identity();
}

int EKFImplementation::getStatePointIndex(int pointIndex) const {
    if (pointIndex == -1)
        return -1;
    // Points fill the end of the state: with 92 entries, 6 of them for points, point 0 starts at
    // 86 and point 1 at 89.
    return stateSize + 3 * pointIndex - pointDimension;
}

Eigen::Vector3d EKFImplementation::getStatePoint(int pointIndex) const {
    // pointDimension counts entries, not points, hence the factor 3.
    if (pointIndex < 0 || 3 * pointIndex >= pointDimension) {
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    }
    return x.segment<3>(getStatePointIndex(pointIndex));
}

void EKFImplementation::resetStatePoint(int pointIndex, const Eigen::Vector3d& point) {
    if (pointIndex < 0 || 3 * pointIndex >= pointDimension) {
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    }
    const int k = getStatePointIndex(pointIndex);
    // Clearing the full rows and columns removes every correlation of the former point. Left in
    // place, it would let later updates move the new point by evidence about the old one.
    P.middleRows<3>(k).setZero();
    P.middleCols<3>(k).setZero();
    const double deviation = parameters.odometry.statePointStd;
    P.block<3, 3>(k, k) = deviation * deviation * noiseScaleSquared * Eigen::Matrix3d::Identity();
    x.segment<3>(k) = point;
}

// Shifts the whole trajectory so that the current position lands on the given one. P stays as it
// is, since adding a constant does not change a covariance.
void EKFImplementation::setPosition(const Eigen::Vector3d& position) {
    const Eigen::Vector3d delta = position - x.segment<3>(layout.pos);
    x.segment<3>(layout.pos) += delta;
    for (int i = 0; i < camPoseCount; ++i)
        x.segment<3>(layout.camPositionIndex(i)) += delta;
    // State points are world points too: they move with the trajectory.
    for (int j = 0; 3 * j < pointDimension; ++j)
        x.segment<3>(getStatePointIndex(j)) += delta;
}

// Applies one diagonal block of T to its entries of x and to P. The rows come first and the
// columns then read the updated rows, so the block's own covariance is multiplied from both sides.
// Products go through temporaries because source and target overlap.
template <int Size>
void EKFImplementation::transformBlock(int offset, const Eigen::Matrix<double, Size, Size>& block) {
    const Index n = stateSize;
    const Eigen::Matrix<double, Size, 1> value = block * x.segment<Size>(offset);
    x.segment<Size>(offset) = value;
    auto rows = workA.topLeftCorner(Size, n);
    rows.noalias() = block * P.middleRows<Size>(offset);
    P.middleRows<Size>(offset) = rows;
    auto cols = workA.topLeftCorner(n, Size);
    cols.noalias() = P.middleCols<Size>(offset) * block.transpose();
    P.middleCols<Size>(offset) = cols;
}

// Moves the entire state rigidly so that the chosen pose becomes the given one. Relative poses are
// preserved, and the covariance is rotated along with the state.
void EKFImplementation::setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                                int poseIndex) {
    const int index = poseIndex < 0 ? -1 : poseIndex;
    // An index past the trail would read outside the state.
    if (index >= camPoseCount)
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    // Taken as copies before anything is rotated, because the blocks they come from are
    // overwritten below.
    const Eigen::Vector4d poseOrientation = getCamPoseOrientation(index);
    const Eigen::Vector3d posePosition = getCamPosePosition(index);
    // With a unit pose quaternion q, q ⊗ dq equals the requested orientation. The matrix formula
    // that follows also expects dq to have unit length.
    const Eigen::Vector4d dq =
        util::quaternionMultiply(util::quaternionConjugate(poseOrientation), orientation);
    const double w = dq(0), qx = dq(1), qy = dq(2), qz = dq(3);
    Eigen::Matrix3d r;
    r << 1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - w * qz), 2 * (qx * qz + w * qy),  //
        2 * (qx * qy + w * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - w * qx),   //
        2 * (qx * qz - w * qy), 2 * (qy * qz + w * qx), 1 - 2 * (qx * qx + qy * qy);
    // Orientations map world to device and are multiplied by r on the right. World vectors must
    // turn by its transpose to look the same from the device.
    const Eigen::Matrix3d c = r.transpose();
    // m · q' = q' ⊗ dq.
    Eigen::Matrix4d m;
    m << w, -qx, -qy, -qz,  //
        qx, w, qz, -qy,     //
        qy, -qz, w, qx,     //
        qz, qy, -qx, w;
    // Chosen so that c · posePosition + offset equals the requested position.
    const Eigen::Vector3d offset = position - c * posePosition;

    // T is block diagonal, so x ← T x and P ← T P Tᵀ go block by block.
    transformBlock<3>(layout.pos, c);
    // Velocity is turned but receives no offset, as a shift of the origin does not affect it.
    transformBlock<3>(layout.vel, c);
    transformBlock<4>(layout.ori, m);
    for (int i = 0; i < camPoseCount; ++i) {
        transformBlock<3>(layout.camPositionIndex(i), c);
        transformBlock<4>(layout.camOrientationIndex(i), m);
    }
    for (int j = 0; 3 * j < pointDimension; ++j)
        transformBlock<3>(getStatePointIndex(j), c);
    // The current position is already rotated here, so setPosition finds a difference equal to
    // `offset` and adds it to the positions and points. Run before the rotations, the offset
    // itself would be turned.
    setPosition(x.segment<3>(layout.pos) + offset);
}

}  // namespace ekf_detail
}  // namespace odometry

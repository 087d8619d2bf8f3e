/*
 * Turns one triangulated track into filter measurement rows: its world point projected into the
 * observing cameras, and the change of those projections with the state. The derivative stays in
 * two factors, so the point's own dependence on the state is assembled once, before the loop, and
 * an entry adds only its projection factor and its pose block. A bad depth or a non-finite value
 * ends the build with a status, while short lists throw. The dense overload expands the same
 * result.
 */
#include "odometry/filter/track_jacobian.hpp"

#include <algorithm>
#include <cmath>

#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {

namespace {

Eigen::Index columnCount(const TrackJacobianInput& input, const EkfStateLayout& layout,
                         bool timeShiftColumn) {
    if (!input.compactColumns)
        return input.stateSize;
    // The frames are not consulted here, so the point's three entries must lie behind the pose
    // entries of the track; otherwise pose columns would be cut off. A point at entry 100 gives
    // 103 columns.
    if (input.statePointIndex > 0)
        return input.statePointIndex + 3;
    Eigen::Index columns = 0;
    for (const TrackFrameRef& frame : *input.frames) {
        // Frame 0 is the newest and maps to pose -1, the current pose; frame 1 maps to trail pose
        // 0.
        const int pose = frame.frameIndex - 1;
        columns = std::max<Eigen::Index>(columns, std::max(layout.camPositionIndex(pose) + 3,
                                                           layout.camOrientationIndex(pose) + 4));
    }
    // A track seen only in the newest frame touches only the current pose,
    // which lies before the time shift.
    if (timeShiftColumn)
        columns = std::max<Eigen::Index>(columns, layout.sft + 1);
    return columns;
}

}  // namespace

TrackJacobianStatus buildTrackJacobian(const TrackJacobianInput& input, PairedJacobian& rows,
                                       Eigen::VectorXd& predicted, const EkfStateLayout& layout) {
    const std::vector<TrackCameraPose>& poses = *input.poses;
    const std::vector<TrackFrameRef>& frames = *input.frames;
    const TriangulatedPoint& point = *input.point;
    const Eigen::Index m = static_cast<Eigen::Index>(poses.size());
    const bool pointDerivatives = !point.positionDerivatives.empty();
    const bool timeShift = pointDerivatives && input.withTimeShift && layout.sft >= 0;

    // Sizing comes before the empty-track return, so a track without entries leaves empty outputs
    // instead of those of the previous track.
    rows.reset(2 * m, columnCount(input, layout, timeShift));
    if (predicted.size() != 2 * m)
        predicted.resize(2 * m);
    predicted.setZero();
    if (m == 0)
        return kTrackJacobianSuccess;
    if (frames.size() < poses.size() ||
        (pointDerivatives && (point.positionDerivatives.size() < frames.size() ||
                              point.orientationDerivatives.size() < frames.size())))
        util::throwOutOfRange(util::kVectorSubscriptMessage);

    // The point's dependence on the state, once for all rows.
    if (pointDerivatives) {
        // Entries that share a frame, such as the two views of a stereo pair, address the same
        // pose columns, so their derivatives must add up; plain assignment would keep only the
        // last one.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const int pose = frames[i].frameIndex - 1;
            rows.pointColumns.middleCols<3>(layout.camPositionIndex(pose)) +=
                point.positionDerivatives[i];
            rows.pointColumns.middleCols<4>(layout.camOrientationIndex(pose)) +=
                point.orientationDerivatives[i];
        }
        if (timeShift) {
            rows.timeShiftColumn = layout.sft;
            rows.pointColumns.col(layout.sft) = point.timeShiftDerivative;
        }
    }
    // A point held in the state is its own state entry, so its derivative there is the identity.
    if (input.statePointIndex > 0)
        rows.pointColumns.middleCols<3>(input.statePointIndex) += Eigen::Matrix3d::Identity();
    if (!rows.pointColumns.allFinite())
        return kTrackJacobianNotFinite;

    const Eigen::Vector3d& X = point.point;
    for (Eigen::Index u = 0; u < m; ++u) {
        const std::size_t entry = static_cast<std::size_t>(u);
        const TrackCameraPose& pose = poses[entry];
        const Eigen::Vector3d d = X - pose.position;
        const Eigen::Vector3d P = pose.rotation * d;
        const double depth = P.z();
        // This test has to come first: a NaN depth compares false with both tests below and would
        // pass as a valid one.
        if (!std::isfinite(depth))
            return kTrackJacobianNotFinite;
        if (depth == 0)
            return kTrackJacobianOnImagePlane;
        if (depth < 0)
            return kTrackJacobianBehindCamera;

        // ∂π/∂P, the top rows of the inverse-depth Jacobian.
        const double inverseDepth = 1 / depth;
        // For P = (1, 2, 4) the prediction is (0.25, 0.5) and J has the rows (0.25, 0, -0.0625)
        // and (0, 0.25, -0.125).
        Eigen::Matrix<double, 2, 3> J;
        J << inverseDepth, 0, -P.x() * inverseDepth * inverseDepth,  //
            0, inverseDepth, -P.y() * inverseDepth * inverseDepth;
        predicted.segment<2>(2 * u) = P.head<2>() * inverseDepth;
        const Eigen::Matrix<double, 2, 3> JM = J * pose.rotation;
        // This is the derivative by the world point; multiplied by the shared pointColumns it
        // gives the part of the row that acts through the point.
        rows.pointRows.middleRows<2>(2 * u) = JM;

        const int f = frames[entry].frameIndex;
        rows.positionColumns[entry] = layout.camPositionIndex(f - 1);
        rows.orientationColumns[entry] = layout.camOrientationIndex(f - 1);
        auto block = rows.poseBlocks.middleRows<2>(2 * u);
        // The camera centre moves one to one with the pose position and enters d with a minus
        // sign.
        block.leftCols<3>() = -JM;
        for (int k = 0; k < 4; ++k) {
            const Eigen::Matrix3d& dM = pose.rotationDerivatives[static_cast<std::size_t>(k)];
            // Turning the pose also swings the camera centre around it through the mounting
            // offset; the second term carries that movement.
            block.col(3 + k) =
                J * (dM * d + pose.rotation * (dM.transpose() * pose.imuToCameraTranslation));
        }
        // The velocity list is read only in this case, and its length is checked here entry by
        // entry, not with the other lists above.
        if (timeShift) {
            rows.timeShiftEntries.segment<2>(2 * u) =
                -util::at(*input.velocities, static_cast<std::size_t>(u));
        }
        if (!block.allFinite() || !JM.allFinite() || !predicted.segment<2>(2 * u).allFinite())
            return kTrackJacobianNotFinite;
    }
    return kTrackJacobianSuccess;
}

TrackJacobianStatus buildTrackJacobian(const TrackJacobianInput& input, Eigen::MatrixXd& jacobian,
                                       Eigen::VectorXd& predicted, const EkfStateLayout& layout,
                                       PairedJacobian& workspace) {
    const TrackJacobianStatus status = buildTrackJacobian(input, workspace, predicted, layout);
    // Expansion runs whatever the status, so after a failure the matrix holds a partial build and
    // the status must be checked before it is used.
    workspace.toDense(jacobian);
    return status;
}

}  // namespace odometry

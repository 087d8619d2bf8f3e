/*
 * Turns observations of one known world point into filter rows. build computes the camera poses,
 * stacks the measured pairs and fills the Jacobian and predictions; testAndApply passes those same
 * buffers to the filter. The order is therefore clear, add per observation, build, then
 * testAndApply.
 */
#include "odometry/filter/fixed_point_rows.hpp"

#include "odometry/triangulation/trail_camera_poses.hpp"

namespace odometry {

TrackJacobianStatus FixedPointRows::build(const EKF& ekf,
                                          const std::vector<tracker::Frame*>& frames,
                                          const Eigen::Vector3d& point) {
    computeCameraPoses(ekf, frames, entries, poses);
    fixedPoint.point = point;
    // Without derivatives the point is a constant, adding no dependence on the state of its own.
    fixedPoint.positionDerivatives.clear();
    fixedPoint.orientationDerivatives.clear();
    fixedPoint.timeShiftDerivative.setZero();
    velocities.assign(entries.size(), Eigen::Vector2d::Zero());
    const Eigen::Index m = static_cast<Eigen::Index>(measuredPairs.size());
    if (measured.size() != 2 * m)
        measured.resize(2 * m);
    // Observation u fills elements 2u and 2u + 1, so the third lands in 4 and 5.
    for (Eigen::Index u = 0; u < m; ++u)
        measured.segment<2>(2 * u) = measuredPairs[static_cast<std::size_t>(u)];

    TrackJacobianInput input;
    input.point = &fixedPoint;
    input.velocities = &velocities;
    input.poses = &poses;
    input.frames = &entries;
    input.stateSize = ekf.getStateSize();
    input.compactColumns = true;
    input.statePointIndex = -1;
    input.withTimeShift = false;
    return buildTrackJacobian(input, rows, predicted, ekf.getStateLayout());
}

int FixedPointRows::testAndApply(EKF& ekf, double gateDeviation, double noiseDeviation) {
    return ekf.testAndApplyUpdate(rows, predicted, measured, gateDeviation, -1.0, true,
                                  noiseDeviation);
}

}  // namespace odometry

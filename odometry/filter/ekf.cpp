// Construction of the filter: refuses configurations it cannot run, sets the
// initial state and covariance and builds the trail transforms.

#include "odometry/filter/ekf_impl.hpp"

#include <vector>

#include "util/error.hpp"

namespace odometry {
namespace ekf_detail {
namespace {

// A list of any other length, an empty one included, counts as not configured: the caller then
// leaves the default in place without an error.
bool hasThreeValues(const std::vector<double>& values) {
    return values.size() == 3;
}

Eigen::Vector3d vector3(const std::vector<double>& values) {
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

}  // namespace

// Works in dependency order: the layout fixes the block offsets, the sizes follow from it, then
// come the buffers, the state and the covariance. The trail transforms and the inertial part come
// last because they build on those results.
EKFImplementation::EKFImplementation(const Parameters& parameters)
    : noiseScaleSquared(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      parameters(parameters),
      layout(parameters) {
    const ParametersOdometry& o = parameters.odometry;
    // Refuse what the filter cannot run before anything is built.
    if (o.cameraTrailLength < 0) {
        util::throwError("odometry.cameraTrailLength must not be negative, got %d.",
                         o.cameraTrailLength);
    }
    if (o.statePointCount < 0) {
        util::throwError("statePointCount must not be negative, got %d.", o.statePointCount);
    }
    if (o.accumulateStationarySamples && !o.skipPropagationWhenStationary) {
        util::throwError(
            "accumulateStationarySamples requires skipPropagationWhenStationary to be set.");
    }

    camPoseCount = static_cast<int>(layout.camPoseCount);
    pointDimension = static_cast<int>(3 * layout.statePointCount);
    stateSize = static_cast<int>(layout.stateDim());
    const int n = stateSize;
    trailTimeStamps.reserve(static_cast<std::size_t>(camPoseCount) + 1);

    x = Eigen::VectorXd::Zero(n);
    P = Eigen::MatrixXd::Zero(n, n);
    workA = Eigen::MatrixXd::Zero(n, n);
    workB = Eigen::MatrixXd::Zero(n, n);
    workVector = Eigen::VectorXd::Zero(n);
    // The row count of a measurement differs between updates, so the measurement dimension starts
    // at kInitialRows; only the state dimension n is settled here.
    hpBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);
    gainBuffer = Eigen::MatrixXd::Zero(n, kInitialRows);
    solveBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);
    sBuffer = Eigen::MatrixXd::Zero(kInitialRows, kInitialRows);
    hphtBuffer = Eigen::MatrixXd::Zero(kInitialRows, kInitialRows);
    noiseBuffer = Eigen::MatrixXd::Zero(kInitialRows, kInitialRows);
    innovationBuffer = Eigen::VectorXd::Zero(kInitialRows);
    solveVector = Eigen::VectorXd::Zero(kInitialRows);
    activeColumns.reserve(static_cast<std::size_t>(n));
    compactJacobianBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);
    compactRowsBuffer = Eigen::MatrixXd::Zero(n, n);
    compactHpBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);

    // The zero fill above is no valid rotation, so the current pose and the trail poses all start
    // from the unit quaternion, w first.
    const Eigen::Vector4d identity(1.0, 0.0, 0.0, 0.0);
    x.segment<4>(layout.ori) = identity;
    for (int i = 0; i < camPoseCount; ++i) {
        x.segment<4>(layout.camOrientationIndex(i)) = identity;
    }
    // Only the current pose takes the configured position; the trail positions stay at zero.
    if (hasThreeValues(o.initialPosition))
        x.segment<3>(layout.pos) = vector3(o.initialPosition);
    if (hasThreeValues(o.initialVelocity))
        x.segment<3>(layout.vel) = vector3(o.initialVelocity);
    if (hasThreeValues(o.initialGyroscopeBias)) {
        x.segment<3>(layout.bga) = vector3(o.initialGyroscopeBias);
    }
    if (hasThreeValues(o.initialAccelerometerBias)) {
        x.segment<3>(layout.baa) = vector3(o.initialAccelerometerBias);
    }
    // Takes a standard deviation and writes its square, on the diagonal only, so the blocks start
    // uncorrelated. A deviation of 0.1 becomes 0.01 here, and 1.0 after the final scaling if
    // noiseScale is 10.
    const auto setDiagonal = [&](int offset, int size, double standardDeviation) {
        P.diagonal().segment(offset, size).setConstant(standardDeviation * standardDeviation);
    };
    // A negative offset means the state has no such block. Ones are the neutral scale, whereas the
    // zero fill would cancel the accelerometer reading.
    if (layout.bat >= 0) {
        x.segment<3>(layout.bat).setOnes();
        if (hasThreeValues(o.initialAccelerometerTransform)) {
            x.segment<3>(layout.bat) = vector3(o.initialAccelerometerTransform);
        }
        setDiagonal(layout.bat, 3, o.accelerometerTransformStd);
    }
    // The time shift itself starts at zero; only its uncertainty is configured.
    if (layout.sft >= 0)
        setDiagonal(layout.sft, 1, o.initialTimeShiftStd);
    // The offset is a plain member and not part of the state, so it gets no variance and the
    // updates do not estimate it.
    if (hasThreeValues(o.magnetometerOffset))
        magnetometerOffset = vector3(o.magnetometerOffset);
    setDiagonal(layout.pos, 3, o.initialPositionStd);
    setDiagonal(layout.vel, 3, o.initialVelocityStd);
    // A fixed deviation, unlike its neighbours; initializeWithVelocity resets the orientation
    // variance later.
    setDiagonal(layout.ori, 4, 1.0);
    setDiagonal(layout.bga, 3, o.initialGyroscopeBiasStd);
    setDiagonal(layout.baa, 3, o.initialAccelerometerBiasStd);
    for (int i = 0; i < camPoseCount; ++i) {
        setDiagonal(layout.camPositionIndex(i), 3, o.initialTrailPositionStd);
        setDiagonal(layout.camOrientationIndex(i), 4, o.initialTrailOrientationStd);
    }
    // Has to follow the last setDiagonal call, which writes unscaled variances, and must run once
    // only, since the whole filter expects P multiplied by noiseScale².
    P *= noiseScaleSquared;

    buildTrailTransforms();
    // Receives P after the scaling, so that it starts from the same units the filter holds.
    inertial = createEKFInertial(layout.cam, parameters, P);
}

}  // namespace ekf_detail

// Callers get the interface alone; an error thrown for a refused configuration passes through, and
// no filter is returned.
std::unique_ptr<EKF> EKF::create(const Parameters& parameters) {
    return std::make_unique<ekf_detail::EKFImplementation>(parameters);
}

}  // namespace odometry

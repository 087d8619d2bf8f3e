// The magnetometer heading update: only the direction of the field's
// horizontal component in the world frame is measured, against magnetic
// north; the field's magnitude and inclination do not enter.

#include "odometry/filter/ekf_impl.hpp"

#include <cmath>

#include "util/pose_math.hpp"

namespace odometry {
namespace ekf_detail {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kDegreesToRadians = 0.017453292519943295;
// Variance along the expected direction: the unit-vector prediction carries
// no information along itself.
constexpr double kAlongVariance = 100000.0;

}  // namespace

void EKFImplementation::updateMagnetometer(const Eigen::Vector3d& field, double declinationDegrees,
                                           double variance, int poseIndex, double* diagnostics) {
    const int index = checkedPoseIndex(poseIndex);
    const int o = layout.camOrientationIndex(index);
    const Eigen::Vector4d q = x.segment<4>(o);
    Eigen::Matrix<double, 9, 4> dR;
    const Eigen::Matrix3d r = util::quaternionToRotationMatrixWithDerivative<double>(q, dR);
    const Eigen::Vector3d corrected = field - magnetometerOffset;
    const Eigen::Vector3d u = r.transpose() * corrected;
    if (diagnostics) {
        for (int k = 0; k < 3; ++k)
            diagnostics[k] = u(k);
    }
    const double g = std::sqrt(u.x() * u.x() + u.y() * u.y());
    // No horizontal component, or a reading that is not a number.
    if (!(g > 0) || !std::isfinite(g))
        return;
    const Eigen::Vector2d predicted = u.head<2>() / g;

    // The normalisation by g is held fixed in the derivative.
    auto h = workView(poseJacobianBuffer, 2, o + 4);
    h.setZero();
    for (int j = 0; j < 4; ++j)
        h.col(o + j) = (util::rotationMatrixPartial(dR, j).transpose() * corrected).head<2>() / g;

    const double a = kHalfPi - declinationDegrees * kDegreesToRadians;
    const Eigen::Vector2d expected(std::cos(a), std::sin(a));
    Eigen::Matrix2d turn;
    turn << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
    const Eigen::Matrix2d noise =
        turn *
        Eigen::Vector2d(kAlongVariance * noiseScaleSquared, variance * noiseScaleSquared)
            .asDiagonal() *
        turn.transpose();
    const Eigen::Vector2d innovation = expected - predicted;
    update(innovation, h, noise);
}

}  // namespace ekf_detail
}  // namespace odometry

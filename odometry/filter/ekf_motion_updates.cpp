// Motion and stationary measurement updates: velocity, speed, zero velocity,
// stationary gyroscope, vertical velocity and tilt from the accelerometer.

#include "odometry/filter/ekf_impl.hpp"

#include <cmath>

#include "util/pose_math.hpp"

namespace odometry {
namespace ekf_detail {

namespace {

// At or below this norm the velocity has no usable direction, and dividing by the norm would blow
// rounding errors up, so the speed updates leave the filter as it is.
constexpr double kMinimumSpeed = 1e-7;

}  // namespace

void EKFImplementation::updateVelocity(const Eigen::Vector3d& velocity,
                                       const Eigen::Matrix3d& covariance) {
    // The Jacobian ends at the last column it uses, here 3 x 6 with vel = 3, because updateLinear
    // multiplies it by just as many leading entries of x.
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, layout.vel + 3);
    h.block<3, 3>(0, layout.vel).setIdentity();
    // P carries the factor noiseScaleSquared throughout, so the measurement noise must carry it
    // too. The common factor then cancels in the gain.
    const Eigen::Matrix3d noise = noiseScaleSquared * covariance;
    updateLinear(velocity, h, noise);
}

void EKFImplementation::updateZeroVelocity(double variance) {
    // While this flag is set, applyStartupZeroVelocity returns at once: a real rest makes its weak
    // assumption needless.
    zeroVelocityApplied = true;
    updateVelocity(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

// Pulls the velocity towards zero at intervals just after the start. It bypasses
// updateZeroVelocity on purpose of the flag: going through it would set zeroVelocityApplied and
// end the series after one update.
void EKFImplementation::applyStartupZeroVelocity() {
    const ParametersOdometry& o = parameters.odometry;
    if (zeroVelocityApplied)
        return;
    const double t = elapsedTime;
    if (t > o.startupZeroVelocityDuration)
        return;
    if (o.startupZeroVelocityInterval > t - lastStartupZeroVelocityTime)
        return;
    // Stored once the update is certain to run, so calls that are turned away do not push the next
    // one back.
    lastStartupZeroVelocityTime = t;
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, layout.vel + 3);
    h.block<3, 3>(0, layout.vel).setIdentity();
    // The standard deviation grows by a factor e per time constant, so the pull fades smoothly. At
    // t equal to the time constant the variance is e² ≈ 7.4 times its initial value.
    const double variance = std::exp(2.0 * t / o.startupZeroVelocityTimeConstant) *
                            noiseScaleSquared * o.startupZeroVelocityVariance;
    const Eigen::Matrix3d noise = variance * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    updateLinear(zero, h, noise);
}

// Treats the reading as pure bias, which holds when the device does not rotate. The caller must
// therefore pass a sample, or a mean of samples, taken at rest.
void EKFImplementation::updateStationaryGyro(const Eigen::Vector3d& gyroscope, double variance) {
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, layout.bga + 3);
    h.block<3, 3>(0, layout.bga).setIdentity();
    const Eigen::Matrix3d noise = noiseScaleSquared * variance * Eigen::Matrix3d::Identity();
    updateLinear(gyroscope, h, noise);
}

void EKFImplementation::updateVerticalVelocity(float verticalVelocity, double standardDeviation) {
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(1, layout.vel + 3);
    // With vel = 3 this is column 5, the third velocity component. The horizontal components
    // change just through their correlation with it.
    h(0, layout.vel + 2) = 1.0;
    const Eigen::Matrix<double, 1, 1> measurement(static_cast<double>(verticalVelocity));
    const Eigen::Matrix<double, 1, 1> noise(noiseScaleSquared * standardDeviation *
                                            standardDeviation);
    updateLinear(measurement, h, noise);
    symmetrizeCovariance();
}

void EKFImplementation::updateSpeed(double speed, double variance) {
    updateVelocityNorm(3, speed, variance);
}

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
    updateVelocityNorm(2, speed, variance);
}

// Extended Kalman update for the length of the velocity or of its first two components. With a
// single row the innovation covariance is a scalar, so a division replaces the factorization used
// by updateLinear.
void EKFImplementation::updateVelocityNorm(int components, double speed, double variance) {
    const int vel = layout.vel;
    // For two components the third is set to zero, so that the same norm gives the horizontal
    // speed.
    const Eigen::Vector3d velocity = components == 3 ? Eigen::Vector3d(x.segment<3>(vel))
                                                     : Eigen::Vector3d(x(vel), x(vel + 1), 0.0);
    const double norm = velocity.norm();
    if (norm <= kMinimumSpeed)
        return;
    const Index c = vel + components;
    const Index n = stateSize;
    Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, kMaxInertialSize> h =
        Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, kMaxInertialSize>::Zero(1, c);
    // The derivative of |v| is v / |v|: a velocity of (3, 4, 0) has norm 5 and gives the row (0.6,
    // 0.8, 0).
    h.segment(vel, components) = velocity.head(components).transpose() / norm;
    auto hp = workView(hpBuffer, 1, n);
    hp.noalias() = h * P.topRows(c);
    const double predictedVariance = hp.row(0).head(c).dot(h);
    auto gain = workView(gainBuffer, n, 1);
    // P is symmetric, so the transpose of H P stands in for P Hᵀ. Both hp and the gain must be
    // complete before P changes below.
    gain = hp.transpose() / (predictedVariance + variance * noiseScaleSquared);
    // The innovation compares lengths, not vectors: a measured speed of 4 against a norm of 5
    // gives -1 and shortens the velocity along its own direction.
    x.noalias() += (speed - norm) * gain;
    P.noalias() -= gain * hp;
    normalizeCurrentQuaternion();
}

// Compares the scaled mean reading at rest with bias minus rotated gravity. Gravity points down,
// so a level device with zero bias is expected to read (0, 0, +gravityMagnitude). The correction
// is shared among orientation, bias and, if present, scale according to P.
void EKFImplementation::updateTiltFromAccelerometer(const Eigen::Vector3d& meanAccelerometer,
                                                    double variance) {
    const int baa = layout.baa, bat = layout.bat, ori = layout.ori;
    // An absent BAT block has offset -1, so the maximum falls back to BAA: 13 + 3 = 16 columns, or
    // 16 + 3 = 19 with BAT.
    const Index c = std::max(baa, bat) + 3;
    const Index n = stateSize;
    Eigen::Matrix<double, 9, 4> dR;
    const Eigen::Matrix3d r =
        util::quaternionToRotationMatrixWithDerivative<double>(x.segment<4>(ori), dR);
    const Eigen::Vector3d gravity(0.0, 0.0, -parameters.odometry.gravityMagnitude);
    const Eigen::Vector3d measured =
        bat >= 0 ? Eigen::Vector3d(x.segment<3>(bat).cwiseProduct(meanAccelerometer))
                 : meanAccelerometer;
    const Eigen::Vector3d residual = measured - (x.segment<3>(baa) - r * gravity);

    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, c);
    for (int j = 0; j < 4; ++j)
        h.col(ori + j) = -util::rotationMatrixPartial(dR, j) * gravity;
    h.block<3, 3>(0, baa).setIdentity();
    // The scale multiplies the measured side of the residual. Moved over to the predicted side,
    // its derivative gets the minus sign.
    if (bat >= 0)
        h.block<3, 3>(0, bat) = -meanAccelerometer.asDiagonal().toDenseMatrix();
    const Eigen::Matrix3d noise = variance * noiseScaleSquared * Eigen::Matrix3d::Identity();

    // The model is not linear in the quaternion, so updateLinear, which forms z - H x, would
    // compute the wrong innovation. This call fills hpBuffer and the factorization that the next
    // steps read.
    computeInnovationCovariance(h, noise);
    auto hp = workView(hpBuffer, 3, n);
    auto solved = workView(solveBuffer, 3, n);
    factorization.solve(hp, solved);
    auto gain = workView(gainBuffer, n, 3);
    gain = solved.transpose();
    x.noalias() += gain * residual;
    // The last argument makes addProduct subtract, giving P - K H P. The quaternion is left
    // unnormalised here; predict normalises it after the remaining updates of the hand-over.
    addProduct(P.leftCols(stateSize), gain, hp, true);
}

}  // namespace ekf_detail
}  // namespace odometry

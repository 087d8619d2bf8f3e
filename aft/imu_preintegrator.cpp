/*
 * Integrates IMU readings step by step into a state, its covariance and its Jacobian, and turns
 * the outcome into a whitened factor between the two ends of the interval. `reset` stores the
 * start state and clears P and J; `integrate` then advances x, P and J together and copies x into
 * the separate members that `predict` and the factor code read. `makeLinearFactor` reduces P and J
 * to 15 tangent directions per key frame, and the two other factor queries pass its result on
 * through `recovery()`. A factor can be formed only after noise has entered P, so at least one
 * step must follow a reset.
 */
#include "aft/imu_preintegrator.hpp"

#include <array>
#include <cmath>

#include <Eigen/Cholesky>

#include "slam/optimization/quaternion.hpp"

namespace aft {

namespace {

using Eigen::Matrix;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using Matrix16 = Matrix<double, 16, 16>;
using Matrix15 = Matrix<double, 15, 15>;
using Vector16 = Matrix<double, 16, 1>;
namespace so = slam::optimization;

// Offsets into the 16-state.
constexpr int kPosition = 0;
constexpr int kOrientation = 3;
constexpr int kVelocity = 7;
constexpr int kGyroscopeBias = 10;
constexpr int kAccelerometerBias = 13;

// The variance of a noise whose weight is an inverse standard deviation
// (zero for an infinite weight).
double inverseSquare(float weight) {
    // A weight of 50 gives 1/2500 = 0.0004. A weight of 0 gives infinity, which spreads into P
    // with the first step and makes `isValid` refuse the state.
    const double w = weight;
    return 1.0 / (w * w);
}

class ImuPreIntegratorEKF : public ImuPreIntegratorBase {
public:
    explicit ImuPreIntegratorEKF(const slam::ResidualWeights& weights) : weights(weights) {
        Q.setZero();
        Q.block<3, 3>(0, 0).diagonal().setConstant(inverseSquare(weights.imuVelocityWeight));
        Q.block<3, 3>(3, 3).diagonal().setConstant(inverseSquare(weights.imuRotationWeight));
        const double gyroscopeWalk = double(weights.gyroscopeBiasWalk);
        const double accelerometerWalk = double(weights.accelerometerBiasWalk);
        // The test also fails for NaN, which leaves the block at zero. The matching bias block of
        // P then never grows, the covariance stays singular and `makeLinearFactor` returns false.
        if (gyroscopeWalk * gyroscopeWalk > 0)
            Q.block<3, 3>(6, 6).diagonal().setConstant(gyroscopeWalk * gyroscopeWalk);
        if (accelerometerWalk * accelerometerWalk > 0)
            Q.block<3, 3>(9, 9).diagonal().setConstant(accelerometerWalk * accelerometerWalk);
        positionJitter = inverseSquare(weights.imuPositionWeight);
        // E_i·q = q ⊗ e_i: the right product matrices of the unit pure quaternions.
        for (int i = 0; i < 3; ++i) {
            Vector4d e = Vector4d::Zero();
            e(i) = 1;
            E[i] = so::quaternionRightMatrix<double>(e);
        }
        F.setIdentity();
        G.setZero();
        reset(util::SE3(), VelocityBiasValues::Zero());
    }

    // `checkpoint` must come last: it packs the members set here into x, so an earlier call would
    // start x from the previous interval's values. F and G are not touched and keep the last
    // step's values.
    void reset(const util::SE3& pose, const VelocityBiasValues& velocityBias) override {
        startPosition = pose.translation;
        startOrientation = pose.rotation.coeffs();
        deltaPosition.setZero();
        orientation = startOrientation;
        startVelocityBias = velocityBias;
        this->velocityBias = velocityBias;
        elapsedTime = 0;
        checkpoint();
    }

    void integrate(double dt, const ImuSample& sample) override;

    void predict(util::SE3& pose, VelocityBiasValues& velocityBiasOut) const override {
        pose.translation = startPosition + deltaPosition;
        pose.rotation.coeffs() = orientation;
        velocityBiasOut = velocityBias;
    }

    Eigen::MatrixXd covariance() const override { return P; }
    Eigen::VectorXd state() const override { return x; }

    bool makeImuFactor(NonLinearRecoveredImuFactor& out) override {
        LinearImuFactorA linear;
        if (!makeLinearFactor(linear))
            return false;
        return recovery().recoverFromLinear(linear, out);
    }

    bool makeLinearizedImuFactor(LinearImuFactorB& out) override {
        LinearImuFactorA linear;
        if (!makeLinearFactor(linear))
            return false;
        return recovery().linearize(linear, out);
    }

    bool makeLinearFactor(LinearImuFactorA& out) override;

    bool isValid() const override {
        if (!x.allFinite() || !P.allFinite())
            return false;
        // The first step after a reset puts nothing but the jitter dt²/w² into this block, because
        // velocity noise reaches the position one step later. With a position weight of 100 and dt
        // = 0.01 that is 1e-4 · 1e-4 = 1e-8, which passes; a weight of 1e5 gives 1e-14, which does
        // not.
        return (P.block<3, 3>(kPosition, kPosition).array().abs() > 1e-12).any();
    }

    void checkpoint() override {
        x << deltaPosition, orientation, velocityBias;
        checkpointState = x;
        P.setZero();
        J.setIdentity();
    }

    const Matrix16& lastTransition() const override { return F; }
    const Matrix<double, 16, 12>& lastNoiseJacobian() const override { return G; }
    const Matrix16& stateJacobian() const override { return J; }
    float elapsed() const override { return elapsedTime; }

private:
    // The argument bundle of the recovery at the start state and the prediction.
    struct RecoveryPoint {
        util::SE3 startPose, endPose;
        Matrix<double, 15, 1> zero = Matrix<double, 15, 1>::Zero();
    };

    // The returned bundle holds references into this object, which is why the poses and the
    // predicted values are members and not locals. It has to be used before the next step or reset
    // changes them.
    ImuFactorRecovery recovery() {
        point.startPose = util::SE3(startPosition, Eigen::Quaterniond(startOrientation));
        predict(point.endPose, predictedVelocityBias);
        return ImuFactorRecovery{point.startPose,       point.endPose, startVelocityBias,
                                 predictedVelocityBias, elapsedTime,   point.zero};
    }

    // M ← F·M for the last step's F, using its sparsity: F is the identity but
    // for the blocks set in `integrate`.
    template <int Cols>
    void applyTransition(Matrix<double, 16, Cols>& M) const {
        // The velocity rows are built in a copy and written back last: the position needs the old
        // velocity, and both velocity and orientation need the old orientation rows. The bias rows
        // pass through unchanged.
        Matrix<double, 3, Cols> velocityRows = M.template middleRows<3>(kVelocity);
        velocityRows.noalias() += Fvq * M.template middleRows<4>(kOrientation);
        velocityRows.noalias() += Fvbg * M.template middleRows<3>(kGyroscopeBias);
        velocityRows.noalias() += Fvba * M.template middleRows<3>(kAccelerometerBias);
        M.template middleRows<3>(kPosition) += stepDt * M.template middleRows<3>(kVelocity);
        Matrix<double, 4, Cols> orientationRows;
        orientationRows.noalias() = Rdq * M.template middleRows<4>(kOrientation);
        orientationRows.noalias() += Fqbg * M.template middleRows<3>(kGyroscopeBias);
        M.template middleRows<4>(kOrientation) = orientationRows;
        M.template middleRows<3>(kVelocity) = velocityRows;
    }

    slam::ResidualWeights weights;
    Matrix<double, 12, 12> Q;
    double positionJitter = 0;
    std::array<Eigen::Matrix4d, 3> E;

    VelocityBiasValues startVelocityBias, velocityBias;
    Vector3d startPosition, deltaPosition;
    Vector4d startOrientation, orientation;
    float elapsedTime = 0;

    Vector16 x, checkpointState;
    Matrix16 P, J, F;
    Matrix<double, 16, 12> G;

    // The non-identity blocks of the last step's F, and its dt.
    double stepDt = 0;
    Eigen::Matrix4d Rdq;
    Matrix<double, 4, 3> Fqbg;
    Matrix<double, 3, 4> Fvq;
    Matrix3d Fvbg, Fvba;

    RecoveryPoint point;
    VelocityBiasValues predictedVelocityBias;
};

void ImuPreIntegratorEKF::integrate(double dt, const ImuSample& sample) {
    // Written as a negation so that a NaN dt is refused too.
    if (!(dt > 0))
        return;
    const Vector3d omega = sample.angularVelocity.cast<double>();
    const Vector3d a = sample.acceleration.cast<double>();
    // Copies from before the step: x is overwritten below while the noise Jacobian still needs the
    // old q.
    const Vector4d q = x.segment<4>(kOrientation);
    const Vector3d v = x.segment<3>(kVelocity);
    const Vector3d bg = x.segment<3>(kGyroscopeBias);
    const Vector3d ba = x.segment<3>(kAccelerometerBias);

    const Vector4d dq = so::quaternionExp<double>(Vector3d((omega - bg) * dt));
    Rdq = so::quaternionRightMatrix<double>(dq);
    const Vector4d qNew = Rdq * q;
    Matrix<double, 9, 4> dR;
    const Matrix3d R = so::rotationMatrixWithJacobian<double>(qNew, dR);
    const Vector3d aCorrected = a - ba;
    // Gravity cancels the reaction that the accelerometer reads: level and at rest, R·a is (0, 0,
    // g) and the velocity does not change.
    const Vector3d g(0, 0, -double(weights.gravity));

    // The position moves with the velocity before the step.
    x.segment<3>(kPosition) += v * dt;
    x.segment<3>(kVelocity) = v + (R * aCorrected + g) * dt;
    x.segment<4>(kOrientation) = qNew;

    stepDt = dt;
    for (int k = 0; k < 4; ++k)
        Fvq.col(k) = dt * (so::rotationMatrixPartial<double>(dR, k) * aCorrected);
    // The loop above differentiates by the new q. Since the new q is Rdq times the old one, the
    // product with Rdq on the right gives the derivative by the old q, on which F acts.
    Fvq = (Fvq * Rdq).eval();
    // The gyroscope noise turns q by q ⊗ e_i ⊗ dq·dt/2: the derivative of the
    // exponential to first order in the step's rotation.
    Matrix<double, 4, 3> Gq;
    for (int i = 0; i < 3; ++i)
        Gq.col(i) = (0.5 * dt) * (Rdq * (E[static_cast<std::size_t>(i)] * q));
    const Matrix3d Gv = Fvq * Gq;
    Fqbg = -Gq;
    Fvbg = -Gv;
    Fvba = -dt * R;

    // F and G are assembled for the inspection accessors; the propagation below works from the
    // separate blocks. A change to a block's formula has to reach both uses.
    F.setIdentity();
    F.block<3, 3>(kPosition, kVelocity).diagonal().setConstant(dt);
    F.block<4, 4>(kOrientation, kOrientation) = Rdq;
    F.block<4, 3>(kOrientation, kGyroscopeBias) = Fqbg;
    F.block<3, 4>(kVelocity, kOrientation) = Fvq;
    F.block<3, 3>(kVelocity, kGyroscopeBias) = Fvbg;
    F.block<3, 3>(kVelocity, kAccelerometerBias) = Fvba;
    G.setZero();
    G.block<3, 3>(kVelocity, 0) = dt * R;
    G.block<4, 3>(kOrientation, 3) = Gq;
    G.block<3, 3>(kVelocity, 3) = Gv;
    G.block<3, 3>(kGyroscopeBias, 6).setIdentity();
    G.block<3, 3>(kAccelerometerBias, 9).setIdentity();

    // P ← F·P·Fᵀ + G·Q·Gᵀ, with P symmetric: F·(F·P)ᵀ.
    applyTransition(P);
    P.transposeInPlace();
    applyTransition(P);
    // Q's blocks are multiples of the identity, so one diagonal entry stands for each block and
    // G·Q·Gᵀ reduces to a few small products.
    const double accelerometerVariance = Q(0, 0);
    const double gyroscopeVariance = Q(3, 3);
    P.block<3, 3>(kVelocity, kVelocity).noalias() +=
        (accelerometerVariance * dt * dt) * (R * R.transpose());
    P.block<3, 3>(kVelocity, kVelocity).noalias() += gyroscopeVariance * (Gv * Gv.transpose());
    P.block<4, 4>(kOrientation, kOrientation).noalias() +=
        gyroscopeVariance * (Gq * Gq.transpose());
    // One gyroscope noise moves both orientation and velocity, so their errors are correlated. The
    // block and its transpose are both added because the transpose trick of the next step relies
    // on a symmetric P.
    const Matrix<double, 4, 3> cross = gyroscopeVariance * (Gq * Gv.transpose());
    P.block<4, 3>(kOrientation, kVelocity) += cross;
    P.block<3, 4>(kVelocity, kOrientation) += cross.transpose();
    // The walk variance is added per step and not scaled by dt: a walk of 1e-4 adds 1e-8 each
    // time, 1e-6 after 100 steps.
    P.block<3, 3>(kGyroscopeBias, kGyroscopeBias).diagonal().array() += Q(6, 6);
    P.block<3, 3>(kAccelerometerBias, kAccelerometerBias).diagonal().array() += Q(9, 9);
    P.block<3, 3>(kPosition, kPosition).diagonal().array() += dt * dt * positionJitter;
    applyTransition(J);

    // The members must follow x here, since `predict` and `makeLinearFactor` read them and not x.
    deltaPosition = x.segment<3>(kPosition);
    orientation = x.segment<4>(kOrientation);
    velocityBias = x.segment<9>(kVelocity);
    elapsedTime = float(double(elapsedTime) + dt);
}

bool ImuPreIntegratorEKF::makeLinearFactor(LinearImuFactorA& out) {
    // A1 maps a perturbation of the 16-state at the end to the end tangent
    // vector, M0 the start tangent vector to a perturbation at the start.
    Matrix<double, 15, 16> A1 = Matrix<double, 15, 16>::Zero();
    A1.block<3, 3>(0, kPosition).setIdentity();
    A1.block<3, 4>(3, kOrientation) = so::quaternionPlusJacobian<double>(orientation).transpose();
    A1.block<9, 9>(6, kVelocity).setIdentity();
    Matrix<double, 16, 15> M0 = Matrix<double, 16, 15>::Zero();
    M0.block<3, 3>(kPosition, 0).setIdentity();
    M0.block<4, 3>(kOrientation, 3) = so::quaternionPlusJacobian<double>(startOrientation);
    M0.block<9, 9>(kVelocity, 6).setIdentity();
    // Read from the right: start tangent vector to 16-state, through the interval, back to the end
    // tangent vector. The quaternion has four entries for three degrees of freedom, so P is
    // likewise reduced to 15 dimensions before it is factored.
    const Matrix15 phi = A1 * J * M0;
    const Matrix15 sigma = A1 * P * A1.transpose();
    // A covariance that is not finite or not positive definite (no step, a
    // zero noise weight, a NaN sample) gives no factor rather than a
    // meaningless one.
    if (!sigma.allFinite() || !phi.allFinite())
        return false;
    const Eigen::LLT<Matrix15> llt(sigma);
    if (llt.info() != Eigen::Success)
        return false;
    // S = L⁻¹ for Σ = L·Lᵀ scales deviations to unit variance. In one dimension, Σ = 4 gives L = 2
    // and S = 0.5, so a deviation of 2 counts as a residual of 1.
    const Matrix15 S = llt.matrixL().solve(Matrix15::Identity());
    if (!S.allFinite())
        return false;

    LinearImuFactorA result;
    result.referenceOrientation1 = startOrientation;
    result.referenceOrientation2 = orientation;
    result.residualMatrix.leftCols<15>() = -S * phi;
    result.residualMatrix.rightCols<15>() = S;
    Matrix<double, 30, 1> t;
    t << tangentReference(startPosition, startVelocityBias),
        tangentReference(startPosition + deltaPosition, velocityBias);
    // Chosen so that matrix · t + offset is zero when both key frames sit at the start state and
    // the prediction.
    result.residualOffset = -result.residualMatrix * t;
    if (!result.residualOffset.allFinite())
        return false;
    out = result;
    return true;
}

}  // namespace

std::unique_ptr<ImuPreIntegratorBase> createImuPreIntegrator(const slam::ResidualWeights& weights) {
    return std::make_unique<ImuPreIntegratorEKF>(weights);
}

}  // namespace aft

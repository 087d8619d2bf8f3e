// Initialisation at a pose, covariance and quaternion maintenance, the
// inertial-state copies and the status text.

#include "odometry/filter/ekf_impl.hpp"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include <Eigen/Eigenvalues>

#include "util/error.hpp"

namespace odometry {
namespace ekf_detail {

// Overwrites the mean orientation of the current state and of the first camPoseCount camera poses.
// In P only the 4×4 block of the current orientation is reset; its cross-covariances and the
// blocks of the camera poses keep their values.
void EKFImplementation::setOrientationEverywhere(const Eigen::Vector4d& orientation,
                                                 bool uniformVariance) {
    const ParametersOdometry& o = parameters.odometry;
    x.segment<4>(layout.ori) = orientation;
    for (int i = 0; i < camPoseCount; ++i) {
        x.segment<4>(layout.camOrientationIndex(i)) = orientation;
    }
    const double variance = o.orientationResetStd * o.orientationResetStd * noiseScaleSquared;
    // The factor scales the variance of the fourth quaternion component alone. With a reset
    // deviation of 0.1, a noise scale of 1 and a factor of 0.01, the diagonal is 0.01, 0.01, 0.01,
    // 0.0001.
    const double zFactor = uniformVariance ? 1.0 : o.orientationResetZFactor;
    P.block<4, 4>(layout.ori, layout.ori) =
        Eigen::Vector4d(1.0, 1.0, 1.0, zFactor).asDiagonal() * variance;
}

void EKFImplementation::initializeWithVelocity(const Eigen::Vector3d& position,
                                               const Eigen::Vector4d& orientation,
                                               const Eigen::Vector3d& velocity,
                                               bool uniformVariance) {
    setOrientationEverywhere(orientation, uniformVariance);
    setPose(position, orientation, -1);
    x.segment<3>(layout.vel) = velocity;
}

void EKFImplementation::initializeAtRest(const Eigen::Vector3d& position,
                                         const Eigen::Vector4d& orientation, bool uniformVariance) {
    initializeWithVelocity(position, orientation, Eigen::Vector3d::Zero(), uniformVariance);
}

// With zero variance and zero cross-covariance, a Kalman gain has nothing to act on in these rows,
// so updates leave the bias means as they are. The inertial propagation adds the bias walk
// variance to the BGA and BAA diagonals at each step, so those two stay locked only while their
// random walk deviations are not positive.
void EKFImplementation::lockBiases() {
    const auto zero = [&](int offset) {
        P.middleRows<3>(offset).setZero();
        P.middleCols<3>(offset).setZero();
    };
    zero(layout.bga);
    zero(layout.baa);
    if (layout.bat >= 0)
        zero(layout.bat);
}

void EKFImplementation::symmetrizeCovariance() {
    // The average is built in workA because P is read through its own transpose. After the swap
    // workA holds the old covariance, so its contents must not be relied on.
    workA.noalias() = 0.5 * (P + P.transpose());
    P.swap(workA);
}

void EKFImplementation::normalizeCurrentQuaternion() {
    auto q = x.segment<4>(layout.ori);
    const double squaredNorm = q.squaredNorm();
    // The test is false for a zero or NaN norm, which leaves the quaternion unchanged instead of
    // dividing by it.
    if (squaredNorm > 0.0)
        q /= std::sqrt(squaredNorm);
}

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
    normalizeCurrentQuaternion();
    if (currentOnly)
        return;
    for (int i = 0; i < camPoseCount; ++i) {
        auto q = x.segment<4>(layout.camOrientationIndex(i));
        const double squaredNorm = q.squaredNorm();
        if (squaredNorm > 0.0)
            q /= std::sqrt(squaredNorm);
    }
}

// Carries the covariance through the normalisation q/|q| as P ← J P Jᵀ. The norm is read from x,
// so this has to run before the mean is normalised; afterwards the norm is 1 and the 1/|q| scaling
// is lost.
void EKFImplementation::projectQuaternionAt(int index) {
    const Eigen::Vector4d q = x.segment<4>(index);
    const double squaredNorm = q.squaredNorm();
    if (!(squaredNorm > 0.0))
        return;
    const double norm = std::sqrt(squaredNorm);
    const Eigen::Vector4d u = q / norm;
    // J removes the variance along q and divides the rest by the norm. For q = (2, 0, 0, 0) it is
    // diag(0, 0.5, 0.5, 0.5), so a variance of 4 in the second component becomes 1 and that of the
    // first becomes 0.
    const Eigen::Matrix4d j = (Eigen::Matrix4d::Identity() - u * u.transpose()) / norm;
    const Eigen::Index n = P.rows();
    for (Eigen::Index c = 0; c < n; ++c) {
        const Eigen::Vector4d column = P.block<4, 1>(index, c);
        P.block<4, 1>(index, c) = j * column;
    }
    // This pass works on the result of the first, so the quaternion's own block gets J on both
    // sides and its cross-covariances get it once.
    for (Eigen::Index r = 0; r < n; ++r) {
        const Eigen::RowVector4d row = P.block<1, 4>(r, index);
        P.block<1, 4>(r, index) = row * j.transpose();
    }
}

void EKFImplementation::projectQuaternionCovariance(bool currentOnly) {
    projectQuaternionAt(layout.ori);
    if (currentOnly)
        return;
    for (int i = 0; i < camPoseCount; ++i)
        projectQuaternionAt(layout.camOrientationIndex(i));
}

void EKFImplementation::setTime(double time) {
    startTime = time;
    lastTime = time;
    elapsedTime = 0.0;
    notStarted = false;
}

// The solver reads only the lower triangle of P, so asymmetry goes unnoticed here. There is no
// tolerance: an eigenvalue of -1e-18 already gives false, as does a failed decomposition.
bool EKFImplementation::isPositiveSemiDefinite() {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    return !(solver.eigenvalues().array() < 0.0).any();
}

void EKFImplementation::getInertialState(Eigen::VectorXd& state,
                                         Eigen::MatrixXd& covariance) const {
    const int cam = layout.cam;
    state = x.head(cam);
    covariance = P.topLeftCorner(cam, cam);
}

// Both inputs need at least layout.cam rows. The camera poses in x and their cross-covariances in
// P are not rewritten; only the trail's time stamps are dropped.
void EKFImplementation::setInertialState(const Eigen::VectorXd& state,
                                         const Eigen::MatrixXd& covariance) {
    const int cam = layout.cam;
    x.head(cam) = state.head(cam);
    P.topLeftCorner(cam, cam) = covariance.topLeftCorner(cam, cam);
    trailTimeStamps.clear();
}

std::string EKFImplementation::stateAsString() const {
    const Eigen::VectorXd variances = P.diagonal().head(layout.cam);
    std::stringstream text;
    const EkfVariable blocks[] = {EkfVariable::POS, EkfVariable::VEL, EkfVariable::ORI,
                                  EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT,
                                  EkfVariable::SFT};
    for (const EkfVariable block : blocks) {
        const int offset = layout.index(block);
        if (offset < 0)
            continue;
        const int size = block == EkfVariable::ORI ? 4 : (block == EkfVariable::SFT ? 1 : 3);
        text << ekfVariableNames[static_cast<int>(block)] << " ";
        for (int k = 0; k < size; ++k) {
            text << std::setprecision(3) << x(offset + k) << " ";
        }
        const auto blockVariances = variances.segment(offset, size);
        if ((blockVariances.array() < 0.0).any())
            text << " [NEGATIVE VARIANCE] ";
        const double largest = blockVariances.maxCoeff();
        // The deviation comes from the largest variance of the block. Variances -1, 4, 1 print the
        // warning and 2, while a block with only negative ones prints NaN.
        const double deviation =
            largest < 0.0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(largest);
        text << " [" << std::setprecision(2) << deviation << "], ";
        if (block == EkfVariable::ORI)
            text << "\n ";
    }
    // Once fixed is set, the precision counts decimals instead of significant digits: 12.3456
    // prints as 12.346 here but as 12.3 in the state values above.
    text << std::fixed << std::setprecision(3) << "t " << elapsedTime;
    if (stationary)
        text << " [stat.]";
    return text.str();
}

}  // namespace ekf_detail
}  // namespace odometry

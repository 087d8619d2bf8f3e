#ifndef TAVIREL_TESTS_SLAM_OPTIMIZATION_RESIDUAL_KIND_CASES_HPP
#define TAVIREL_TESTS_SLAM_OPTIMIZATION_RESIDUAL_KIND_CASES_HPP

// One builder per residual-block kind: a record with a random state at which
// its residual is zero (computed here with Eigen's quaternions, independently
// of the code under test), every world position shifted by a chosen origin,
// both precisions of the kind's evaluation bound to the record, and a maker
// of the kind's Ceres error term over the same record.

#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Geometry>

#include "slam/optimization/ceres_error_terms.hpp"
#include "slam/optimization/imu_factor.hpp"
#include "slam/optimization/orientation_priors.hpp"
#include "slam/optimization/pose_graph_residuals.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "slam/optimization/reprojection_residuals.hpp"
#include "slam/optimization/vio_factor.hpp"
#include "tests/support/residual_block_check.hpp"

namespace residual_cases {

using test_support::ParameterBlocks;
using test_support::RandomInputs;
using test_support::ResidualFunction;
using test_support::values;

inline Eigen::Quaterniond quaternion(const Eigen::Vector4d& q) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}
inline Eigen::Vector4d stored(const Eigen::Quaterniond& q) {
    return q.coeffs();
}

// Single-precision copies of test values. GCC 12's SLP vectorizer drops a
// narrowing to float whose result is widened again right after (seen at -O2
// and above), so the rounding passes through a volatile.
inline float toFloat(double x) {
    volatile float rounded = static_cast<float>(x);
    return rounded;
}
template <class Derived>
Eigen::Matrix<float, Derived::RowsAtCompileTime, Derived::ColsAtCompileTime> toFloat(
    const Eigen::MatrixBase<Derived>& m) {
    Eigen::Matrix<float, Derived::RowsAtCompileTime, Derived::ColsAtCompileTime> out(m.rows(),
                                                                                     m.cols());
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            out(i, j) = toFloat(m(i, j));
    }
    return out;
}

struct Instance {
    ParameterBlocks blocks;
    int residualCount = 0;
    ResidualFunction<double> evaluateDouble;
    ResidualFunction<float> evaluateFloat;
    // A new Ceres term over a copy of the record; it may refer to weights the
    // instance keeps, so it must not outlive the instance.
    std::function<slam::optimization::CeresErrorTerm()> makeCeresTerm;
    std::shared_ptr<const void> keepAlive;
};

// Both instances of Kind::evaluate bound to a copy of the record (and, for
// the kinds with noise weights, of the weights); `keepAlive` owns what the
// record points to.
template <class Kind>
Instance bindKind(const Kind& record, ParameterBlocks blocks,
                  std::shared_ptr<const void> keepAlive = nullptr) {
    Instance out;
    out.blocks = std::move(blocks);
    out.residualCount = Kind::kResidualCount;
    out.evaluateDouble = [record, keepAlive](const double* const* p, double* r, double** j) {
        return Kind::evaluate(record, p, r, j);
    };
    out.evaluateFloat = [record, keepAlive](const double* const* p, float* r, float** j) {
        return Kind::evaluate(record, p, r, j);
    };
    out.makeCeresTerm = [record] { return slam::optimization::makeCeresErrorTerm(record); };
    out.keepAlive = keepAlive;
    return out;
}

template <class Kind>
Instance bindKind(const Kind& record, const slam::ResidualWeights& weights,
                  ParameterBlocks blocks) {
    Instance out;
    out.blocks = std::move(blocks);
    out.residualCount = Kind::kResidualCount;
    out.evaluateDouble = [record, weights](const double* const* p, double* r, double** j) {
        return Kind::evaluate(record, weights, p, r, j);
    };
    out.evaluateFloat = [record, weights](const double* const* p, float* r, float** j) {
        return Kind::evaluate(record, weights, p, r, j);
    };
    const auto kept = std::make_shared<const slam::ResidualWeights>(weights);
    out.keepAlive = kept;
    out.makeCeresTerm = [record, kept] {
        return slam::optimization::makeCeresErrorTerm(record, *kept);
    };
    return out;
}

// Moderate IMU weights, so that residuals and Jacobians stay of order 1–1000.
inline slam::ResidualWeights testWeights() {
    slam::ResidualWeights w;
    w.huberScale = 1.5f;
    w.gravity = 9.819f;
    w.imuPositionWeight = 100;
    w.imuVelocityWeight = 3;
    w.imuRotationWeight = 50;
    w.accelerometerBiasWalk = 0.01f;
    w.gyroscopeBiasWalk = 0.02f;
    w.gaugeFixWeight = 143.853f;
    return w;
}

// Camera-frame point on the observed ray: the projection of z·(o_x, o_y, 1)
// is the float observation itself.
inline Instance reprojectionError(RandomInputs& r, const Eigen::Vector3d& origin, bool withMotion) {
    slam::optimization::ReprojectionError record;
    record.observation =
        Eigen::Vector2f(toFloat(r.uniform(-0.8, 0.8)), toFloat(r.uniform(-0.6, 0.6)));
    record.sqrtInformation = toFloat(r.sqrtInformation(2));
    const Eigen::Vector3d tk = origin + r.vector3(3);
    const Eigen::Vector4d qk = r.orientation();
    const Eigen::Vector3d tc = r.vector3(0.2);
    const Eigen::Vector4d qc = r.orientation();
    const Eigen::Vector3d observed =
        r.uniform(2, 5) * Eigen::Vector3d(record.observation.x(), record.observation.y(), 1);
    Eigen::Vector3d pc = observed;
    std::shared_ptr<slam::KeyFrameMotion> motion;
    if (withMotion) {
        motion = std::make_shared<slam::KeyFrameMotion>();
        motion->angularVelocity = r.vector3(1);
        motion->velocity = r.vector3(1);
        record.timeOffset = toFloat(r.uniform(0.005, 0.02));
        record.motion = motion.get();
        const double tau = record.timeOffset;
        const Eigen::Matrix3d a =
            Eigen::Matrix3d::Identity() +
            tau * (Eigen::Matrix3d() << 0, -motion->angularVelocity.z(),
                   motion->angularVelocity.y(), motion->angularVelocity.z(), 0,
                   -motion->angularVelocity.x(), -motion->angularVelocity.y(),
                   motion->angularVelocity.x(), 0)
                      .finished();
        pc = a.inverse() * (observed - tau * motion->velocity);
    }
    const Eigen::Vector3d pb = quaternion(qc).conjugate() * (pc - tc);
    const Eigen::Vector3d p = tk + quaternion(qk) * pb;
    return bindKind(record, {values(tk), values(qk), values(p), values(tc), values(qc)}, motion);
}

// A point on the observed ray at the observed depth: h = K·p_c = (0, 0, 1/ρ).
inline Instance reprojectionErrorWithDepth(RandomInputs& r, const Eigen::Vector3d& origin) {
    slam::optimization::ReprojectionErrorWithDepth record;
    record.rayRotation = toFloat(quaternion(r.orientation()).toRotationMatrix());
    record.inverseDepth = toFloat(1 / r.uniform(2, 5));
    record.sqrtInformation = toFloat(r.sqrtInformation(3));
    record.cameraPose = util::SE3(r.vector3(0.2), quaternion(r.orientation()));
    const Eigen::Vector3d tk = origin + r.vector3(3);
    const Eigen::Vector4d qk = r.orientation();
    const Eigen::Vector3d pc = record.rayRotation.cast<double>().inverse() *
                               Eigen::Vector3d(0, 0, 1.0 / record.inverseDepth);
    const Eigen::Vector3d pb =
        record.cameraPose.rotation.conjugate() * (pc - record.cameraPose.translation);
    const Eigen::Vector3d p = tk + quaternion(qk) * pb;
    return bindKind(record, {values(tk), values(qk), values(p)});
}

// Two poses and the relative pose measured between them.
template <class Kind>
Kind measuredRelativePose(RandomInputs& r, const Eigen::Vector3d& origin, ParameterBlocks& blocks) {
    Kind record;
    const Eigen::Vector3d pA = origin + r.vector3(3), pB = origin + r.vector3(3);
    const Eigen::Vector4d qA = r.orientation(), qB = r.orientation();
    record.relativePosition = quaternion(qB).conjugate() * (pA - pB);
    record.relativeOrientation = stored(quaternion(qB).conjugate() * quaternion(qA));
    record.sqrtInformation = toFloat(r.sqrtInformation(6));
    blocks = {values(pA), values(qA), values(pB), values(qB)};
    return record;
}

inline Instance poseGraphConstraint(RandomInputs& r, const Eigen::Vector3d& origin) {
    ParameterBlocks blocks;
    const auto record =
        measuredRelativePose<slam::optimization::PoseGraphConstraint>(r, origin, blocks);
    return bindKind(record, blocks);
}

inline Instance robustPoseGraphConstraint(RandomInputs& r, const Eigen::Vector3d& origin) {
    ParameterBlocks blocks;
    auto record =
        measuredRelativePose<slam::optimization::RobustPoseGraphConstraint>(r, origin, blocks);
    record.switchPriorWeight = toFloat(r.uniform(0.5, 2));
    blocks.push_back({1.0});  // switched fully on
    return bindKind(record, blocks);
}

inline Instance posePrior(RandomInputs& r, const Eigen::Vector3d& origin) {
    slam::optimization::PosePrior record;
    record.meanPosition = origin + r.vector3(3);
    record.meanOrientation = r.orientation();
    record.sqrtInformation = toFloat(r.sqrtInformation(6));
    return bindKind(record, {values(record.meanPosition), values(record.meanOrientation)});
}

inline Instance absolutePositionPrior(RandomInputs& r, const Eigen::Vector3d& origin) {
    slam::optimization::AbsolutePositionPrior record;
    const Eigen::Vector3d p = origin + r.vector3(3);
    const Eigen::Vector4d q = r.orientation();
    record.leverArm = toFloat(r.vector3(1));
    record.measuredPosition = p + quaternion(q) * record.leverArm.cast<double>();
    record.sqrtInformation = toFloat(r.sqrtInformation(3));
    return bindKind(record, {values(p), values(q)});
}

// The orientation is chosen after the (float) basis, so that the up axis seen
// in the body frame is exactly perpendicular to it; any yaw on top.
inline Instance gravityPrior(RandomInputs& r, const Eigen::Vector3d&) {
    slam::optimization::GravityPrior record;
    const Eigen::Quaterniond basisFrame = quaternion(r.orientation());
    record.tangentBasis.col(0) = toFloat(basisFrame * Eigen::Vector3d::UnitX());
    record.tangentBasis.col(1) = toFloat(basisFrame * Eigen::Vector3d::UnitY());
    record.sqrtInformation = toFloat(r.sqrtInformation(2));
    const Eigen::Vector3d up = record.tangentBasis.col(0)
                                   .cast<double>()
                                   .cross(record.tangentBasis.col(1).cast<double>())
                                   .normalized();
    const Eigen::Quaterniond tilt =
        Eigen::Quaterniond::FromTwoVectors(up, Eigen::Vector3d::UnitZ());
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(r.uniform(-3, 3), Eigen::Vector3d::UnitZ()));
    return bindKind(record, {values(stored(yaw * tilt))});
}

// An orientation representable in single precision, equal to the reference.
inline Instance gaugeFixConstraint(RandomInputs& r, const Eigen::Vector3d&) {
    slam::optimization::GaugeFixConstraint record;
    record.referenceOrientation = toFloat(r.orientation());
    return bindKind(record, testWeights(), {values(record.referenceOrientation.cast<double>())});
}

// Down direction seen in a body frame and two orthonormal vectors across it.
inline Eigen::Matrix<double, 3, 2> tiltBasis(const Eigen::Vector4d& q) {
    const Eigen::Vector3d down = quaternion(q).conjugate() * Eigen::Vector3d(0, 0, -1);
    Eigen::Matrix<double, 3, 2> basis;
    basis.col(0) = down.unitOrthogonal();
    basis.col(1) = down.cross(basis.col(0));
    return basis;
}

// The linearisation point with both positions equal, zero velocities and
// biases: the error vector is zero and so is r with c = 0.
inline Instance vioFactor(RandomInputs& r, const Eigen::Vector3d& origin) {
    slam::optimization::VioFactor record;
    const Eigen::Vector3d p = origin + r.vector3(3);
    const Eigen::Vector4d qA = r.orientation(), qB = r.orientation();
    record.referenceRelativeOrientation = stored(quaternion(qA).conjugate() * quaternion(qB));
    record.gravityTangentBasis = tiltBasis(qA);
    record.sqrtInformation = r.sqrtInformation(26);
    const std::vector<double> zeroState(9, 0.0);
    return bindKind(record, {values(p), values(qA), zeroState, values(p), values(qB), zeroState});
}

// States that agree with the reading: integrated with the reading held constant.
inline Instance imuFactor(RandomInputs& r, const Eigen::Vector3d& origin) {
    slam::optimization::ImuFactor record;
    record.deltaTime = toFloat(r.uniform(0.05, 0.2));
    record.angularVelocity = toFloat(r.vector3(1));
    record.acceleration = toFloat(Eigen::Vector3d(0, 0, 9.8) + r.vector3(2));
    const slam::ResidualWeights weights = testWeights();
    const double h = record.deltaTime;
    const Eigen::Vector3d p1 = origin + r.vector3(3);
    const Eigen::Vector4d q1 = r.orientation();
    Eigen::Matrix<double, 9, 1> state1;
    state1 << r.vector3(2), r.vector3(0.01), r.vector3(0.05);
    const Eigen::Vector3d theta =
        h * (record.angularVelocity.cast<double>() - state1.segment<3>(3));
    const Eigen::Quaterniond q2 =
        quaternion(q1) * Eigen::Quaterniond(Eigen::AngleAxisd(theta.norm(), theta.normalized()));
    const Eigen::Vector3d p2 = p1 + h * state1.head<3>();
    Eigen::Matrix<double, 9, 1> state2 = state1;
    state2.head<3>() += h * (q2 * (record.acceleration.cast<double>() - state1.tail<3>()) -
                             double(weights.gravity) * Eigen::Vector3d::UnitZ());
    return bindKind(
        record, weights,
        {values(p1), values(q1), values(state1), values(p2), values(stored(q2)), values(state2)});
}

// The 23 functions of the recovered factor, computed here independently.
inline Eigen::Matrix<double, 23, 1> recoveredFunctions(const aft::NonLinearRecoveredImuFactor& f,
                                                       const ParameterBlocks& s) {
    const Eigen::Quaterniond q1 = quaternion(Eigen::Vector4d(s[1].data()));
    const Eigen::Quaterniond q2 = quaternion(Eigen::Vector4d(s[4].data()));
    const Eigen::Vector3d p1(s[0].data()), p2(s[3].data());
    const Eigen::Matrix<double, 9, 1> x1(s[2].data()), x2(s[5].data());
    const Eigen::Vector3d down = q1.conjugate() * Eigen::Vector3d(0, 0, -1);
    const Eigen::AngleAxisd rotation(quaternion(f.deltaOrientation).conjugate() * q1.conjugate() *
                                     q2);
    Eigen::Matrix<double, 23, 1> e;
    e << f.gravityTangentBasis.head<3>().dot(down), f.gravityTangentBasis.tail<3>().dot(down),
        0.5 * rotation.angle() * rotation.axis(),
        q1.conjugate() * (p2 - p1 - double(f.deltaTime) * x1.head<3>()),
        q1.conjugate() * (x2.head<3>() - x1.head<3>()), x1.tail<6>(), x2.tail<6>();
    return e;
}

inline Instance recoveredImuFactor(RandomInputs& r, const Eigen::Vector3d& origin) {
    slam::optimization::RecoveredImuBlock record;
    auto& f = record.factor;
    f.deltaTime = toFloat(r.uniform(0.05, 0.2));
    const Eigen::Vector4d q1 = r.orientation(), q2 = r.orientation();
    f.deltaOrientation = stored(quaternion(q1).conjugate() * quaternion(q2));
    const Eigen::Matrix<double, 3, 2> basis = tiltBasis(q1);
    f.gravityTangentBasis << basis.col(0), basis.col(1);
    f.residualMatrix = Eigen::Matrix<double, 15, 23>::NullaryExpr(
        [&](Eigen::Index, Eigen::Index) { return r.uniform(-1, 1); });
    Eigen::Matrix<double, 9, 1> state1, state2;
    state1 << r.vector3(2), r.vector3(0.01), r.vector3(0.05);
    state2 << r.vector3(2), r.vector3(0.01), r.vector3(0.05);
    const ParameterBlocks blocks = {values(origin + r.vector3(3)), values(q1), values(state1),
                                    values(origin + r.vector3(3)), values(q2), values(state2)};
    f.residualOffset = -f.residualMatrix * recoveredFunctions(f, blocks);
    return bindKind(record, blocks);
}

// Two key-frame states (position, orientation, velocity-and-biases each) moved together: positions
// by `t` after a rotation `r` of the world about the origin, orientations and velocities rotated
// with them.
inline ParameterBlocks movedTogether(ParameterBlocks state, const Eigen::Quaterniond& r,
                                     const Eigen::Vector3d& t) {
    for (const int p : {0, 3})
        state[p] = values(r * Eigen::Vector3d(state[p].data()) + t);
    for (const int q : {1, 4})
        state[q] = values(stored(r * quaternion(Eigen::Vector4d(state[q].data()))));
    for (const int v : {2, 5}) {
        const Eigen::Vector3d velocity = r * Eigen::Vector3d(state[v].data());
        for (int k = 0; k < 3; ++k)
            state[v][k] = velocity[k];
    }
    return state;
}

struct KindCase {
    const char* name;
    // A consistent state (zero residual) with world positions around `origin`.
    Instance (*make)(RandomInputs&, const Eigen::Vector3d& origin);
};

inline Instance reprojectionWithoutMotion(RandomInputs& r, const Eigen::Vector3d& o) {
    return reprojectionError(r, o, false);
}
inline Instance reprojectionWithMotion(RandomInputs& r, const Eigen::Vector3d& o) {
    return reprojectionError(r, o, true);
}

inline const std::vector<KindCase>& kindCases() {
    static const std::vector<KindCase> cases = {
        {"ReprojectionError", reprojectionWithoutMotion},
        {"ReprojectionErrorWithMotion", reprojectionWithMotion},
        {"ReprojectionErrorWithDepth", reprojectionErrorWithDepth},
        {"PoseGraphConstraint", poseGraphConstraint},
        {"RobustPoseGraphConstraint", robustPoseGraphConstraint},
        {"PosePrior", posePrior},
        {"AbsolutePositionPrior", absolutePositionPrior},
        {"GravityPrior", gravityPrior},
        {"GaugeFixConstraint", gaugeFixConstraint},
        {"VioFactor", vioFactor},
        {"ImuFactor", imuFactor},
        {"RecoveredImuFactor", recoveredImuFactor},
    };
    return cases;
}

}  // namespace residual_cases

#endif

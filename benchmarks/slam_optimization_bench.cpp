// Time per evaluation of each residual-block kind with every Jacobian block
// requested, in single and double precision.
//   build/benchmarks/slam_optimization_bench

#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>

#include "slam/optimization/imu_factor.hpp"
#include "slam/optimization/orientation_priors.hpp"
#include "slam/optimization/pose_graph_residuals.hpp"
#include "slam/optimization/recovered_imu_factor.hpp"
#include "slam/optimization/reprojection_residuals.hpp"
#include "slam/optimization/vio_factor.hpp"

namespace {

using namespace slam::optimization;

// Builds a quaternion block stored x, y, z, w. The axis is normalised first because AngleAxisd
// expects a unit vector, so callers may pass {0, 1, 1}. For 0.1 rad about z the result is about
// {0, 0, 0.04998, 0.99875}.
std::vector<double> orientation(double angle, const Eigen::Vector3d& axis) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
    return {q.x(), q.y(), q.z(), q.w()};
}

// A record and a plausible state for its parameter blocks.
template <class Kind>
struct Case {
    Kind record;
    // The order must be the one Kind's evaluate reads its parameters in, and each block's length
    // also sizes its Jacobian buffer.
    std::vector<std::vector<double>> blocks;
};

const std::vector<double> kPoseA = {1, 2, 3}, kPoseB = {1.2, 2.1, 2.9}, kPoint = {1.5, 2.5, 8};
// Nine values per state. kStateB differs from kStateA only in the first three; the last six are
// equal.
const std::vector<double> kStateA = {0.1, 0.2, 0, 1e-3, -1e-3, 2e-3, 0.01, 0.02, -0.01};
const std::vector<double> kStateB = {0.2, 0.1, 0.05, 1e-3, -1e-3, 2e-3, 0.01, 0.02, -0.01};

Case<ReprojectionError> reprojectionError() {
    // Static because the record keeps a pointer to it and the case is returned by value; an
    // automatic variable would leave that pointer dangling.
    static slam::KeyFrameMotion motion;
    motion.angularVelocity = Eigen::Vector3d(0.1, 0.2, -0.1);
    motion.velocity = Eigen::Vector3d(0.5, 0, 0.1);
    Case<ReprojectionError> c;
    c.record.observation = Eigen::Vector2f(0.05f, 0.06f);
    c.record.timeOffset = 0.01f;
    c.record.motion = &motion;
    c.blocks = {
        kPoseA, orientation(0.1, {0, 0, 1}), kPoint, {0.1, 0, 0}, orientation(0.02, {1, 0, 0})};
    return c;
}

Case<ReprojectionErrorWithDepth> reprojectionErrorWithDepth() {
    Case<ReprojectionErrorWithDepth> c;
    c.record.inverseDepth = 0.2f;
    c.blocks = {kPoseA, orientation(0.1, {0, 0, 1}), kPoint};
    return c;
}

// Works for kinds whose record has relativePosition and relativeOrientation; the blocks are
// position and orientation of one pose, then of the other.
template <class Kind>
Case<Kind> relativePose() {
    Case<Kind> c;
    c.record.relativePosition = Eigen::Vector3d(0.2, 0.1, -0.1);
    // Scaled to unit length: (0, 0, 0.05, 1) has norm of about 1.00125, giving about (0, 0,
    // 0.04994, 0.99875).
    c.record.relativeOrientation = Eigen::Vector4d(0, 0, 0.05, 1).normalized();
    c.blocks = {kPoseA, orientation(0.1, {0, 0, 1}), kPoseB, orientation(0.15, {0, 1, 1})};
    return c;
}

Case<RobustPoseGraphConstraint> robustPoseGraphConstraint() {
    Case<RobustPoseGraphConstraint> c = relativePose<RobustPoseGraphConstraint>();
    c.record.switchPriorWeight = 1;
    // A fifth block of a single value, appended after the four pose blocks.
    c.blocks.push_back({0.9});
    return c;
}

Case<PosePrior> posePrior() {
    Case<PosePrior> c;
    c.blocks = {kPoseA, orientation(0.1, {0, 0, 1})};
    return c;
}

Case<AbsolutePositionPrior> absolutePositionPrior() {
    Case<AbsolutePositionPrior> c;
    c.record.leverArm = Eigen::Vector3f(0.1f, 0, 0.2f);
    c.blocks = {kPoseA, orientation(0.1, {0, 0, 1})};
    return c;
}

Case<GravityPrior> gravityPrior() {
    Case<GravityPrior> c;
    c.blocks = {orientation(0.1, {1, 1, 0})};
    return c;
}

Case<GaugeFixConstraint> gaugeFixConstraint() {
    Case<GaugeFixConstraint> c;
    c.blocks = {orientation(0.1, {0, 0, 1})};
    return c;
}

// Six blocks of 3, 4, 9, 3, 4 and 9 values: position, orientation and state of one end, then of
// the other. Callers fill in the record.
template <class Kind>
Case<Kind> twoStates() {
    Case<Kind> c;
    c.blocks = {kPoseA, orientation(0.1, {0, 0, 1}),  kStateA,
                kPoseB, orientation(0.15, {0, 1, 1}), kStateB};
    return c;
}

Case<ImuFactor> imuFactor() {
    Case<ImuFactor> c = twoStates<ImuFactor>();
    c.record.deltaTime = 0.1f;
    c.record.angularVelocity = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
    c.record.acceleration = Eigen::Vector3f(0.1f, 0, 9.8f);
    return c;
}

Case<RecoveredImuBlock> recoveredImuFactor() {
    Case<RecoveredImuBlock> c = twoStates<RecoveredImuBlock>();
    c.record.factor.deltaTime = 0.1f;
    c.record.factor.residualMatrix.setRandom();
    return c;
}

Case<VioFactor> vioFactor() {
    Case<VioFactor> c = twoStates<VioFactor>();
    // Assigning the triangular view writes zeros below the diagonal, so the matrix is upper
    // triangular with random entries on and above it.
    c.record.sqrtInformation =
        Eigen::Matrix<double, 26, 26>::Random().triangularView<Eigen::Upper>();
    return c;
}

slam::ResidualWeights weights() {
    slam::ResidualWeights w;
    w.gravity = 9.819f;
    w.imuPositionWeight = 535179;
    w.imuVelocityWeight = 3.03f;
    w.imuRotationWeight = 53.5f;
    w.accelerometerBiasWalk = 1.1e-4f;
    w.gyroscopeBiasWalk = 5.5e-5f;
    w.gaugeFixWeight = 143.853f;
    return w;
}

// General case for kinds whose evaluate needs no weights. The two overloads below are more
// specialised, so overload resolution picks them for ImuFactor and GaugeFixConstraint.
template <class Kind, class T>
bool evaluate(const Kind& record, const double* const* p, T* r, T** j) {
    return Kind::evaluate(record, p, r, j);
}
template <class T>
bool evaluate(const ImuFactor& record, const double* const* p, T* r, T** j) {
    // Built on the first call and reused, so later evaluations don't pay for filling the weights.
    static const slam::ResidualWeights w = weights();
    return ImuFactor::evaluate(record, w, p, r, j);
}
template <class T>
bool evaluate(const GaugeFixConstraint& record, const double* const* p, T* r, T** j) {
    static const slam::ResidualWeights w = weights();
    return GaugeFixConstraint::evaluate(record, w, p, r, j);
}

// T is given explicitly while Kind is deduced from make. All setup happens before the timed loop,
// which holds only the evaluation and the optimisation barriers.
template <class T, class Kind>
void evaluateWithJacobians(benchmark::State& state, Case<Kind> (*make)()) {
    // Must outlive the loop, since the parameter pointers refer to its blocks' storage.
    const Case<Kind> c = make();
    std::vector<const double*> parameters;
    std::vector<std::vector<T>> buffers;
    std::vector<T*> jacobians;
    for (const auto& block : c.blocks) {
        parameters.push_back(block.data());
        // One entry per residual and block value: a four-value orientation block takes 4 *
        // kResidualCount entries.
        buffers.emplace_back(Kind::kResidualCount * block.size());
    }
    // No entry is null, so a Jacobian is requested for each block.
    for (auto& buffer : buffers)
        jacobians.push_back(buffer.data());
    std::array<T, Kind::kResidualCount> residuals;
    for (auto _ : state) {
        // Keeps the returned flag alive, while ClobberMemory makes the compiler treat memory as
        // observed; otherwise it could drop the evaluation's unread results.
        benchmark::DoNotOptimize(
            evaluate(c.record, parameters.data(), residuals.data(), jacobians.data()));
        benchmark::ClobberMemory();
    }
}

template <class Kind>
void registerKind(const std::string& name, Case<Kind> (*make)()) {
    // The lambda captures make by value because it runs after registerKind has returned.
    benchmark::RegisterBenchmark((name + "/float").c_str(), [make](benchmark::State& state) {
        evaluateWithJacobians<float>(state, make);
    });
    benchmark::RegisterBenchmark((name + "/double").c_str(), [make](benchmark::State& state) {
        evaluateWithJacobians<double>(state, make);
    });
}

// The initialiser runs the registrations as a side effect; the 0 itself carries no meaning. Eleven
// kinds in two precisions give 22 benchmarks.
const int kRegistered = [] {
    registerKind("ReprojectionError", reprojectionError);
    registerKind("ReprojectionErrorWithDepth", reprojectionErrorWithDepth);
    registerKind("PoseGraphConstraint", relativePose<PoseGraphConstraint>);
    registerKind("RobustPoseGraphConstraint", robustPoseGraphConstraint);
    registerKind("PosePrior", posePrior);
    registerKind("AbsolutePositionPrior", absolutePositionPrior);
    registerKind("GravityPrior", gravityPrior);
    registerKind("GaugeFixConstraint", gaugeFixConstraint);
    registerKind("ImuFactor", imuFactor);
    registerKind("RecoveredImuFactor", recoveredImuFactor);
    registerKind("VioFactor", vioFactor);
    return 0;
}();

}  // namespace

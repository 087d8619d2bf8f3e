#ifndef TAVIREL_TESTS_AFT_IMU_INTERVALS_HPP
#define TAVIREL_TESTS_AFT_IMU_INTERVALS_HPP

// IMU intervals between two key frames for the tests and benchmarks of the
// pre-integration, the factor recovery and the merger: the noise-free samples
// of the simulator's IMU along a moving trajectory, with the true states at
// both ends, and helpers around the 15-value tangent vectors of key-frame
// states (position, rotation δ with q = q̄ ⊗ exp(2δ), velocity, gyroscope bias,
// accelerometer bias).

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "aft/imu_factor_recovery.hpp"
#include "aft/imu_preintegrator.hpp"
#include "parameters/parameters.hpp"
#include "slam/optimization/quaternion.hpp"
#include "slam/optimization/residual_weights.hpp"
#include "tools/sim/imu_simulator.hpp"
#include "tools/sim/trajectory.hpp"
#include "util/se3.hpp"

namespace imu_intervals {

// The engine's default noise weights.
inline slam::ResidualWeights defaultWeights() {
    return slam::ResidualWeights(odometry::Parameters());
}

// A key-frame state.
struct KeyFrameState {
    util::SE3 pose;
    aft::VelocityBiasValues velocityBias = aft::VelocityBiasValues::Zero();
};

struct Step {
    double dt;
    aft::ImuSample sample;
};

// The samples from `start` to `end`: each step ends at a sample time and
// carries that sample.
struct Interval {
    KeyFrameState start, end;  // truth, zero biases
    std::vector<Step> steps;
};

// A figure-eight in a vertical plane, moving from the first instant (all axes excited).
inline std::unique_ptr<sim::Trajectory> movingTrajectory() {
    sim::TrajectoryConfig config;
    config.kind = sim::TrajectoryKind::FigureEight;
    config.duration = 20;
    config.stationaryPeriods.clear();
    return sim::createTrajectory(config);
}

inline KeyFrameState truthAt(const sim::Trajectory& trajectory, double time) {
    const sim::TrajectorySample s = trajectory.evaluate(time);
    KeyFrameState state;
    state.pose = util::SE3(s.position, s.orientation);
    state.velocityBias.head<3>() = s.velocity;
    return state;
}

// Noise-free samples at `rate` over [start, start + length] (sample times k / rate).
inline Interval noiseFreeInterval(const sim::Trajectory& trajectory, double rate, double start,
                                  double length, double gravity) {
    sim::ImuConfig config;
    config.rate = rate;
    config.noise = false;
    config.gravity = gravity;
    const std::vector<sim::ImuSample> samples =
        sim::simulateImu(trajectory, config, start + length);
    const long first = std::lround(start * rate);
    const long last = std::lround((start + length) * rate);
    Interval interval;
    interval.start = truthAt(trajectory, samples[static_cast<std::size_t>(first)].time);
    interval.end = truthAt(trajectory, samples[static_cast<std::size_t>(last)].time);
    for (long k = first + 1; k <= last; ++k) {
        const sim::ImuSample& s = samples[static_cast<std::size_t>(k)];
        Step step;
        step.dt = s.time - samples[static_cast<std::size_t>(k - 1)].time;
        step.sample.angularVelocity = s.gyroscope.cast<float>();
        step.sample.acceleration = s.accelerometer.cast<float>();
        interval.steps.push_back(step);
    }
    return interval;
}

inline void integrateAll(aft::ImuPreIntegrator& integrator, const KeyFrameState& start,
                         const std::vector<Step>& steps) {
    integrator.reset(start.pose, start.velocityBias);
    for (const Step& step : steps)
        integrator.integrate(step.dt, step.sample);
}

inline KeyFrameState predicted(const aft::ImuPreIntegrator& integrator) {
    KeyFrameState state;
    integrator.predict(state.pose, state.velocityBias);
    return state;
}

// The state moved by the tangent vector d.
inline KeyFrameState moved(const KeyFrameState& state, const Eigen::Matrix<double, 15, 1>& d) {
    namespace so = slam::optimization;
    KeyFrameState result = state;
    result.pose.translation += d.head<3>();
    const Eigen::Vector4d q = state.pose.rotation.coeffs();
    result.pose.rotation.coeffs() = so::quaternionMultiply<double>(
        q, so::quaternionExp<double>(Eigen::Vector3d(2 * d.segment<3>(3))));
    result.velocityBias += d.tail<9>();
    return result;
}

// The tangent vector from `reference` to `state`.
inline Eigen::Matrix<double, 15, 1> difference(const KeyFrameState& state,
                                               const KeyFrameState& reference) {
    Eigen::Matrix<double, 15, 1> d;
    d << state.pose.translation - reference.pose.translation,
        slam::optimization::quaternionLogDifference<double>(state.pose.rotation.coeffs(),
                                                            reference.pose.rotation.coeffs()),
        state.velocityBias - reference.velocityBias;
    return d;
}

// The six parameter blocks of a factor between two states, as arrays the
// residual functions read.
struct FactorParameters {
    Eigen::Vector3d p0, p1;
    Eigen::Vector4d q0, q1;
    aft::VelocityBiasValues vb0, vb1;
    const double* blocks[6];

    FactorParameters(const KeyFrameState& a, const KeyFrameState& b)
        : p0(a.pose.translation),
          p1(b.pose.translation),
          q0(a.pose.rotation.coeffs()),
          q1(b.pose.rotation.coeffs()),
          vb0(a.velocityBias),
          vb1(b.velocityBias),
          blocks{p0.data(), q0.data(), vb0.data(), p1.data(), q1.data(), vb1.data()} {}
    FactorParameters(const FactorParameters&) = delete;
    FactorParameters& operator=(const FactorParameters&) = delete;
};

// The four directions of the two states' 30 tangent coordinates that a
// gauge-invariant factor cannot see at (a, b): a common translation and a
// common rotation about the world vertical through the origin.
inline Eigen::Matrix<double, 30, 4> gaugeDirections(const KeyFrameState& a,
                                                    const KeyFrameState& b) {
    Eigen::Matrix<double, 30, 4> g = Eigen::Matrix<double, 30, 4>::Zero();
    const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
    const KeyFrameState* states[2] = {&a, &b};
    for (int s = 0; s < 2; ++s) {
        const KeyFrameState& state = *states[s];
        const int o = 15 * s;
        g.block<3, 3>(o, 0).setIdentity();
        g.block<3, 1>(o, 3) = z.cross(state.pose.translation);
        // exp(ε z) ⊗ q = q ⊗ exp(ε R(q)ᵀ z), and δ is half the rotation vector.
        g.block<3, 1>(o + 3, 3) = 0.5 * (state.pose.rotation.conjugate() * z);
        g.block<3, 1>(o + 6, 3) = z.cross(Eigen::Vector3d(state.velocityBias.head<3>()));
    }
    return g;
}

// An orthonormal basis of the 26 directions orthogonal to the gauge directions.
inline Eigen::Matrix<double, 30, 26> observableDirections(const KeyFrameState& a,
                                                          const KeyFrameState& b) {
    const Eigen::HouseholderQR<Eigen::Matrix<double, 30, 4>> qr(gaugeDirections(a, b));
    const Eigen::Matrix<double, 30, 30> q = qr.householderQ();
    return q.rightCols<26>();
}

// A factor's residual (15) and, when `tangentJacobian` is given, its 15 × 30
// Jacobian in the two states' tangent coordinates, for any of the residual
// functions of the IMU factor forms.
template <class Evaluate>
Eigen::Matrix<double, 15, 1> evaluateFactor(
    const Evaluate& evaluate, const KeyFrameState& a, const KeyFrameState& b,
    Eigen::Matrix<double, 15, 30>* tangentJacobian = nullptr) {
    const FactorParameters p(a, b);
    Eigen::Matrix<double, 15, 1> r;
    if (!tangentJacobian) {
        evaluate(p.blocks, r.data(), nullptr);
        return r;
    }
    Eigen::Matrix<double, 15, 3, Eigen::RowMajor> position[2];
    Eigen::Matrix<double, 15, 4, Eigen::RowMajor> quaternion[2];
    Eigen::Matrix<double, 15, 9, Eigen::RowMajor> velocityBias[2];
    double* jacobians[6] = {position[0].data(), quaternion[0].data(), velocityBias[0].data(),
                            position[1].data(), quaternion[1].data(), velocityBias[1].data()};
    evaluate(p.blocks, r.data(), jacobians);
    const Eigen::Vector4d q[2] = {p.q0, p.q1};
    for (int s = 0; s < 2; ++s) {
        tangentJacobian->middleCols<3>(15 * s) = position[s];
        tangentJacobian->middleCols<3>(15 * s + 3) =
            quaternion[s] * slam::optimization::quaternionPlusJacobian<double>(q[s]);
        tangentJacobian->middleCols<9>(15 * s + 6) = velocityBias[s];
    }
    return r;
}

}  // namespace imu_intervals

#endif

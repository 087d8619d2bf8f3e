/*
 * Registers the arrays of a SyntheticProblem with a ceres::Problem by address, so a solve writes
 * its estimate straight back into them, and they must stay alive and unmoved until it is done. The
 * constructor adds the parameter blocks first, with their manifolds and constant flags, then the
 * residual blocks that point at them. Alongside it fills an elimination ordering, which solve
 * passes on to the solver options. Orientations are stored as four numbers but stepped in three
 * through the manifold.
 */
#ifndef TAVIREL_TESTS_SUPPORT_CERES_REFERENCE_HPP
#define TAVIREL_TESTS_SUPPORT_CERES_REFERENCE_HPP

// The synthetic problems of synthetic_adapter_problems.hpp built for Ceres
// Solver, as the reference the system's own solver is measured against: the
// same double residual functions through the shared Ceres error terms, a manifold for
// the orientation increment q ⊗ exp(2d), and the same Huber loss on the
// reprojection blocks. Ceres' cost is ½Σρ(‖r‖²), the convention of the
// system's own adapter. Tests and benchmarks only.

#include <memory>

#include <ceres/ceres.h>

#include "aft/prior_blocks.hpp"
#include "slam/optimization/ceres_error_terms.hpp"
#include "slam/optimization/quaternion.hpp"
#include "tests/support/synthetic_adapter_problems.hpp"

namespace test_support {

// q ⊗ exp(2d), with the plus Jacobian of the adapters.
class OrientationManifold : public ceres::Manifold {
public:
    int AmbientSize() const override { return 4; }
    int TangentSize() const override { return 3; }
    bool Plus(const double* x, const double* delta, double* out) const override {
        using namespace slam::optimization;
        const Eigen::Vector4d q(x[0], x[1], x[2], x[3]);
        const Eigen::Vector3d d(delta[0], delta[1], delta[2]);
        // The increment multiplies from the right, and the product is complete before out is
        // written, so out may be the same array as x.
        const Eigen::Vector4d moved = quaternionMultiply(q, quaternionExp<double>(2.0 * d));
        for (int i = 0; i < 4; ++i)
            out[i] = moved[i];
        return true;
    }
    bool PlusJacobian(const double* x, double* jacobian) const override {
        const Eigen::Vector4d q(x[0], x[1], x[2], x[3]);
        // Ceres reads Jacobians row by row, while Eigen stores matrices by column unless told
        // otherwise; without RowMajor the entries would land transposed.
        Eigen::Map<Eigen::Matrix<double, 4, 3, Eigen::RowMajor>> out(jacobian);
        out = slam::optimization::quaternionPlusJacobian(q);
        return true;
    }
    // Ceres passes the end point y first and the start x second. The result has to be the
    // increment that Plus needs to get from x to y, so swapping the arguments would flip its sign.
    bool Minus(const double* y, const double* x, double* out) const override {
        const Eigen::Vector4d a(y[0], y[1], y[2], y[3]), b(x[0], x[1], x[2], x[3]);
        const Eigen::Vector3d d = slam::optimization::quaternionLogDifference(a, b);
        for (int i = 0; i < 3; ++i)
            out[i] = d[i];
        return true;
    }
    bool MinusJacobian(const double* x, double* jacobian) const override {
        // At y = x the log difference is the left inverse of the plus
        // Jacobian of a unit quaternion: its transpose.
        const Eigen::Vector4d q(x[0], x[1], x[2], x[3]);
        Eigen::Map<Eigen::Matrix<double, 3, 4, Eigen::RowMajor>> out(jacobian);
        out = slam::optimization::quaternionPlusJacobian(q).transpose();
        return true;
    }
};

// The zero-mean velocity-and-bias prior: r = S·x.
class VelocityBiasPriorCost : public ceres::SizedCostFunction<9, 9> {
public:
    // Variant 0 selects the velocity-and-bias weighting, any other value the velocity one. The
    // matrix is converted to double and kept as a copy, so this cost does not depend on the
    // weights afterwards.
    VelocityBiasPriorCost(const aft::VelocityBiasPriorBlock& b, const slam::ResidualWeights& w)
        : S((b.variant == 0 ? w.velocityBiasPriorSqrtInformation()
                            : w.velocityPriorSqrtInformation())
                .cast<double>()) {}
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override {
        Eigen::Map<Eigen::Matrix<double, 9, 1>> r(residuals);
        r = S * Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[0]);
        // Ceres passes null when it wants residuals only, and a null entry for a block held
        // constant. The residual is linear, so the Jacobian is S at any x.
        if (jacobians && jacobians[0]) {
            Eigen::Map<Eigen::Matrix<double, 9, 9, Eigen::RowMajor>> J(jacobians[0]);
            J = S;
        }
        return true;
    }

private:
    Eigen::Matrix<double, 9, 9> S;
};

// The problem for Ceres, with points eliminated first in the Schur solvers.
struct CeresReference {
    ceres::Problem problem;
    // Owned here until solve hands it to the options.
    ceres::ParameterBlockOrdering* ordering = new ceres::ParameterBlockOrdering;

    // The problem takes ownership of the manifolds, costs and losses created with new or released
    // here.
    explicit CeresReference(SyntheticProblem& p) {
        const auto manifold = [&](double* q) {
            problem.AddParameterBlock(q, 4, new OrientationManifold);
        };
        for (std::size_t k = 0; k < p.positions.size(); ++k) {
            problem.AddParameterBlock(p.positions[k].data(), 3);
            manifold(p.orientations[k].data());
            ordering->AddElementToGroup(p.positions[k].data(), 1);
            ordering->AddElementToGroup(p.orientations[k].data(), 1);
            // Holding the leading poses fixed anchors the solution: with constantPoses = 2, poses
            // 0 and 1 stay put and pose 2 is the first to move. Fixed blocks still belong in the
            // ordering, which must cover the whole problem.
            if (int(k) < p.constantPoses) {
                problem.SetParameterBlockConstant(p.positions[k].data());
                problem.SetParameterBlockConstant(p.orientations[k].data());
            }
        }
        for (auto& vb : p.velocityBiases) {
            problem.AddParameterBlock(vb.data(), 9);
            ordering->AddElementToGroup(vb.data(), 1);
        }
        for (auto& x : p.points) {
            problem.AddParameterBlock(x.data(), 3);
            // Group 0 is eliminated before group 1. Its blocks must not share a residual, which
            // holds for the reprojections because each names a single map point.
            ordering->AddElementToGroup(x.data(), 0);
        }
        if (!p.reprojections.empty()) {
            problem.AddParameterBlock(p.cameraPosition.data(), 3);
            manifold(p.cameraOrientation.data());
            problem.SetParameterBlockConstant(p.cameraPosition.data());
            problem.SetParameterBlockConstant(p.cameraOrientation.data());
            ordering->AddElementToGroup(p.cameraPosition.data(), 1);
            ordering->AddElementToGroup(p.cameraOrientation.data(), 1);
        }
        using slam::optimization::makeCeresErrorTerm;
        for (const auto& b : p.reprojections) {
            // Ceres applies the loss to the squared norm: with a scale of 2, a residual of norm 5
            // costs ½(2·2·5 − 2²) = 8 instead of 12.5.
            problem.AddResidualBlock(makeCeresErrorTerm(b).release(),
                                     new ceres::HuberLoss(p.weights.huberScale), b.keyFramePosition,
                                     b.keyFrameOrientation, b.mapPoint, b.cameraPosition,
                                     b.cameraOrientation);
        }
        // The IMU terms keep a pointer to the problem's weights.
        const auto add = [&](slam::optimization::CeresErrorTerm cost, const auto& pointers) {
            std::vector<double*> blocks(pointers.begin(), pointers.end());
            // A null loss leaves the plain squared cost.
            problem.AddResidualBlock(cost.release(), nullptr, blocks);
        };
        for (const auto& b : p.edges)
            add(makeCeresErrorTerm(b), b.parameterBlocks());
        for (const auto& b : p.posePriors)
            add(makeCeresErrorTerm(b), b.parameterBlocks());
        for (const auto& b : p.imuFactors)
            add(makeCeresErrorTerm(b, p.weights), b.parameterBlocks());
        for (const auto& b : p.velocityBiasPriors)
            problem.AddResidualBlock(new VelocityBiasPriorCost(b, p.weights), nullptr, b.variable);
    }

    ceres::Solver::Summary solve(ceres::LinearSolverType type, int maxIterations) {
        ceres::Solver::Options options;
        options.linear_solver_type = type;
        options.linear_solver_ordering.reset(ordering);
        // The options own the ordering now, so clearing the pointer keeps the destructor from
        // deleting it twice. A further solve would pass null, and Ceres would then choose its own
        // order.
        ordering = nullptr;
        options.num_threads = 1;
        options.max_num_iterations = maxIterations;
        // The tight tolerances let the iteration run close to double precision unless
        // maxIterations ends it first: at a cost of 100, a step must change it by less than about
        // 1e-12 to stop here.
        options.function_tolerance = 1e-14;
        options.gradient_tolerance = 1e-16;
        options.parameter_tolerance = 1e-14;
        options.logging_type = ceres::SILENT;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        return summary;
    }

    ~CeresReference() { delete ordering; }
};

}  // namespace test_support

#endif

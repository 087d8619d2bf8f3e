// The residual-block kinds as Ceres cost functions: the forwarding terms
// against their shared evaluations through a Ceres problem, and the two
// variable-intrinsics families against central differences and the closed
// forms of the pinhole and radial projections.

#include "slam/optimization/ceres_error_terms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "tests/slam_optimization/residual_kind_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/residual_block_check.hpp"
#include "util/check_ids.hpp"

namespace {

using residual_cases::Instance;
using test_support::BlockEvaluation;
using test_support::evaluateAll;
using test_support::evaluateBlock;
using test_support::ParameterBlocks;
using test_support::RandomInputs;
using test_support::ResidualFunction;

template <class F>
std::string runtimeError(F&& f) {
    return test_support::errorOf<std::runtime_error>(f);
}

// A Ceres term as a residual function of the test support.
ResidualFunction<double> asFunction(const ceres::CostFunction& term) {
    return
        [&term](const double* const* p, double* r, double** j) { return term.Evaluate(p, r, j); };
}

std::vector<int> blockSizes(const ParameterBlocks& blocks) {
    std::vector<int> sizes;
    for (const auto& b : blocks)
        sizes.push_back(int(b.size()));
    return sizes;
}

// Every forwarding term, one row per kind: inside a Ceres problem (without
// manifolds, so Jacobians stay in the stored components),
// EvaluateResidualBlock gives the shared evaluation's cost, residuals and
// Jacobians; residuals alone without a Jacobian array; and with the first
// block constant, its Jacobian entry absent and the others filled.
TEST(CeresErrorTermsTest, ForwardingTermsReproduceTheSharedEvaluations) {
    for (const auto& kind : residual_cases::kindCases()) {
        SCOPED_TRACE(kind.name);
        RandomInputs random(11);
        Instance instance = kind.make(random, Eigen::Vector3d::Zero());
        instance.blocks = random.perturbed(instance.blocks, 0.05);
        const int rows = instance.residualCount;
        const BlockEvaluation shared = evaluateAll(instance.evaluateDouble, instance.blocks, rows);
        ASSERT_TRUE(shared.result);

        auto term = instance.makeCeresTerm();
        ASSERT_EQ(term->num_residuals(), rows);
        ASSERT_EQ(term->parameter_block_sizes(), blockSizes(instance.blocks));

        ParameterBlocks values = instance.blocks;
        ceres::Problem problem;
        std::vector<double*> pointers;
        for (auto& b : values)
            pointers.push_back(b.data());
        const ceres::ResidualBlockId id =
            problem.AddResidualBlock(term.release(), nullptr, pointers);

        std::vector<double> residuals(rows);
        std::vector<std::vector<double>> jacobians;
        std::vector<double*> jacobianPointers;
        for (const auto& b : values) {
            jacobians.emplace_back(rows * b.size(), std::nan(""));
            jacobianPointers.push_back(jacobians.back().data());
        }
        double cost = 0;
        ASSERT_TRUE(problem.EvaluateResidualBlock(id, false, &cost, residuals.data(),
                                                  jacobianPointers.data()));
        EXPECT_DOUBLE_EQ(cost, 0.5 * shared.residuals.squaredNorm());
        for (int r = 0; r < rows; ++r)
            EXPECT_EQ(residuals[r], shared.residuals[r]) << "residual " << r;
        for (std::size_t b = 0; b < values.size(); ++b) {
            const int columns = int(values[b].size());
            for (int k = 0; k < rows * columns; ++k)
                ASSERT_EQ(jacobians[b][k], shared.jacobians[b](k / columns, k % columns))
                    << "block " << b << " entry " << k;
        }

        // Residuals only.
        std::vector<double> only(rows, std::nan(""));
        double onlyCost = 0;
        ASSERT_TRUE(problem.EvaluateResidualBlock(id, false, &onlyCost, only.data(), nullptr));
        for (int r = 0; r < rows; ++r)
            EXPECT_EQ(only[r], shared.residuals[r]);

        // The first block constant: Ceres asks no derivative for it, and the
        // term fills the other blocks.
        problem.SetParameterBlockConstant(pointers[0]);
        for (auto& j : jacobians)
            std::fill(j.begin(), j.end(), std::nan(""));
        jacobianPointers[0] = nullptr;
        ASSERT_TRUE(problem.EvaluateResidualBlock(id, false, &cost, residuals.data(),
                                                  jacobianPointers.data()));
        for (std::size_t b = 1; b < values.size(); ++b) {
            const int columns = int(values[b].size());
            for (int k = 0; k < rows * columns; ++k)
                ASSERT_EQ(jacobians[b][k], shared.jacobians[b](k / columns, k % columns));
        }
        EXPECT_TRUE(std::all_of(jacobians[0].begin(), jacobians[0].end(),
                                [](double x) { return std::isnan(x); }));
    }
}

// With q₀ the identity the gauge-fix residual is g·z, its Jacobian g·(0, 0, 1, 0).
TEST(CeresErrorTermsTest, GaugeFixAtTheIdentityReferenceIsTheWeightedZ) {
    slam::ResidualWeights weights;
    weights.gaugeFixWeight = 143.853f;
    slam::optimization::GaugeFixConstraint block;
    block.referenceOrientation = Eigen::Vector4f(0, 0, 0, 1);
    const auto term = slam::optimization::makeCeresErrorTerm(block, weights);
    const double q[4] = {0.1, -0.3, 0.25, std::sqrt(1 - 0.01 - 0.09 - 0.0625)};
    const double* parameters[] = {q};
    double residual = 0, jacobian[4];
    double* jacobians[] = {jacobian};
    ASSERT_TRUE(term->Evaluate(parameters, &residual, jacobians));
    const double g = double(weights.gaugeFixWeight);
    EXPECT_NEAR(residual, g * q[2], 1e-12 * g);
    const double expected[4] = {0, 0, g, 0};
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(jacobian[k], expected[k], 1e-12 * g) << k;
}

// The projections of the camera models with their closed-form Jacobians.
// Pinhole: π = (θ₀·n_x + θ₂, θ₁·n_y + θ₃). Radial: π = θ₀·(1 + θ₁s + θ₂s²)·n
// with s = |n|².
bool pinhole(const double* n, const double* t, double* pi, double* d, double* theta) {
    pi[0] = t[0] * n[0] + t[2];
    pi[1] = t[1] * n[1] + t[3];
    if (d) {
        Eigen::Map<Eigen::Matrix2d> D(d);
        D << t[0], 0, 0, t[1];
    }
    if (theta) {
        Eigen::Map<Eigen::Matrix<double, 2, 4>> T(theta);
        T << n[0], 0, 1, 0, 0, n[1], 0, 1;
    }
    return true;
}

bool radial(const double* n, const double* t, double* pi, double* d, double* theta) {
    const Eigen::Vector2d v(n[0], n[1]);
    const double s = v.squaredNorm();
    const double k = 1 + t[1] * s + t[2] * s * s;
    Eigen::Map<Eigen::Vector2d> projected(pi);
    projected = t[0] * k * v;
    if (d) {
        Eigen::Map<Eigen::Matrix2d> D(d);
        D = t[0] *
            (k * Eigen::Matrix2d::Identity() + 2 * (t[1] + 2 * t[2] * s) * v * v.transpose());
    }
    if (theta) {
        Eigen::Map<Eigen::Matrix<double, 2, 3>> T(theta);
        T.col(0) = k * v;
        T.col(1) = t[0] * s * v;
        T.col(2) = t[0] * s * s * v;
    }
    return true;
}

// The closed-form intrinsics Jacobian of the projection at n.
Eigen::MatrixXd closedFormTheta(int count, const Eigen::Vector2d& n, const std::vector<double>& t) {
    Eigen::MatrixXd theta(2, count);
    double pi[2];
    (count == 4 ? pinhole : radial)(n.data(), t.data(), pi, nullptr, theta.data());
    return theta;
}

enum class Motion { kNone, kCorrected, kNanOffset, kNanOffsetWithoutMotion };
const char* motionName(Motion m) {
    switch (m) {
        case Motion::kNone:
            return "no motion";
        case Motion::kCorrected:
            return "motion";
        case Motion::kNanOffset:
            return "motion, NaN offset";
        default:
            return "NaN offset, no motion";
    }
}

// A random case of one family: key-frame pose, point 2–5 m in front of the
// camera, the camera pose (data or variables), weights and intrinsics.
struct FamilyCase {
    ParameterBlocks blocks;
    test_support::PlainBlocks plain;
    // Shared, so that the term's reference survives moving the case.
    std::shared_ptr<slam::optimization::IntrinsicsProjection> projection =
        std::make_shared<slam::optimization::IntrinsicsProjection>();
    std::shared_ptr<slam::KeyFrameMotion> motion;
    slam::optimization::CeresErrorTerm term;
    // The camera-frame point before the correction, for the closed forms.
    Eigen::Vector3d cameraPoint;
    Eigen::Matrix3d sqrtInformation;
    Eigen::Vector3d tk, tc;
    Eigen::Vector4d qk, qc;
    Eigen::Vector2f observation;
    float inverseDepth = 0;

    // The world point whose camera-frame coordinates are `camera`.
    std::vector<double> worldPoint(const Eigen::Vector3d& camera) const {
        const Eigen::Vector3d body = residual_cases::quaternion(qc).conjugate() * (camera - tc);
        return test_support::values(tk + residual_cases::quaternion(qk) * body);
    }
};

std::vector<double> intrinsicsValues(int count, RandomInputs& r) {
    if (count == 4)
        return {r.uniform(400, 600), r.uniform(400, 600), r.uniform(300, 340), r.uniform(220, 260)};
    return {r.uniform(0.8, 1.2), r.uniform(-0.2, 0.2), r.uniform(-0.05, 0.05)};
}

void setMotion(FamilyCase& c, Motion motion, RandomInputs& r, float& timeOffset,
               const slam::KeyFrameMotion*& record) {
    timeOffset = 0;
    record = nullptr;
    if (motion == Motion::kNone)
        return;
    if (motion != Motion::kNanOffsetWithoutMotion) {
        c.motion = std::make_shared<slam::KeyFrameMotion>();
        c.motion->angularVelocity = r.vector3(1);
        c.motion->velocity = r.vector3(1);
        record = c.motion.get();
    }
    timeOffset = motion == Motion::kCorrected ? residual_cases::toFloat(r.uniform(0.005, 0.02))
                                              : std::numeric_limits<float>::quiet_NaN();
}

// depth: the depth family (count 0, 3 or 4); otherwise the camera family.
FamilyCase makeFamilyCase(bool depth, int count, Motion motion, unsigned seed,
                          Eigen::Matrix3d sqrtInformation = Eigen::Matrix3d::Zero()) {
    RandomInputs r(seed);
    FamilyCase c;
    const Eigen::Vector3d tk = c.tk = r.vector3(3);
    const Eigen::Vector4d qk = c.qk = r.orientation();
    const Eigen::Vector3d tc = c.tc = r.vector3(0.2);
    const Eigen::Vector4d qc = c.qc = r.orientation();
    c.cameraPoint = Eigen::Vector3d(r.uniform(-1, 1), r.uniform(-0.8, 0.8), r.uniform(2, 5));
    if (sqrtInformation.isZero())
        sqrtInformation = r.sqrtInformation(3);
    c.sqrtInformation = sqrtInformation;
    if (count == 4)
        *c.projection = pinhole;
    else if (count == 3)
        *c.projection = radial;
    const std::vector<double> theta = count ? intrinsicsValues(count, r) : std::vector<double>{};
    const Eigen::Vector2f observation(residual_cases::toFloat(r.uniform(-0.5, 0.5)),
                                      residual_cases::toFloat(r.uniform(-0.5, 0.5)));
    c.blocks = {test_support::values(tk), test_support::values(qk), c.worldPoint(c.cameraPoint)};
    if (depth) {
        slam::optimization::ReprojectionErrorWithDepthAndVariableIntrinsics record;
        record.observation = count ? Eigen::Vector2f(observation * 500) : observation;
        record.inverseDepth = residual_cases::toFloat(1 / r.uniform(2, 5));
        c.observation = record.observation;
        c.inverseDepth = record.inverseDepth;
        record.sqrtInformation = residual_cases::toFloat(sqrtInformation);
        record.cameraTranslation = tc;
        record.cameraRotation = qc;
        record.intrinsicsCount = count;
        record.projection = count ? c.projection.get() : nullptr;
        setMotion(c, motion, r, record.timeOffset, record.motion);
        c.term = slam::optimization::makeCeresErrorTerm(record);
    } else {
        slam::optimization::ReprojectionErrorWithVariableCamera record;
        record.observation = observation * 500;
        c.observation = record.observation;
        record.sqrtInformation =
            residual_cases::toFloat(sqrtInformation.topLeftCorner<2, 2>().eval());
        record.intrinsicsCount = count;
        record.projection = c.projection.get();
        setMotion(c, motion, r, record.timeOffset, record.motion);
        c.term = slam::optimization::makeCeresErrorTerm(record);
        c.blocks.push_back(test_support::values(tc));
        c.blocks.push_back(test_support::values(qc));
    }
    if (count) {
        c.blocks.push_back(theta);
        c.plain.assign(c.blocks.size(), false);
        c.plain.back() = true;
    }
    return c;
}

double largestEntry(const BlockEvaluation& e) {
    double m = e.residuals.cwiseAbs().maxCoeff();
    for (const auto& j : e.jacobians)
        m = std::max(m, j.cwiseAbs().maxCoeff());
    return m;
}

struct FamilyRow {
    const char* name;
    bool depth;
    int count;
};
const FamilyRow kFamilies[] = {
    {"depth, no intrinsics", true, 0}, {"depth, radial", true, 3},    {"depth, pinhole", true, 4},
    {"camera, radial", false, 3},      {"camera, pinhole", false, 4},
};

// Every block of every family against central differences through the
// variables' own increments, to 1e-6 relative, with motion correction off,
// on, and with a NaN offset but no motion record (no correction). The
// camera blocks carry the motion factor and the depth family's intrinsics
// rows follow the whole of W₃, so a full W₃ is used.
TEST(CeresErrorTermsTest, FamilyJacobiansMatchCentralDifferences) {
    for (const auto& family : kFamilies) {
        for (const Motion motion :
             {Motion::kNone, Motion::kCorrected, Motion::kNanOffsetWithoutMotion}) {
            for (unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(::testing::Message()
                             << family.name << ", " << motionName(motion) << ", seed " << seed);
                RandomInputs r(seed + 50);
                Eigen::Matrix3d w = r.sqrtInformation(3);
                w.row(2) << r.uniform(-0.5, 0.5), r.uniform(-0.5, 0.5), r.uniform(0.5, 2);
                FamilyCase c = makeFamilyCase(family.depth, family.count, motion, seed, w);
                const auto f = asFunction(*c.term);
                const BlockEvaluation all = evaluateAll(f, c.blocks, c.term->num_residuals());
                ASSERT_TRUE(all.result && all.complete);
                const double scale = std::max(1.0, largestEntry(all));
                EXPECT_TRUE(test_support::jacobiansMatchCentralDifferences(
                    f, f, c.blocks, c.term->num_residuals(), 1e-7 * scale, 1e-6, 1e-6, c.plain));
                EXPECT_TRUE(test_support::partialRequestsAgree(f, c.blocks, c.term->num_residuals(),
                                                               1e-12));
            }
        }
    }
}

// A NaN offset with a motion record applies the correction, which yields
// NaN: the point has no projection and the evaluation fails.
TEST(CeresErrorTermsTest, NanOffsetWithMotionIsApplied) {
    for (const auto& family : kFamilies) {
        SCOPED_TRACE(family.name);
        FamilyCase c = makeFamilyCase(family.depth, family.count, Motion::kNanOffset, 4);
        const auto f = asFunction(*c.term);
        EXPECT_FALSE(evaluateAll(f, c.blocks, c.term->num_residuals()).result);
        EXPECT_FALSE(evaluateBlock(f, c.blocks, c.term->num_residuals(), {}).result);
        FamilyCase still =
            makeFamilyCase(family.depth, family.count, Motion::kNanOffsetWithoutMotion, 4);
        EXPECT_TRUE(
            evaluateAll(asFunction(*still.term), still.blocks, still.term->num_residuals()).result);
    }
}

// Without motion the residuals and intrinsics Jacobians follow the closed
// forms: W·(π(n) − o) with π of the model, W₂·Θ for the camera family and
// [W₃'s upper-left 2×2·Θ; 0] for the depth family when W₃'s third row is
// (0, 0, w); the inverse-depth residual does not depend on the projection.
TEST(CeresErrorTermsTest, IntrinsicsFollowTheClosedForms) {
    for (const auto& family : kFamilies) {
        if (family.count == 0)
            continue;
        for (unsigned seed : {5u, 6u}) {
            SCOPED_TRACE(::testing::Message() << family.name << ", seed " << seed);
            RandomInputs r(seed + 70);
            Eigen::Matrix3d w = r.sqrtInformation(3);
            w.row(2) << 0, 0, r.uniform(0.5, 2);
            FamilyCase c = makeFamilyCase(family.depth, family.count, Motion::kNone, seed, w);
            const int rows = c.term->num_residuals();
            const BlockEvaluation e = evaluateAll(asFunction(*c.term), c.blocks, rows);
            ASSERT_TRUE(e.result);
            const Eigen::Vector2d n = c.cameraPoint.head<2>() / c.cameraPoint.z();
            const std::vector<double>& theta = c.blocks.back();
            const Eigen::MatrixXd closed = closedFormTheta(family.count, n, theta);
            const Eigen::Matrix2d w2 =
                residual_cases::toFloat(w.topLeftCorner<2, 2>().eval()).cast<double>();
            const Eigen::MatrixXd& j = e.jacobians.back();
            const double tolerance = 1e-9 * std::max(1.0, closed.cwiseAbs().maxCoeff() * 2);
            EXPECT_LE((j.topRows<2>() - w2 * closed).cwiseAbs().maxCoeff(), tolerance) << j;
            if (family.depth) {
                EXPECT_EQ(j.row(2).cwiseAbs().maxCoeff(), 0.0) << j;
                // ρ − ρ̄ weighted by w₂₂ alone: the same with any intrinsics.
                FamilyCase other = makeFamilyCase(true, family.count, Motion::kNone, seed, w);
                other.blocks.back()[0] *= 1.3;
                const BlockEvaluation moved =
                    evaluateAll(asFunction(*other.term), other.blocks, rows);
                EXPECT_DOUBLE_EQ(moved.residuals[2], e.residuals[2]);
                EXPECT_NE(moved.residuals[0], e.residuals[0]);
            }
        }
    }
}

// Without a projection (depth family, count 0) π = n: the residual is
// W₃·(n − o, 1/c_z − ρ̄).
TEST(CeresErrorTermsTest, WithoutIntrinsicsTheNormalisedPointIsCompared) {
    for (unsigned seed : {8u, 9u}) {
        FamilyCase c = makeFamilyCase(true, 0, Motion::kNone, seed);
        const BlockEvaluation e = evaluateAll(asFunction(*c.term), c.blocks, 3);
        ASSERT_TRUE(e.result);
        const Eigen::Vector3d& p = c.cameraPoint;
        const Eigen::Vector3d error(p.x() / p.z() - c.observation.x(),
                                    p.y() / p.z() - c.observation.y(), 1 / p.z() - c.inverseDepth);
        const Eigen::Matrix3d w = residual_cases::toFloat(c.sqrtInformation).cast<double>();
        EXPECT_LE((e.residuals - w * error).cwiseAbs().maxCoeff(), 1e-12) << e.residuals;
    }
}

// Counts the factories refuse, before anything is added.
TEST(CeresErrorTermsTest, UnsupportedIntrinsicsCountsAreRefused) {
    slam::optimization::ReprojectionErrorWithDepthAndVariableIntrinsics depth;
    slam::optimization::ReprojectionErrorWithVariableCamera camera;
    const slam::optimization::IntrinsicsProjection projection = pinhole;
    depth.projection = &projection;
    camera.projection = &projection;
    for (const int count : {5, 1, -1}) {
        depth.intrinsicsCount = count;
        camera.intrinsicsCount = count;
        const std::string text =
            "Tavirel error: unsupported number of intrinsics " + std::to_string(count);
        EXPECT_EQ(runtimeError([&] { slam::optimization::makeCeresErrorTerm(depth); }), text);
        EXPECT_EQ(runtimeError([&] { slam::optimization::makeCeresErrorTerm(camera); }), text);
    }
    camera.intrinsicsCount = 0;
    EXPECT_EQ(runtimeError([&] { slam::optimization::makeCeresErrorTerm(camera); }),
              "Tavirel error: unsupported number of intrinsics 0");
    // A non-zero count without its projection function.
    depth.intrinsicsCount = 3;
    depth.projection = nullptr;
    EXPECT_EQ(runtimeError([&] { slam::optimization::makeCeresErrorTerm(depth); }),
              "Tavirel error: x:" + std::to_string(util::kCheckCeresProjectionMissing));
}

// A failing projection function fails the evaluation.
TEST(CeresErrorTermsTest, FailingProjectionFailsTheEvaluation) {
    FamilyCase c = makeFamilyCase(false, 3, Motion::kNone, 9);
    *c.projection = [](const double*, const double*, double*, double*, double*) { return false; };
    EXPECT_FALSE(evaluateAll(asFunction(*c.term), c.blocks, 2).result);
}

// A point behind the camera or on its plane has no projection: the
// evaluation fails rather than compare the mirrored point.
TEST(CeresErrorTermsTest, PointNotInFrontOfTheCameraFails) {
    for (const auto& family : kFamilies) {
        SCOPED_TRACE(family.name);
        FamilyCase c = makeFamilyCase(family.depth, family.count, Motion::kNone, 10);
        const int rows = c.term->num_residuals();
        ASSERT_TRUE(evaluateAll(asFunction(*c.term), c.blocks, rows).result);
        for (const double z : {-c.cameraPoint.z(), -1e-9}) {
            ParameterBlocks blocks = c.blocks;
            blocks[2] = c.worldPoint(Eigen::Vector3d(c.cameraPoint.x(), c.cameraPoint.y(), z));
            EXPECT_FALSE(evaluateAll(asFunction(*c.term), blocks, rows).result) << z;
            EXPECT_FALSE(evaluateBlock(asFunction(*c.term), blocks, rows, {}).result) << z;
        }
    }
}

}  // namespace

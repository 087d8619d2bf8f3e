// Projection of the calibration camera models: both Jacobians against central
// differences, the validity of points and pixels at the edges of each model's
// region, the required Jacobian outputs, and agreement with the engine's own
// camera models and with OpenCV's projections.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "rigcal/camera/camera_model_variant.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"
#include "tracker/cameras/camera.hpp"

namespace {

using calibration_test::makeCamera;
using calibration_test::ModelCase;
using calibration_test::modelCases;
using rigcal::CameraModelVariant;
using Radtan = rigcal::PinholeRadtan8Camera<double>;

// The same model with other parameters (the radius limit kept).
template <class Model>
Model withParameters(const Model& model, const typename Model::VecN& parameters) {
    // The discarded branch of `if constexpr` is not instantiated, so only the radial-tangential
    // model needs a getRpmax() and a constructor taking the limit.
    if constexpr (std::is_same_v<Model, Radtan>)
        return Model(parameters, model.getRpmax());
    else
        return Model(parameters);
}

// The fourth component is fixed at 1. The Jacobian test expects a zero column for it, so its value
// should not move the pixel.
Eigen::Vector4d homogeneous(const Eigen::Vector3d& p) {
    return Eigen::Vector4d(p.x(), p.y(), p.z(), 1.0);
}

// An analytic Jacobian of f at x against central differences
// (test_support::numericJacobian) with one step per variable, column by
// column (each column is the pixel's motion for one variable): the
// difference within kRelative of the column's length, or within what central
// differences resolve at that step, the computed pixel's rounding over the
// step (kPixelRounding; the 18-parameter model's arc cosine near the axis
// makes it some 1e-12 px). `worst` takes the largest error in these units.
constexpr double kRelative = 1e-6;
// Divided by the step, this becomes an allowance in units of the Jacobian: with a step of 2e-5 it
// grants 1e-11 / 2e-5 = 5e-7 px per unit on top of the relative tolerance.
constexpr double kPixelRounding = 1e-11;

::testing::AssertionResult matchesCentralDifferences(
    const Eigen::MatrixXd& analytic,
    const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& f, const Eigen::VectorXd& x,
    const Eigen::VectorXd& steps, double& worst) {
    // g(s) = f(x + steps ∘ s): unit steps in s are the chosen steps in x.
    const auto g = [&](const Eigen::VectorXd& s) { return f(x + steps.cwiseProduct(s)); };
    // By the chain rule, column j of g's Jacobian is steps[j] times column j of f's. Multiplying
    // from the right by the inverse steps undoes that column by column, so no step may be zero.
    const Eigen::MatrixXd numeric =
        test_support::numericJacobian(g, Eigen::VectorXd::Zero(x.size()), 1.0) *
        steps.cwiseInverse().asDiagonal();
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // The loop runs on after a failing column, so that `worst` still takes in the later ones.
    for (Eigen::Index j = 0; j < x.size(); ++j) {
        const double error = (analytic.col(j) - numeric.col(j)).norm();
        // An exact match adds nothing to `worst`, so the column needs no further work.
        if (error == 0)
            continue;
        // Requiring relative <= kRelative is the same as error <= kRelative * |numeric column| +
        // kPixelRounding / step. The second term keeps the divisor above zero for a column whose
        // true derivative is zero, such as that of the homogeneous coordinate.
        const double relative =
            error / (numeric.col(j).norm() + kPixelRounding / steps[j] / kRelative);
        // The order of the arguments matters for a NaN: std::max returns its first argument when
        // the comparison is false, so `worst` keeps its last number and the check below reports
        // the column.
        worst = std::max(worst, relative);
        // The comparison is negated so that a NaN error fails too; `relative > kRelative` would
        // let it pass. Testing `result` keeps the message of the first failing column instead of
        // overwriting it with later ones.
        if (!(relative <= kRelative) && result)
            result = ::testing::AssertionFailure()
                     << "column " << j << ": analytic " << analytic.col(j).transpose()
                     << ", numeric " << numeric.col(j).transpose() << " at " << x.transpose();
    }
    return result;
}

// Steps for the point: small against its distance, on which the perspective
// and the azimuth of the fisheye terms bend. Steps for the parameters: about
// 1e-3 px of pixel motion, from focal lengths to coefficients of θ⁹, but at
// most 1e-4 of the parameter's size (at least 1).
Eigen::VectorXd pointSteps(const Eigen::Vector4d& p) {
    // A point 2 m away is moved by 2e-5 in each coordinate. The homogeneous one is stepped as
    // well, so the zero column claimed for it is also compared with differences.
    return Eigen::VectorXd::Constant(4, 1e-5 * p.head<3>().norm());
}

// The step comes from the analytic column itself: a column of length 1, as for a principal point
// coordinate, gives 1e-3 px / 1 = 1e-3. A coefficient below 1 in size with the same column length
// is held to 1e-4 by the cap. For a zero column the floor of 1e-9 avoids dividing by zero, and the
// cap then decides, so the step stays positive as matchesCentralDifferences needs.
Eigen::VectorXd parameterSteps(const Eigen::MatrixXd& analytic, const Eigen::VectorXd& q) {
    Eigen::VectorXd steps(q.size());
    for (Eigen::Index j = 0; j < q.size(); ++j)
        steps[j] = std::min(1e-3 / std::max(analytic.col(j).norm(), 1e-9),
                            1e-4 * std::max(std::abs(q[j]), 1.0));
    return steps;
}

// Over 1e5 points of each model's valid field, 0.5 to 5 m away.
TEST(CameraProjection, BothJacobiansMatchCentralDifferences) {
    std::printf("%-16s %7s %24s %24s\n", "model", "points", "worst col. rel. d/d point",
                "worst col. rel. d/d params");
    // The fixed seed repeats the same points from run to run. One generator serves the models in
    // turn, so adding or reordering cases changes the points that later models get.
    std::mt19937 random(23);
    std::uniform_real_distribution<double> depth(0.5, 5.0);
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = makeCamera(c);
        // Visiting the variant gives the lambda the concrete model type, from which the fixed
        // sizes of the Jacobians, Mat24 and Mat2N, are taken.
        std::visit(
            [&](const auto& model) {
                using Model = std::decay_t<decltype(model)>;
                double worstPoint = 0.0, worstParameters = 0.0;
                int points = 0, failures = 0;
                // Only accepted points count, so the loop ends only if c.maxAngle leaves the model
                // enough rays that it can project.
                while (points < 100000) {
                    const Eigen::Vector4d p = homogeneous(
                        depth(random) * calibration_test::randomRay(random, c.maxAngle));
                    Eigen::Vector2d pixel, plain;
                    typename Model::Mat24 byPoint;
                    typename Model::Mat2N byParameters;
                    // A rejected point is skipped before any comparison, because differences are
                    // meaningful only where the projection is valid.
                    if (!model.project(p, pixel, &byPoint, &byParameters))
                        continue;
                    ++points;
                    // Varies the point with the model fixed. The validity result is dropped, as
                    // the steps stay within 1e-5 of the distance from a point already accepted.
                    const auto projectAt = [&](const Eigen::VectorXd& x) {
                        Eigen::Vector2d out;
                        model.project(Eigen::Vector4d(x), out);
                        return Eigen::VectorXd(out);
                    };
                    // Varies the parameters with the point fixed. The model is rebuilt for each
                    // evaluation, so anything it derives from its parameters follows the perturbed
                    // values.
                    const auto projectWith = [&](const Eigen::VectorXd& q) {
                        Eigen::Vector2d out;
                        withParameters(model, typename Model::VecN(q)).project(p, out);
                        return Eigen::VectorXd(out);
                    };
                    // Copied into a vector of dynamic size, the form that the difference helper
                    // and parameterSteps take for models with any number of parameters.
                    const Eigen::VectorXd q = model.getParam();
                    const ::testing::AssertionResult byPointMatches =
                        matchesCentralDifferences(byPoint, projectAt, p, pointSteps(p), worstPoint);
                    const ::testing::AssertionResult byParametersMatches =
                        matchesCentralDifferences(byParameters, projectWith, q,
                                                  parameterSteps(byParameters, q), worstParameters);
                    // Checks the form without Jacobians against the one with them. The order of
                    // the operands matters: `plain` is read only after project has accepted the
                    // point. isZero() applies Eigen's default tolerance, not exact equality.
                    const bool same = model.project(p, plain) && (plain - pixel).norm() < 1e-9 &&
                                      byPoint.col(3).isZero();
                    if (byPointMatches && byParametersMatches && same)
                        continue;
                    // The first few failures in full; the count of all.
                    if (++failures <= 3) {
                        EXPECT_TRUE(byPointMatches);
                        EXPECT_TRUE(byParametersMatches) << p.transpose();
                        EXPECT_TRUE(same) << p.transpose();
                    }
                }
                // Fails the test once per model with the full number of bad points, including
                // those beyond the three printed in detail.
                EXPECT_EQ(failures, 0);
                std::printf("%-16s %7d %24.3g %24.3g\n", c.name, points, worstPoint,
                            worstParameters);
            },
            camera.variant);
    }
}

// Passing one Jacobian pointer and leaving the other null must raise an error that names the
// missing one. The test holds this for each model, since each type has its own instantiation of
// the call.
TEST(CameraProjection, TheJacobianFormNeedsBothOutputs) {
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = makeCamera(c);
        std::visit(
            [&](const auto& model) {
                using Model = std::decay_t<decltype(model)>;
                // The point lies well in front of the camera, so that the null pointer, not the
                // point's validity, is what the calls meet.
                const Eigen::Vector4d p(0.1, -0.2, 1.0, 1.0);
                Eigen::Vector2d pixel;
                typename Model::Mat24 byPoint;
                typename Model::Mat2N byParameters;
                // Capturing must start before the first failing call and end after the second.
                // GoogleTest allows one stderr capture at a time, so each visit has to close its
                // own before the next model begins.
                testing::internal::CaptureStderr();
                const std::string noPoint = test_support::messageOf(
                    [&] { model.project(p, pixel, nullptr, &byParameters); });
                const std::string noParameters =
                    test_support::messageOf([&] { model.project(p, pixel, &byPoint, nullptr); });
                const std::string printed = testing::internal::GetCapturedStderr();
                // rfind with position 0 can match only at the very start, so this is a test for a
                // prefix. What follows it in the message is left open.
                EXPECT_EQ(noPoint.rfind("Tavirel Assertion (d_proj_d_p3d) failed in ", 0), 0u)
                    << noPoint;
                EXPECT_EQ(noParameters.rfind("Tavirel Assertion (d_proj_d_param) failed in ", 0),
                          0u)
                    << noParameters;
                // The failure has to be printed to stderr as well as carried in the error. Only
                // the line for the point Jacobian is looked for here.
                EXPECT_NE(printed.find("***** Assertion (d_proj_d_p3d) failed in "),
                          std::string::npos);
            },
            camera.variant);
    }
}

// What a projection does with the pixel it is given.
enum class Pixel {
    // Tested as "differs from the sentinel", which a NaN or infinite pixel also satisfies, so
    // points at z = 0 can use it.
    Written,         // overwritten (with any value, also when invalid)
    // Also requires that the point Jacobian keeps its initial value.
    Untouched,       // left as it was
    Pinhole,         // (fx x / z + cx, fy y / z + cy)
    PrincipalPoint,  // (cx, cy)
};

// Each row projects one point through both forms of project, starting from outputs filled with a
// sentinel, and checks the returned validity together with what was written. Rows come mostly in
// pairs on either side of a limit, so moving a limit or changing a strict comparison to an
// inclusive one shows up.
TEST(CameraProjection, ValidityAtTheEdgesOfEachModel) {
    const double eps = rigcal::kProjectionEpsilon;
    // The largest double below eps. Paired with a row at exactly eps, it shows that z = eps is
    // still accepted and that the very next smaller value is not.
    const double belowEps = std::nextafter(eps, 0.0);
    const std::vector<double> pinhole = {460.0, 461.0, 376.0, 240.0};
    const std::vector<double> radtan = {460.0, 461.0, 376.0,  240.0, -0.28,  0.07,
                                        1e-4,  -2e-4, -0.005, 0.01,  -0.002, 0.0005};
    const std::vector<double> kb4 = {380.1, 379.8, 376.2, 240.1, 0.011, -0.0048, 0.0012, -0.00021};
    // Index 3 has to remain the 18-coefficient model in modelCases(), as the rows below pass these
    // parameters under the name "kb18".
    const std::vector<double> kb18 = modelCases()[3].parameters;
    // A direction at z / |p| = cosine, in the x-z plane.
    const auto at = [](double cosine) {
        // The result has unit length, and a negative cosine puts it behind the camera. For the
        // unified model a direction is valid while its cosine exceeds -w: with α = 0.6, w = 0.667,
        // so at(-0.66) passes and at(-0.67) does not; with α = 0.3, w = 0.429 separates -0.42 from
        // -0.43.
        return Eigen::Vector3d(std::sqrt(1 - cosine * cosine), 0.0, cosine);
    };
    const struct {
        const char* label;
        const char* model;
        std::vector<double> parameters;
        // A value of 0 sets no limit: the row with x / z = 3 is valid under it, while 0.5 rejects
        // a radius just above 0.5.
        double rpmax;  // radial-tangential only; −1: computed
        Eigen::Vector3d point;
        bool valid;
        // What is expected of the pixel is separate from `valid`: a rejected point may still have
        // its pixel written, as the pinhole rows below eps and behind the camera require.
        Pixel pixel;
    } cases[] = {
        {"pinhole at z = eps", "pinhole", pinhole, 0, {1e-6, 2e-6, eps}, true, Pixel::Pinhole},
        {"pinhole just below eps",
         "pinhole",
         pinhole,
         0,
         {1e-6, 2e-6, belowEps},
         false,
         Pixel::Pinhole},
        {"pinhole behind", "pinhole", pinhole, 0, {0.1, 0.2, -1.0}, false, Pixel::Pinhole},
        {"radtan8 at z = eps",
         "pinhole-radtan8",
         radtan,
         0,
         {1e-6, -1e-6, eps},
         true,
         Pixel::Written},
        {"radtan8 just below eps",
         "pinhole-radtan8",
         radtan,
         0,
         {1e-6, -1e-6, belowEps},
         false,
         Pixel::Written},
        {"radtan8 inside rpmax",
         "pinhole-radtan8",
         radtan,
         0.5,
         {0.5 * (1 - 1e-9), 0.0, 1.0},
         true,
         Pixel::Written},
        {"radtan8 outside rpmax",
         "pinhole-radtan8",
         radtan,
         0.5,
         {0.5 * (1 + 1e-9), 0.0, 1.0},
         false,
         Pixel::Written},
        {"radtan8 without a limit",
         "pinhole-radtan8",
         radtan,
         0,
         {3.0, 0.0, 1.0},
         true,
         Pixel::Written},
        // α = 0.5: w = α/(1 − α) = 1, and the test is strict.
        {"ucm alpha 0.5, backwards axis",
         "ucm",
         {380, 380, 376, 240, 0.5},
         0,
         {0, 0, -1},
         false,
         Pixel::Written},
        {"ucm alpha 0.5, next to it",
         "ucm",
         {380, 380, 376, 240, 0.5},
         0,
         {1e-3, 0, -1},
         true,
         Pixel::Written},
        // α = 0.6: w = 0.4/0.6; α = 0.3: w = 0.3/0.7.
        {"ucm alpha 0.6, behind but inside",
         "ucm",
         {380, 380, 376, 240, 0.6},
         0,
         at(-0.66),
         true,
         Pixel::Written},
        {"ucm alpha 0.6, beyond",
         "ucm",
         {380, 380, 376, 240, 0.6},
         0,
         at(-0.67),
         false,
         Pixel::Written},
        {"ucm alpha 0.3, behind but inside",
         "ucm",
         {380, 380, 376, 240, 0.3},
         0,
         at(-0.42),
         true,
         Pixel::Written},
        {"ucm alpha 0.3, beyond",
         "ucm",
         {380, 380, 376, 240, 0.3},
         0,
         at(-0.43),
         false,
         Pixel::Written},
        // w2 = 0.559 for these ξ and α.
        {"ds behind but inside",
         "ds",
         {350, 350, 376, 240, -0.21, 0.59},
         0,
         at(-0.55),
         true,
         Pixel::Written},
        {"ds beyond", "ds", {350, 350, 376, 240, -0.21, 0.59}, 0, at(-0.57), false, Pixel::Written},
        {"eucm behind but inside",
         "eucm",
         {460, 460, 376, 240, 0.63, 1.04},
         0,
         at(-0.55),
         true,
         Pixel::Written},
        {"eucm beyond",
         "eucm",
         {460, 460, 376, 240, 0.63, 1.04},
         0,
         at(-0.62),
         false,
         Pixel::Written},
        // With α = 0 the unified models are the pinhole; every z > 0 is valid.
        {"ucm alpha 0",
         "ucm",
         {460, 461, 376, 240, 0.0},
         0,
         {0.3, -0.2, 1.5},
         true,
         Pixel::Pinhole},
        {"ucm alpha 0, z below eps",
         "ucm",
         {460, 461, 376, 240, 0.0},
         0,
         {0.3, 0.2, 1e-7},
         true,
         Pixel::Pinhole},
        {"ucm alpha 0, z = 0",
         "ucm",
         {460, 461, 376, 240, 0.0},
         0,
         {0.3, 0.2, 0.0},
         false,
         Pixel::Written},
        {"eucm alpha 0",
         "eucm",
         {460, 461, 376, 240, 0.0, 1.0},
         0,
         {0.3, -0.2, 1.5},
         true,
         Pixel::Pinhole},
        {"ds xi = alpha = 0",
         "ds",
         {460, 461, 376, 240, 0.0, 0.0},
         0,
         {-0.4, 0.25, 2.0},
         true,
         Pixel::Pinhole},
        {"ds xi = alpha = 0, z below eps",
         "ds",
         {460, 461, 376, 240, 0.0, 0.0},
         0,
         {0.3, 0.2, 1e-7},
         true,
         Pixel::Pinhole},
        {"kb4 on the axis", "kb4", kb4, 0, {0, 0, 2}, true, Pixel::PrincipalPoint},
        {"kb4 on the axis behind", "kb4", kb4, 0, {0, 0, -2}, false, Pixel::Written},
        {"kb4 behind the camera, off the axis", "kb4", kb4, 0, {1, 0, -1}, true, Pixel::Written},
        {"kb18 on the axis", "kb18", kb18, 0, {0, 0, 1}, true, Pixel::PrincipalPoint},
        {"kb18 with 0 < z < eps", "kb18", kb18, 0, {1e-3, 2e-3, 5e-6}, false, Pixel::Written},
        {"kb18 at z = 0", "kb18", kb18, 0, {0.1, 0.1, 0.0}, false, Pixel::Untouched},
        {"kb18 behind", "kb18", kb18, 0, {0.1, 0.1, -1.0}, false, Pixel::Untouched},
        {"kb18 at the centre", "kb18", kb18, 0, {0, 0, 0}, false, Pixel::Untouched},
    };
    // A value far from the pixels these rows produce, so that an output still equal to it shows
    // that project did not write there.
    const Eigen::Vector2d sentinel(-7e7, -7e7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CameraModelVariant camera = makeCamera(c.model, c.parameters);
        // get_if yields null for the other models, so their rpmax column has no effect.
        if (auto* model = std::get_if<Radtan>(&camera.variant))
            model->setRpmax(c.rpmax);
        std::visit(
            [&](const auto& model) {
                using Model = std::decay_t<decltype(model)>;
                const Eigen::Vector4d p = homogeneous(c.point);
                Eigen::Vector2d plain = sentinel, withJacobians = sentinel;
                // The Jacobians get the same marker as the pixel. Only their first entry is
                // examined later, as a sign of whether they were filled.
                typename Model::Mat24 byPoint = Model::Mat24::Constant(-7e7);
                typename Model::Mat2N byParameters = Model::Mat2N::Constant(-7e7);
                EXPECT_EQ(model.project(p, plain), c.valid);
                // The form with Jacobians must reach the same verdict as the plain one.
                EXPECT_EQ(model.project(p, withJacobians, &byPoint, &byParameters), c.valid);
                const auto& q = model.getParam();
                switch (c.pixel) {
                    case Pixel::Untouched:
                        EXPECT_EQ(plain, sentinel);
                        EXPECT_EQ(withJacobians, sentinel);
                        EXPECT_EQ(byPoint(0, 0), -7e7);
                        // Returns from the lambda rather than breaking, since the checks after the
                        // switch demand written Jacobians and would contradict this case.
                        return;
                    case Pixel::Written:
                        EXPECT_NE(plain, sentinel);
                        break;
                    case Pixel::Pinhole: {
                        // The formula is applied with the sign of z kept, also for rejected
                        // points: (0.1, 0.2, -1) gives 460 * -0.1 + 376 = 330 and 461 * -0.2 + 240
                        // = 147.8.
                        const Eigen::Vector2d expected(q[0] * p.x() / p.z() + q[2],
                                                       q[1] * p.y() / p.z() + q[3]);
                        // The tolerance is relative because pixels near z = 0 are huge: x = 0.3 at
                        // z = 1e-7 lands about 1.4e9 px out, where a fixed bound of 1e-9 px would
                        // be finer than a double can resolve.
                        EXPECT_LT((plain - expected).norm(), 1e-9 * expected.norm());
                        break;
                    }
                    case Pixel::PrincipalPoint:
                        // Exact equality: on the axis the offset from the principal point has to
                        // be zero, not merely small.
                        EXPECT_EQ(plain, Eigen::Vector2d(q[2], q[3]));
                        break;
                }
                // Both forms write the same pixel, and the Jacobians with it.
                if (plain.allFinite()) {
                    // Restricted to finite pixels, since the difference of two infinities is NaN
                    // and would fail the comparison even when both forms agree.
                    EXPECT_LE((withJacobians - plain).norm(), 1e-12 * (1 + plain.norm()));
                }
                // Outside the Untouched rows the Jacobians must be written even when the point is
                // rejected, so a caller cannot tell validity from them, only from the return
                // value.
                EXPECT_NE(byPoint(0, 0), -7e7);
                EXPECT_NE(byParameters(0, 0), -7e7);
            },
            camera.variant);
    }
}

// On the axis the distance from the centre is zero, where the direction of the radial distortion
// is undefined. The test pins the limit there: at z = 2 the pixel moves by fx / 2 and fy / 2 per
// unit of x and y, and not at all with z.
TEST(CameraProjection, Kb18OnTheAxisHasThePerspectiveJacobian) {
    const CameraModelVariant camera = makeCamera(modelCases()[3]);
    // std::get throws if the case at index 3 holds another model, so a reordered list fails here
    // instead of testing the wrong one.
    const auto& model = std::get<rigcal::KannalaBrandtCamera18<double>>(camera.variant);
    Eigen::Vector2d pixel;
    Eigen::Matrix<double, 2, 4> byPoint;
    Eigen::Matrix<double, 2, 22> byParameters;
    // ASSERT rather than EXPECT, because the rest of the test reads outputs that are meaningful
    // only after a successful projection.
    ASSERT_TRUE(model.project(Eigen::Vector4d(0, 0, 2, 1), pixel, &byPoint, &byParameters));
    const auto& q = model.getParam();
    Eigen::Matrix<double, 2, 4> expected = Eigen::Matrix<double, 2, 4>::Zero();
    expected(0, 0) = q[0] / 2;
    expected(1, 1) = q[1] / 2;
    EXPECT_LT((byPoint - expected).norm(), 1e-12);
    // Only the principal point moves the pixel there.
    Eigen::Matrix<double, 2, 22> expectedParameters = Eigen::Matrix<double, 2, 22>::Zero();
    // Columns 2 and 3 are cx and cy. The focal length columns stay zero as x / z and y / z are
    // zero, and the 18 coefficient columns because they act on a zero radius.
    expectedParameters(0, 2) = 1;
    expectedParameters(1, 3) = 1;
    EXPECT_EQ(byParameters, expectedParameters);
}

// The inverse direction: pixels just inside and just outside the image region that each model can
// turn into a bearing.
TEST(CameraProjection, UnprojectValidityAtTheEdgesOfEachModel) {
    // Pixels at normalised radius r along the image's x axis.
    const auto atRadius = [](const std::vector<double>& q, double r) {
        // For example, radius 1.7 with the ucm intrinsics is x = 376 + 380 * 1.7 = 1022, y = 240.
        return Eigen::Vector2d(q[2] + q[0] * r, q[3]);
    };
    const std::vector<double> ucm = {380, 380, 376, 240, 0.6};
    const std::vector<double> ds = {350, 350, 376, 240, -0.21, 0.59};
    const std::vector<double> eucm = {460, 460, 376, 240, 0.63, 1.04};
    const std::vector<double> radtan = {460.0, 461.0, 376.0,  240.0, -0.28,  0.07,
                                        1e-4,  -2e-4, -0.005, 0.01,  -0.002, 0.0005};
    // The radial-tangential limit 0.5 (undistorted) lands at these pixels.
    Eigen::Vector2d inside, outside;
    {
        CameraModelVariant camera = makeCamera("pinhole-radtan8", radtan);
        // The limit is switched off while the two pixels are computed. With 0.5 in force the
        // second projection would be refused and its assertion would fail; the limit is set again
        // for the unprojection below.
        std::get<Radtan>(camera.variant).setRpmax(0.0);
        ASSERT_TRUE(camera.project(Eigen::Vector3d(0.5 * (1 - 1e-6), 0.0, 1.0), inside));
        ASSERT_TRUE(camera.project(Eigen::Vector3d(0.5 * (1 + 1e-6), 0.0, 1.0), outside));
    }
    // The horizon radii follow from the parameters: ucm has 2 * 0.6 - 1 = 0.2 and so √5 ≈ 2.236;
    // ds has 0.18 and so about 2.357; eucm has 1.04 * 0.26 = 0.2704 and so about 1.923. The offset
    // of 1e-6 in radius is some 4e-4 px. The kb rows borrow the ucm intrinsics only to place a
    // pixel, at x = 1022 and x = 1326.
    const struct {
        const char* label;
        const char* model;
        std::vector<double> parameters;
        Eigen::Vector2d pixel;
        bool valid;
    } cases[] = {
        // The horizon images at radius² 1/(2α − 1) (1/(β (2α − 1)) for eucm).
        {"ucm inside the horizon", "ucm", ucm, atRadius(ucm, std::sqrt(5.0) - 1e-6), true},
        {"ucm beyond the horizon", "ucm", ucm, atRadius(ucm, std::sqrt(5.0) + 1e-6), false},
        {"ucm far beyond the horizon", "ucm", ucm, atRadius(ucm, 10.0), false},
        {"ds inside the horizon", "ds", ds, atRadius(ds, std::sqrt(1 / 0.18) - 1e-6), true},
        {"ds beyond the horizon", "ds", ds, atRadius(ds, std::sqrt(1 / 0.18) + 1e-6), false},
        {"eucm inside the horizon", "eucm", eucm,
         atRadius(eucm, std::sqrt(1 / (1.04 * 0.26)) - 1e-6), true},
        {"eucm beyond the horizon", "eucm", eucm,
         atRadius(eucm, std::sqrt(1 / (1.04 * 0.26)) + 1e-6), false},
        {"radtan8 inside rpmax", "pinhole-radtan8", radtan, inside, true},
        {"radtan8 outside rpmax", "pinhole-radtan8", radtan, outside, false},
        {"kb4 far out",
         "kb4",
         {380, 380, 376, 240, 0.011, -0.0048, 0.0012, -0.00021},
         atRadius(ucm, 1.7),
         true},
        // No bearing of the hemisphere lands that far out.
        {"kb18 beyond the hemisphere", "kb18", modelCases()[3].parameters, atRadius(ucm, 2.5),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CameraModelVariant camera = makeCamera(c.model, c.parameters);
        if (auto* model = std::get_if<Radtan>(&camera.variant))
            model->setRpmax(0.5);
        // Starting from NaN means that an unproject which returns true without writing the bearing
        // fails the norm check.
        Eigen::Vector3d bearing(NAN, NAN, NAN);
        EXPECT_EQ(camera.unproject(c.pixel, bearing), c.valid);
        // For a rejected pixel the contents of the bearing are left unspecified here.
        if (c.valid) {
            EXPECT_NEAR(bearing.norm(), 1.0, 1e-12);
        }
    }
}

// Relies on cx and cy being entries 2 and 3 of the parameter vector in every model. A zero offset
// must give x and y of exactly zero, while z may differ from 1 by a few roundings from
// normalising.
TEST(CameraProjection, ThePrincipalPointUnprojectsToTheOpticalAxis) {
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = makeCamera(c);
        const Eigen::VectorXd q = camera.intrinsicsVector();
        Eigen::Vector3d bearing;
        ASSERT_TRUE(camera.unproject(Eigen::Vector2d(q[2], q[3]), bearing));
        EXPECT_EQ(bearing.x(), 0.0);
        EXPECT_EQ(bearing.y(), 0.0);
        EXPECT_NEAR(bearing.z(), 1.0, 1e-15);
    }
}

// The engine's model for the same lens: pinhole; Brown–Conrady with 8
// coefficients; Kannala–Brandt with 4 and 18; the unified omnidirectional
// model with ξ = α/(1 − α), focal lengths divided by 1 − α and no distortion.
tracker::CameraDefinition engineDefinition(const ModelCase& c) {
    // The first four entries are fx, fy, cx, cy for each model; distortion or shape parameters
    // start at index 4.
    const std::vector<double>& q = c.parameters;
    tracker::CameraDefinition definition;
    definition.focalLengthX = q[0];
    definition.focalLengthY = q[1];
    definition.principalPointX = q[2];
    definition.principalPointY = q[3];
    const std::string name = c.name;
    if (name == "pinhole") {
        definition.model = tracker::kPinholeCameraModel;
    } else if (name == "pinhole-radtan8") {
        definition.model = tracker::kBrownConradyCameraModel;
        definition.distortionCoefficients.assign(q.begin() + 4, q.end());
    } else if (name == "kb4" || name == "kb18") {
        // Both sizes share one model identifier, so the number of coefficients, 4 or 18, is what
        // tells them apart in the definition.
        definition.model = tracker::kKannalaBrandtCameraModel;
        definition.distortionCoefficients.assign(q.begin() + 4, q.end());
    } else if (name == "ucm") {
        // Dividing numerator and denominator of fx x / (α d + (1 - α) z) by 1 - α gives (fx / (1 -
        // α)) x / (z + ξ d). For instance, α = 0.6 and fx = 380 become ξ = 1.5 and a focal length
        // of 950. α must stay below 1.
        const double alpha = q[4];
        definition.model = tracker::kOmnidirCameraModel;
        definition.focalLengthX = q[0] / (1 - alpha);
        definition.focalLengthY = q[1] / (1 - alpha);
        definition.distortionCoefficients = {0.0, 0.0, 0.0, alpha / (1 - alpha), 0.0, 0.0};
    } else {
        // Any name not listed above ends here, and the caller skips definitions with a negative
        // model.
        definition.model = -1;  // no counterpart
    }
    return definition;
}

// The same random rays go through the calibration model and the engine's camera built from an
// equivalent definition, and the pixels may differ by at most 1e-9 px.
TEST(CameraProjection, AgreesWithTheEnginesCameraModels) {
    std::printf("%-16s %10s %16s\n", "model", "rays", "worst difference");
    std::mt19937 random(29);
    std::uniform_real_distribution<double> depth(0.3, 4.0);
    int compared = 0;
    for (const ModelCase& c : modelCases()) {
        const tracker::CameraDefinition definition = engineDefinition(c);
        if (definition.model < 0)
            continue;
        SCOPED_TRACE(c.name);
        ++compared;
        const CameraModelVariant camera = makeCamera(c);
        const auto engine = tracker::buildCamera(definition, 752, 480);
        double worst = 0.0;
        int rays = 0, tried = 0;
        // The cap on tries ends the loop even if few rays are accepted. The count is then short of
        // 20000 and fails below, which happens when fewer than one ray in ten passes.
        while (rays < 20000 && tried < 200000) {
            ++tried;
            const Eigen::Vector3d ray =
                depth(random) * calibration_test::randomRay(random, c.maxAngle);
            Eigen::Vector2d ours, theirs;
            // A ray counts only if both sides accept it, so this compares pixels and not the two
            // validity rules.
            if (!camera.project(ray, ours) || !engine->rayToPixel(ray, theirs))
                continue;
            ++rays;
            worst = std::max(worst, (ours - theirs).norm());
        }
        std::printf("%-16s %10d %13.3g px\n", c.name, rays, worst);
        EXPECT_EQ(rays, 20000);
        EXPECT_LE(worst, 1e-9);
    }
    // The five are pinhole, pinhole-radtan8, kb4, kb18 and ucm. The count catches a renamed or
    // removed case, which engineDefinition would otherwise cause to be skipped silently.
    EXPECT_EQ(compared, 5);
}

// Limited to the two models whose parameters OpenCV takes in the same order, so they can be handed
// over without conversion.
TEST(CameraProjection, AgreesWithOpenCvsProjections) {
    std::mt19937 random(31);
    for (const char* name : {"pinhole-radtan8", "kb4"}) {
        SCOPED_TRACE(name);
        ModelCase c;
        for (const ModelCase& m : modelCases())
            if (std::string(m.name) == name)
                c = m;
        const CameraModelVariant camera = makeCamera(c);
        std::vector<cv::Point3d> points;
        std::vector<Eigen::Vector2d> ours;
        // Points and pixels are appended together, only for accepted rays, so that index i means
        // the same ray in both lists and in OpenCV's output.
        while (points.size() < 10000) {
            const Eigen::Vector3d ray = 2.0 * calibration_test::randomRay(random, c.maxAngle);
            Eigen::Vector2d pixel;
            if (!camera.project(ray, pixel))
                continue;
            points.emplace_back(ray.x(), ray.y(), ray.z());
            ours.push_back(pixel);
        }
        const std::vector<double>& q = c.parameters;
        // The camera matrix in row order, with zero skew. The zero rotation and translation passed
        // below keep the points in the camera frame.
        const cv::Matx33d k(q[0], 0, q[2], 0, q[1], q[3], 0, 0, 1);
        const std::vector<double> distortion(q.begin() + 4, q.end());
        std::vector<cv::Point2d> theirs;
        // The fisheye function takes its output as the second argument and the standard one as the
        // last, so the two calls are not interchangeable in form.
        if (std::string(name) == "kb4")
            cv::fisheye::projectPoints(points, theirs, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k,
                                       distortion);
        else
            cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, distortion,
                              theirs);
        double worst = 0.0;
        for (std::size_t i = 0; i < ours.size(); ++i)
            worst = std::max(worst, (ours[i] - Eigen::Vector2d(theirs[i].x, theirs[i].y)).norm());
        std::printf("%-16s against OpenCV over %zu rays: worst difference %.3g px\n", name,
                    ours.size(), worst);
        EXPECT_LE(worst, 1e-9);
    }
}

}  // namespace

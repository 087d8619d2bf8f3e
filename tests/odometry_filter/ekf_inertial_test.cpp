/*
 * Tests the inertial propagation step through its factory, createEKFInertial, and the matrices it
 * exposes afterwards. A call to propagate advances the state in place and leaves a transition
 * block F and a noise Jacobian G behind, which the getters then return. StepFixture wraps one such
 * step as a plain function of state and readings, so that F and G can be compared with central
 * differences of it. Further tests cover the supported state sizes, the block before the first
 * step, and the orientation exponential.
 */
#include "odometry/filter/ekf_inertial.hpp"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <unsupported/Eigen/MatrixFunctions>

#include "tests/odometry_filter/ekf_test_support.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::EkfStateLayout;

TEST(EKFInertial, UnsupportedSizesFailWithTheirSize) {
    const odometry::Parameters parameters;
    const Eigen::MatrixXd covariance = Eigen::MatrixXd::Zero(30, 30);
    // Supported sizes are sums of state parts: position, velocity, quaternion and two biases make
    // 3 + 3 + 4 + 3 + 3 = 16, an optional time shift adds 1 and optional accelerometer scales add
    // 3. That gives 16, 17, 19 and 20, while 18 matches no combination.
    for (const int size : {0, 15, 18, 21, 157}) {
        EXPECT_EQ(test_support::messageOf(
                      [&] { odometry::createEKFInertial(size, parameters, covariance); }),
                  "Tavirel error: EKFInertial support not compiled for size " +
                      std::to_string(size) + ".");
    }
    for (const int size : {16, 17, 19, 20}) {
        EXPECT_NE(odometry::createEKFInertial(size, parameters, covariance), nullptr);
    }
}

TEST(EKFInertial, TransitionBlockBeforeFirstStep) {
    const odometry::Parameters parameters;
    // 17 inertial entries plus one trail pose of 3 position and 4 quaternion entries.
    const int n = 17 + 7;
    const auto inertial = odometry::createEKFInertial(17, parameters, Eigen::MatrixXd::Zero(n, n));
    Eigen::MatrixXd expected = Eigen::MatrixXd::Identity(n, n);
    // Until the first propagate the inertial corner is zero and not the identity, so the block is
    // no usable transition yet. The trail part is already the identity.
    expected.topLeftCorner(17, 17).setZero();
    EXPECT_EQ(inertial->getTransitionBlock(), expected);
}

// One propagation step of a moving device, as a function of the inertial
// state and of the noise inputs; the analytic F and G are checked against
// central differences of it.
struct StepFixture {
    // The initialiser list builds the layout from the parameters, which works because parameters
    // is declared before layout.
    explicit StepFixture(const ekf_test::InertialLayoutCase& layoutCase)
        : parameters(ekf_test::layoutParameters(layoutCase)), layout(parameters) {
        // Shortening the trail makes the layout from the initialiser list out of date, so it is
        // rebuilt before any index or size is read from it.
        parameters.odometry.cameraTrailLength = 1;
        layout = EkfStateLayout(parameters);
        n = static_cast<int>(layout.stateDim());
        state = Eigen::VectorXd::Zero(n);
        state.segment<3>(layout.pos) << 1.0, 2.0, -0.5;
        state.segment<3>(layout.vel) << 0.5, -0.3, 0.2;
        state.segment<4>(layout.ori) = Eigen::Vector4d(0.9, 0.2, -0.3, 0.25).normalized();
        state.segment<3>(layout.bga) << 0.01, -0.02, 0.015;
        state.segment<3>(layout.baa) << 0.05, 0.02, -0.03;
        // A negative index marks a part that this layout does not have.
        if (layout.bat >= 0)
            state.segment<3>(layout.bat) << 1.02, 0.98, 1.01;
        if (layout.sft >= 0)
            state(layout.sft) = 0.003;
        state.segment<4>(layout.camOrientationIndex(0)) << 1.0, 0.0, 0.0, 0.0;
    }

    std::unique_ptr<odometry::EKFInertial> create() const {
        return odometry::createEKFInertial(layout.cam, parameters, Eigen::MatrixXd::Zero(n, n));
    }

    // One step from the given inertial state, with the trail part taken from the fixture. A new
    // instance per call keeps repeated evaluations independent of each other, as central
    // differences need.
    Eigen::VectorXd step(const Eigen::VectorXd& inertialState, const Eigen::Vector3d& gyroscope,
                         const Eigen::Vector3d& accelerometer) const {
        Eigen::VectorXd x = state;
        x.head(layout.cam) = inertialState;
        Eigen::MatrixXd p = Eigen::MatrixXd::Zero(n, n);
        create()->propagate(dt, gyroscope, accelerometer, false, x, p, layout);
        return x.head(layout.cam);
    }

    odometry::Parameters parameters;
    EkfStateLayout layout;
    int n = 0;
    Eigen::VectorXd state;
    double dt = 0.01;
    Eigen::Vector3d gyroscope{0.4, -0.3, 0.6};
    Eigen::Vector3d accelerometer{0.3, 0.2, 9.7};
};

// The analytic derivatives take the rotation of one step to first order
// (∂exp(A)/∂ω ≈ exp(A) ∂A/∂ω, and G[VEL, gyro] carries one extra factor
// exp(A)), so the gyroscope-driven columns agree with central differences up
// to terms of relative size |ω| dt, and the rest to rounding.
double firstOrderRotationTolerance(const StepFixture& f, double columnScale) {
    // With the fixture's readings |ω| is about 0.78, so the bound is 2 * 0.78 * 0.01, or about 1.6
    // percent of the largest entry in the columns.
    return 2.0 * f.gyroscope.norm() * f.dt * columnScale;
}

TEST(EKFInertial, TransitionMatchesFiniteDifferences) {
    for (const auto& layoutCase : ekf_test::inertialLayouts()) {
        SCOPED_TRACE(layoutCase.name);
        const StepFixture f(layoutCase);
        const int N = f.layout.cam;
        const auto inertial = f.create();
        Eigen::VectorXd x = f.state;
        Eigen::MatrixXd p = Eigen::MatrixXd::Zero(f.n, f.n);
        // Overwrites x with the state after the step. The differences below must start from the
        // state before it, so x0 is read from the fixture again.
        inertial->propagate(f.dt, f.gyroscope, f.accelerometer, false, x, p, f.layout);
        const Eigen::MatrixXd transition = inertial->getTransitionBlock().topLeftCorner(N, N);
        // A step leaves the trail poses alone, so their part of the block is exactly the identity.
        EXPECT_EQ(inertial->getTransitionBlock().bottomRightCorner(f.n - N, f.n - N),
                  Eigen::MatrixXd::Identity(f.n - N, f.n - N));

        const Eigen::VectorXd x0 = f.state.head(N);
        // Columns other than BGA: exact derivatives.
        std::vector<int> exactColumns, biasColumns;
        // The gyroscope bias columns are kept apart because the bias enters through the rotation
        // rate, where the derivative is only first order.
        for (int k = 0; k < N; ++k) {
            (k >= f.layout.bga && k < f.layout.bga + 3 ? biasColumns : exactColumns).push_back(k);
        }
        // Turns a list of columns into a function of those entries alone, with the others fixed at
        // x0. The inner lambda copies the list but refers to f and x0, which must outlive it.
        const auto restricted = [&](const std::vector<int>& columns) {
            return [&f, &x0, columns](const Eigen::VectorXd& z) {
                Eigen::VectorXd full = x0;
                for (std::size_t i = 0; i < columns.size(); ++i)
                    full(columns[i]) = z(i);
                return f.step(full, f.gyroscope, f.accelerometer);
            };
        };
        // Picks the matching analytic columns and expansion point. Both use the order of the list,
        // so column i belongs to z(i) in the restricted function.
        const auto select = [&](const std::vector<int>& columns) {
            Eigen::MatrixXd block(N, columns.size());
            Eigen::VectorXd z(columns.size());
            for (std::size_t i = 0; i < columns.size(); ++i) {
                block.col(i) = transition.col(columns[i]);
                z(i) = x0(columns[i]);
            }
            return std::make_pair(block, z);
        };
        const auto exact = select(exactColumns);
        EXPECT_TRUE(test_support::jacobianMatches(exact.first, restricted(exactColumns),
                                                  exact.second, 1e-7, 1e-6));
        const auto bias = select(biasColumns);
        const double scale = bias.first.cwiseAbs().maxCoeff();
        EXPECT_TRUE(test_support::jacobianMatches(bias.first, restricted(biasColumns), bias.second,
                                                  firstOrderRotationTolerance(f, scale), 0.0));
    }
}

TEST(EKFInertial, NoiseJacobianMatchesFiniteDifferences) {
    for (const auto& layoutCase : ekf_test::inertialLayouts()) {
        SCOPED_TRACE(layoutCase.name);
        const StepFixture f(layoutCase);
        const int N = f.layout.cam;
        const auto inertial = f.create();
        Eigen::VectorXd x = f.state;
        Eigen::MatrixXd p = Eigen::MatrixXd::Zero(f.n, f.n);
        inertial->propagate(f.dt, f.gyroscope, f.accelerometer, false, x, p, f.layout);
        const Eigen::MatrixXd g = inertial->getNoiseJacobian();
        // Stops here on a wrong shape, since the fixed column indices below would be out of range.
        // The 12 columns are accelerometer noise, gyroscope noise, gyroscope bias walk and
        // accelerometer bias walk, three each.
        ASSERT_EQ(g.rows(), N);
        ASSERT_EQ(g.cols(), 12);

        // Accelerometer noise acts on the scaled reading, gyroscope noise on
        // the raw one, bias walks on the biases after the step.
        const Eigen::Vector3d scale = f.layout.bat >= 0
                                          ? Eigen::Vector3d(f.state.segment<3>(f.layout.bat))
                                          : Eigen::Vector3d::Ones();
        const Eigen::VectorXd x0 = f.state.head(N);
        const auto stepWithNoise = [&](const Eigen::VectorXd& noise) {
            // Dividing by the scale cancels the factor applied inside the step: with a scale of
            // 1.02, noise of 0.00102 enters the raw reading as 0.001 and acts as 0.00102 again.
            Eigen::VectorXd next =
                f.step(x0, f.gyroscope + noise.segment<3>(3),
                       f.accelerometer + noise.segment<3>(0).cwiseQuotient(scale));
            // Added after the step and without a factor of dt, so G has to hold a plain identity
            // in the bias-walk columns.
            next.segment<3>(f.layout.bga) += noise.segment<3>(6);
            next.segment<3>(f.layout.baa) += noise.segment<3>(9);
            return next;
        };
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(12);
        const Eigen::MatrixXd numeric = test_support::numericJacobian(stepWithNoise, zero);
        // Accelerometer and bias-walk columns exactly, gyroscope columns to
        // first order in the rotation.
        for (const int column : {0, 1, 2, 6, 7, 8, 9, 10, 11}) {
            EXPECT_LT((g.col(column) - numeric.col(column)).cwiseAbs().maxCoeff(), 1e-7)
                << "column " << column;
        }
        const Eigen::MatrixXd gyro = g.middleCols<3>(3);
        const double tolerance = firstOrderRotationTolerance(f, gyro.cwiseAbs().maxCoeff());
        EXPECT_LT((gyro - numeric.middleCols<3>(3)).cwiseAbs().maxCoeff(), tolerance);
        // Together with the bound above this brackets the gap: the gyroscope columns may be close
        // to the numeric ones but not bitwise equal.
        EXPECT_GT((gyro - numeric.middleCols<3>(3)).cwiseAbs().maxCoeff(), 0.0);
    }
}

// The closed-form exponential of the orientation step equals the Padé
// scaling-and-squaring exponential.
TEST(EKFInertial, OrientationStepMatchesMatrixExponential) {
    const ekf_test::InertialLayoutCase plain = ekf_test::inertialLayouts()[1];
    struct Case {
        Eigen::Vector3d gyroscope;
        double dt;
    };
    // The second case turns by about 0.18 rad in one step, far more than the others.
    const Case cases[] = {{{0.4, -0.3, 0.6}, 0.01},
                          {{5.0, 2.0, -7.0}, 0.02},
                          {{1e-9, 0.0, 2e-9}, 0.005},
                          {{0.0, 0.0, 0.0}, 0.01}};
    for (const Case& c : cases) {
        StepFixture f(plain);
        f.dt = c.dt;
        const auto inertial = f.create();
        Eigen::VectorXd x = f.state;
        Eigen::MatrixXd p = Eigen::MatrixXd::Zero(f.n, f.n);
        inertial->propagate(c.dt, c.gyroscope, f.accelerometer, false, x, p, f.layout);
        // The step rotates by the reading minus the bias. With the all-zero reading w is still
        // (-0.01, 0.02, -0.015).
        const Eigen::Vector3d w = c.gyroscope - f.state.segment<3>(f.layout.bga);
        // Matrix of quaternion multiplication by (0, w), scalar part first. Its square is -|w|²
        // times the identity, which is why the exponential has a closed form in the cosine and
        // sine of half the angle |w| dt.
        Eigen::Matrix4d omega;
        omega << 0, -w.x(), -w.y(), -w.z(), w.x(), 0, -w.z(), w.y(), w.y(), w.z(), 0, -w.x(), w.z(),
            -w.y(), w.x(), 0;
        const Eigen::Matrix4d expected = (-0.5 * c.dt * omega).exp();
        const Eigen::Matrix4d e =
            inertial->getTransitionBlock().block<4, 4>(f.layout.ori, f.layout.ori);
        // An absolute bound of a few rounding units, as no entry of a rotation matrix exceeds 1 in
        // magnitude.
        EXPECT_LT((e - expected).cwiseAbs().maxCoeff(), 1e-15) << c.gyroscope.transpose();
    }
}

}  // namespace

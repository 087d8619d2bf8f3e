// The operations on a camera of the calibration as a whole: the optimiser's
// parameter increments with each model's clamps, and the projection of lists
// of target points.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/se3.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using calibration_test::makeCamera;
using calibration_test::ModelCase;
using calibration_test::modelCases;
using rigcal::CameraModelVariant;
using Radtan = rigcal::PinholeRadtan8Camera<double>;

// Each test builds cameras from modelCases() with makeCamera, runs one operation on them and
// compares the outcome with a value the test works out itself. For applyIncrement that value is
// the plain sum with the clamped entries overwritten, or a copy of the camera taken before the
// call. For projectPoints it is a separate project() call on the same point, moved by the same
// kCameraFromTarget matrix. Parameters are compared exactly and pixels within 1e-9, so a change in
// the order of arithmetic can fail the parameter checks.
Eigen::VectorXd vector(const std::vector<double>& values) {
    return Eigen::Map<const Eigen::VectorXd>(values.data(), values.size());
}

TEST(CameraIncrement, AddsTheStepAndClampsEachModelsRange) {
    // The indices follow the order of the list in modelCases(); reordering that list would pair
    // these increments with the wrong models.
    const ModelCase eucm = modelCases()[0], ds = modelCases()[1], ucm = modelCases()[4];
    const struct {
        const char* label;
        ModelCase camera;
        // Holds one entry for each parameter of the model, since applyIncrement refuses any other
        // length.
        std::vector<double> increment;
        // Entries that the clamp sets: (index, value); the others are the sums.
        std::vector<std::pair<int, double>> clamped;
    } cases[] = {
        {"eucm alpha above 1, beta negative",
         eucm,
         {1, -2, 3, -4, 0.5, -2.0},
         {{4, 1.0}, {5, 1e-5}}},
        {"eucm alpha below 0", eucm, {0, 0, 0, 0, -0.7, 0.1}, {{4, 0.0}}},
        {"eucm beta just above its floor", eucm, {0, 0, 0, 0, 0, -1.04 + 2e-5}, {}},
        {"eucm inside", eucm, {0.1, 0.2, 0.3, 0.4, 0.05, 0.5}, {}},
        {"ds xi to 1.3, alpha to -0.2", ds, {0, 0, 0, 0, 1.51, -0.79}, {{4, 1.0}, {5, 0.0}}},
        {"ds xi below -1, alpha above 1", ds, {0, 0, 0, 0, -1.0, 0.6}, {{4, -1.0}, {5, 1.0}}},
        {"ds inside", ds, {-1, 1, -1, 1, 0.3, 0.2}, {}},
        {"ucm alpha above 1", ucm, {0, 0, 0, 0, 0.6}, {{4, 1.0}}},
        {"ucm alpha below 0", ucm, {0, 0, 0, 0, -0.9}, {{4, 0.0}}},
        {"kb4 no clamp", modelCases()[2], {-500, 1, 2, 3, -5, 4, -3, 2}, {}},
        {"kb18 no clamp", modelCases()[3], std::vector<double>(22, -3.5), {}},
        {"pinhole no clamp", modelCases()[5], {-500, -600, 1e3, -1e3}, {}},
        {"radtan8 no clamp",
         modelCases()[6],
         {1, 2, 3, 4, 0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7, 0.8},
         {}},
    };
    // In the first row entry 4 goes from 0.63 to 1.13 and is cut to 1, and entry 5 goes from 1.04
    // to -0.96 and is raised to 1e-5. In the third row entry 5 ends near 2e-5, just above that
    // floor, and has to stay as summed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CameraModelVariant camera = makeCamera(c.camera);
        camera.intrinsics_limit = 5;  // not consulted: the whole step is added
        const Eigen::VectorXd before = camera.intrinsicsVector();
        const Eigen::VectorXd increment = vector(c.increment);
        camera.applyIncrement(increment);
        Eigen::VectorXd expected = before + increment;
        // Only the listed entries are replaced, so a clamp that touches a neighbouring parameter
        // fails the comparison below.
        for (const auto& [index, value] : c.clamped)
            expected[index] = value;
        EXPECT_EQ(camera.intrinsicsVector(), expected);
        EXPECT_EQ(camera.intrinsics_limit, 5);
    }
}

TEST(CameraIncrement, AZeroStepChangesNothingButTheRadiusLimit) {
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        // makeCamera has the radial-tangential limit computed, so computing it again from
        // unchanged parameters gives the same camera.
        CameraModelVariant camera = makeCamera(c);
        const CameraModelVariant before = camera;
        camera.applyIncrement(Eigen::VectorXd::Zero(before.intrinsicsVector().size()));
        EXPECT_TRUE(camera == before);
    }
    // The radial-tangential limit is computed afresh from the parameters:
    // none without distortion, whatever it was; 0.85 × the fold of a barrel lens.
    Radtan::VecN plain = Radtan::VecN::Zero();
    plain.head<4>() << 400.0, 410.0, 320.0, 240.0;
    CameraModelVariant undistorted;
    // The limit of 0.25 does not belong to these parameters, so it shows whether the step replaces
    // it or keeps it.
    undistorted.variant = Radtan(plain, 0.25);
    undistorted.applyIncrement(Eigen::VectorXd::Zero(12));
    EXPECT_EQ(std::get<Radtan>(undistorted.variant).getRpmax(), 0.0);
    EXPECT_EQ(undistorted.intrinsicsVector(), Eigen::VectorXd(plain));

    Radtan::VecN barrel = plain;
    barrel[4] = -0.35;
    CameraModelVariant strong;
    strong.variant = Radtan(barrel, 0.0);
    strong.applyIncrement(Eigen::VectorXd::Zero(12));
    const Radtan& model = std::get<Radtan>(strong.variant);
    // For k1 = -0.35 the fold is at sqrt(1 / 1.05) = 0.976, so the limit should be near 0.83, give
    // or take 0.029.
    const double fold = std::sqrt(-1.0 / (3.0 * barrel[4]));  // d/dr r (1 + k1 r²) = 0
    std::printf("barrel k1 -0.35: rpmax after a zero step %.4f, fold %.4f (%.3f x)\n",
                model.getRpmax(), fold, model.getRpmax() / fold);
    EXPECT_EQ(model.getRpmax(), model.computeRpmax());
    EXPECT_NEAR(model.getRpmax(), 0.85 * fold, 0.03 * fold);
    EXPECT_EQ(strong.intrinsicsVector(), Eigen::VectorXd(barrel));
}

TEST(CameraIncrement, AStepOfTheWrongLengthIsRefusedAndChangesNothing) {
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        CameraModelVariant camera = makeCamera(c);
        const CameraModelVariant before = camera;
        const Eigen::Index n = before.intrinsicsVector().size();
        // An empty step must not pass for a zero step. One entry too few or too many can be
        // another model's length: 5 is right for ucm but wrong for eucm and pinhole. 23 is more
        // than the largest model, kb18, takes.
        for (const Eigen::Index length : {Eigen::Index(0), n - 1, n + 1, Eigen::Index(22 + 1)}) {
            // GoogleTest allows one stderr capture at a time, so each pass must end its own before
            // the next begins.
            testing::internal::CaptureStderr();
            const std::string error = test_support::messageOf(
                [&] { camera.applyIncrement(Eigen::VectorXd::Constant(length, 0.1)); });
            testing::internal::GetCapturedStderr();
            // rfind from position 0 tests for a prefix; the place named after "failed in" is left
            // open.
            EXPECT_EQ(error.rfind("Tavirel Assertion (increment.size() == Model::N) failed in ", 0),
                      0u)
                << error;
            // The length has to be checked before the first parameter changes, or a refused step
            // would leave the camera half updated.
            EXPECT_TRUE(camera == before);
        }
    }
}

// All six tangent entries are non-zero, so a transform that is left out or applied the wrong way
// round moves the pixels.
const Eigen::Matrix4d kCameraFromTarget =
    rigcal::SE3::exp((rigcal::SE3::Tangent() << 0.1, -0.05, 0.8, 0.2, -0.3, 0.1).finished())
        .matrix();

TEST(ProjectPoints, FlagsAndPixelsAreThoseOfEachPointsProjection) {
    // Target points at various places: in front of every camera, off to the
    // side, on the camera plane and behind it, and directions (w = 0).
    const rigcal::SE3 T_c_w = rigcal::SE3::fromMatrix(kCameraFromTarget);
    const rigcal::SE3 T_w_c = T_c_w.inverse();
    rigcal::HomogeneousPoints points;
    for (const Eigen::Vector3d& inCamera :
         {Eigen::Vector3d(0.1, -0.2, 1.0), Eigen::Vector3d(-0.4, 0.3, 2.5),
          Eigen::Vector3d(1.5, 0.2, 0.5), Eigen::Vector3d(0.1, 0.1, -1e-3),
          Eigen::Vector3d(0.2, 0.1, 5e-6), Eigen::Vector3d(0.3, -0.1, -1.0)}) {
        // The points are chosen in the camera's frame and carried to the target's, and
        // projectPoints brings them back. Rounding on that trip is around 1e-16, so the depth of
        // 5e-6 stays positive.
        const Eigen::Vector3d inTarget = T_w_c * inCamera;
        points.emplace_back(inTarget.x(), inTarget.y(), inTarget.z(), 1.0);
    }
    for (const Eigen::Vector3d& direction :
         {Eigen::Vector3d(0.0, 0.0, 1.0), Eigen::Vector3d(0.3, -0.2, 1.0).normalized()}) {
        const Eigen::Vector3d inTarget = T_w_c.rotate(direction);
        points.emplace_back(inTarget.x(), inTarget.y(), inTarget.z(), 0.0);
    }
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = makeCamera(c);
        const bool kb18 = std::string(c.name) == "kb18";
        // No valid projection lands here, so an entry still holding this value was never written.
        const Eigen::Vector2d sentinel(-7e7, -7e7);
        rigcal::Pixels pixels(points.size(), sentinel);
        // The flags start out true, so a point that is skipped without clearing its flag is
        // caught.
        std::vector<bool> flags(points.size(), true);
        camera.projectPoints(points, kCameraFromTarget, pixels, flags);
        ASSERT_EQ(pixels.size(), points.size());
        ASSERT_EQ(flags.size(), points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            SCOPED_TRACE(i);
            const Eigen::Vector3d q = (kCameraFromTarget * points[i]).head<3>();
            // A direction only turns.
            if (points[i].w() == 0.0) {
                EXPECT_LT((q - T_c_w.rotate(points[i].head<3>())).norm(), 1e-15);
                EXPECT_LT(((T_c_w * points[i]).head<3>() - q).norm(), 1e-15);
            }
            // Starts from the same sentinel as the list: where projectPoints leaves a pixel alone,
            // project() must leave its output alone too, or the distance check fails.
            Eigen::Vector2d direct = sentinel;
            const bool valid = camera.project(q, direct);
            EXPECT_EQ(flags[i], valid);
            // A non-finite pixel would turn the distance into NaN and fail the check, so such a
            // point is judged by its flag alone.
            if (pixels[i].allFinite()) {
                EXPECT_LT((pixels[i] - direct).norm(), 1e-9);
            }
            if (kb18 && q.z() <= 0) {
                EXPECT_EQ(pixels[i], sentinel);  // not computed
            }
            // In this thin band in front of the camera plane kb18 does compute a pixel but marks
            // it invalid, unlike points at or behind the plane.
            if (kb18 && q.z() > 0 && q.z() < rigcal::kProjectionEpsilon) {
                EXPECT_FALSE(flags[i]);
                EXPECT_NE(pixels[i], sentinel);
            }
        }
        // Points in front and near the axis are valid in every model.
        EXPECT_TRUE(flags[0]);
        EXPECT_TRUE(flags[1]);
        EXPECT_TRUE(flags[6]);
        // Point 6 is the direction along the optical axis, which distortion leaves in place, so it
        // lands on the principal point: (376.1, 240.3) for eucm.
        EXPECT_LT((pixels[6] - Eigen::Vector2d(c.parameters[2], c.parameters[3])).norm(), 1e-9);
    }
}

TEST(ProjectPoints, AnEmptyListEmptiesTheResults) {
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        // Three leftover entries show that the results are resized to the list and not merely
        // overwritten.
        rigcal::Pixels pixels(3, Eigen::Vector2d(1, 2));
        std::vector<bool> flags(3, true);
        makeCamera(c).projectPoints({}, kCameraFromTarget, pixels, flags);
        EXPECT_TRUE(pixels.empty());
        EXPECT_TRUE(flags.empty());
    }
}

}  // namespace

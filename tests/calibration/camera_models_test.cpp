// The calibration camera models: names and aliases, project / unproject round
// trips, the radial-tangential and 18-parameter Kannala–Brandt derivatives and
// the radius limit of the radial-tangential model.

#include "rigcal/camera/camera_model_variant.hpp"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/calibration/camera_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using rigcal::CameraModelVariant;
using Radtan = rigcal::PinholeRadtan8Camera<double>;
using Kb18 = rigcal::KannalaBrandtCamera18<double>;

// The tests hold the camera models against references that do not come from the code under test:
// tables of names and sizes, the inverse operation, finite differences and the closed form of the
// radius where distortion folds. The first ones go through CameraModelVariant and cover the models
// by name, while the later ones build Radtan and Kb18 directly and call their own methods.
// Radtan's second constructor argument is the radius limit: a negative value has it computed, zero
// means none, and a positive value is used as given. Worst errors are printed before they are
// judged, so the figures are there when a bound fails.
TEST(CameraModelVariant, FromNameAliasesAndLimits) {
    const struct {
        const char* name;
        int index;  // −1: refused
        // -1 stands for no limit. Otherwise it counts the four pinhole parameters plus the
        // distortion coefficients in the name: 4 + 2 = 6 for kb2, 4 + 4 = 8 for pinhole-radtan4.
        int limit;
    } cases[] = {
        {"eucm", 0, -1},
        {"ds", 1, -1},
        {"kb4", 2, -1},
        {"kb18", 3, -1},
        {"ucm", 4, -1},
        {"pinhole", 5, -1},
        {"pinhole-radtan8", 6, -1},
        {"kb2", 2, 6},
        {"kannala-brandt2", 2, 6},
        {"kb3", 2, 7},
        {"kannala-brandt3", 2, 7},
        {"kannala-brandt4", 2, -1},
        {"opencv-fisheye", 2, -1},
        {"fisheye", 2, -1},
        {"kannala-brandt18", 3, -1},
        {"brown-conrady", 6, -1},
        {"opencv", 6, -1},
        {"pinhole-radtan6", 6, 10},
        {"pinhole-radtan4", 6, 8},
        {"KB4", -1, 0},
        {"Pinhole", -1, 0},
        {"fisheye ", -1, 0},
        {"", -1, 0},
        {"doublesphere", -1, 0},
    };
    // Both this list and the counts below are indexed by the variant's alternative, so they must
    // keep its order. An alias reports the main name of its model: "fisheye" gives "kb4".
    const char* const typeNames[] = {"eucm",           "ds", "kb4", "kb18", "ucm", "pinhole",
                                     "pinhole-radtan8"};
    const int counts[] = {6, 6, 8, 22, 5, 4, 12};
    // Names match exactly: another letter case or a trailing space is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.index < 0) {
            testing::internal::CaptureStderr();
            // The exception and the line on stderr word the same failure differently, and both
            // texts are fixed to the letter.
            EXPECT_EQ(test_support::messageOf([&] { CameraModelVariant::fromName(c.name); }),
                      std::string("Tavirel invalid camera type ") + c.name);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      std::string("Tavirel ERROR: invalid camera type ") + c.name + "\n");
            // A refused name yields no camera, and its index of -1 must not reach the lookups
            // below.
            continue;
        }
        std::string name = c.name;
        const CameraModelVariant camera = CameraModelVariant::fromName(name);
        EXPECT_EQ(name, c.name);  // the caller's text is not rewritten
        EXPECT_EQ(static_cast<int>(camera.variant.index()), c.index);
        EXPECT_EQ(camera.intrinsics_limit, c.limit);
        EXPECT_EQ(camera.modelName(), typeNames[c.index]);
        // A limit does not shorten the vector: kb2 still has all 8 entries of kb4.
        EXPECT_EQ(camera.intrinsicsVector().size(), counts[c.index]);
        // fromName only selects the model; the parameters stay zero until the caller sets them, as
        // makeCamera does.
        EXPECT_TRUE(camera.intrinsicsVector().isZero());
        if (c.index == 6) {
            EXPECT_EQ(std::get<Radtan>(camera.variant).getRpmax(), 0.0);
        }
    }
}

TEST(CameraModelVariant, InitialPoseOfTooFewCornersLeavesThePose) {
    rigcal::CornerObservations corners;
    corners.corners.emplace_back(10.0, 20.0);
    corners.corner_ids.push_back(0);
    // The one corner has id 0 and a matching target point, so the refusal comes from the number of
    // corners and not from a missing point.
    rigcal::HomogeneousPoints points(1, Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
    for (const char* name : {"eucm", "ds", "kb4", "kb18", "ucm", "pinhole", "pinhole-radtan8"}) {
        // The starting pose is far from the identity, so a reset to a default pose would be
        // noticed.
        rigcal::SE3 pose =
            rigcal::SE3::exp((rigcal::SE3::Tangent() << 1, 2, 3, 0.1, 0.2, 0.3).finished());
        const Eigen::Matrix4d before = pose.matrix();
        testing::internal::CaptureStderr();  // the sampler says it cannot draw 4 of 1
        EXPECT_EQ(CameraModelVariant::fromName(name).ransacFramePose(corners, points, pose), 0u);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(pose.matrix(), before);
    }
}

using calibration_test::ModelCase;
using calibration_test::modelCases;

// Worst angle between a ray and the unprojection of its projection, over
// 1e5 rays of the model's field of view that project validly. The exact
// models hold rounding error; the iterative ones what their steps leave.
TEST(CameraModels, ProjectUnprojectRoundTrips) {
    const struct {
        const char* name;
        double bound;  // radians
    } bounds[] = {{"eucm", 1e-9},           {"ds", 1e-9},  {"kb4", 1e-9},
                  {"kb18", 1e-9},           {"ucm", 1e-9}, {"pinhole", 1e-9},
                  {"pinhole-radtan8", 1e-9}};
    std::printf("%-16s %8s %14s %14s %10s\n", "model", "rays", "worst angle", "worst pixel",
                "valid px");
    // One generator runs through all the models in turn, so inserting a model or changing the
    // number of draws alters the rays of those after it.
    std::mt19937 random(17);
    for (const ModelCase& c : modelCases()) {
        SCOPED_TRACE(c.name);
        const CameraModelVariant camera = calibration_test::makeCamera(c);
        // A model without a row in the table keeps the bound 0 and fails unless its round trip is
        // exact.
        double bound = 0.0;
        for (const auto& b : bounds)
            if (std::string(b.name) == c.name)
                bound = b.bound;
        // Rays → pixels → bearings.
        double worstAngle = 0.0;
        int rays = 0, invalidBack = 0;
        // Only rays that project are counted, so each model is judged on the same number of round
        // trips however many draws that takes.
        while (rays < 100000) {
            const Eigen::Vector3d ray = calibration_test::randomRay(random, c.maxAngle);
            Eigen::Vector2d pixel;
            // The factor of 3 shows that the pixel depends on the direction alone, since the
            // bearing that comes back is compared with the unit ray.
            if (!camera.project(3.0 * ray, pixel))
                continue;
            ++rays;
            Eigen::Vector3d back;
            if (!camera.unproject(pixel, back)) {
                // Counted and checked once after the loop, so a broken model gives one failure
                // instead of thousands.
                ++invalidBack;
                continue;
            }
            EXPECT_NEAR(back.norm(), 1.0, 1e-12);
            // angleBetween uses atan2 of the cross and dot products, which still resolves angles
            // below the 1e-9 bound; an arc cosine near 1 would lose them to rounding.
            worstAngle = std::max(worstAngle, calibration_test::angleBetween(back, ray));
        }
        // Pixels of the image → bearings → pixels.
        double worstPixel = 0.0;
        int valid = 0, tried = 0;
        // 40 rows of 63 pixels make 2520 tries.
        for (double v = 0; v < 480; v += 12) {
            for (double u = 0; u < 752; u += 12) {
                ++tried;
                Eigen::Vector3d bearing;
                Eigen::Vector2d pixel(u, v), back;
                if (!camera.unproject(pixel, bearing))
                    continue;
                ++valid;
                // A bearing reported valid must project, so a failure stops the test instead of
                // leaving an unset pixel in the worst error.
                ASSERT_TRUE(camera.project(bearing, back)) << u << " " << v;
                worstPixel = std::max(worstPixel, (back - pixel).norm());
            }
        }
        std::printf("%-16s %8d %11.3g rad %11.3g px %6d/%d\n", c.name, rays, worstAngle, worstPixel,
                    valid, tried);
        EXPECT_EQ(invalidBack, 0);
        EXPECT_LE(worstAngle, bound);
        EXPECT_LT(worstPixel, 1e-6);
        // Without this a model that refused nearly every pixel would pass with a tiny worst error.
        // At least 2269 of the 2520 pixels must be valid.
        EXPECT_GT(valid, tried * 9 / 10);
    }
}

// All eight distortion entries are non-zero, so each coefficient takes part in the derivatives
// being compared.
const Radtan::VecN kBarrel = (Radtan::VecN() << 460.0, 461.0, 376.0, 240.0, -0.28, 0.07, 3e-4,
                              -2e-4, -0.005, 0.01, -0.002, 0.0005)
                                 .finished();

TEST(PinholeRadtan8Camera, DistortJacobianMatchesFiniteDifferences) {
    const Radtan camera(kBarrel, 0.0);
    // The points run from the origin, where the radius is zero, to a radius of about 1.27. The
    // camera has no radius limit.
    for (const Eigen::Vector2d& p : {Eigen::Vector2d(0.0, 0.0), Eigen::Vector2d(0.3, -0.2),
                                     Eigen::Vector2d(-0.7, 0.5), Eigen::Vector2d(0.9, 0.9)}) {
        Eigen::Vector2d out;
        Eigen::Matrix2d jacobian;
        camera.distort(p, out, jacobian);
        EXPECT_TRUE(test_support::jacobianMatches(
            jacobian,
            [&](const Eigen::VectorXd& x) {
                // The comparison works on dynamic vectors, hence the conversions; the Jacobian of
                // the shifted points is discarded.
                Eigen::Vector2d d;
                Eigen::Matrix2d j;
                camera.distort(Eigen::Vector2d(x), d, j);
                return Eigen::VectorXd(d);
            },
            Eigen::VectorXd(p), 1e-8, 1e-6))
            << p.transpose();
    }
}

// A barrel lens whose distortion folds back at normalised radius 1.07, inside the image.
const Radtan::VecN kFolding =
    (Radtan::VecN() << 460.0, 461.0, 376.0, 240.0, -0.35, 0.03, 3e-4, -2e-4, 0.0, 0.0, 0.0, 0.0)
        .finished();

TEST(PinholeRadtan8Camera, UnprojectInvertsDistortOverTheValidImage) {
    const Radtan camera(kFolding, -1.0);
    // A limit of 0 would mean none, and pixels past the fold would then no longer be cut off by
    // radius.
    ASSERT_GT(camera.getRpmax(), 0.0);
    double worst = 0.0;
    int valid = 0;
    for (double v = 0; v <= 480; v += 4) {
        for (double u = 0; u <= 752; u += 4) {
            const Eigen::Vector2d pixel(u, v);
            Eigen::Vector3d bearing;
            // Pixels that the model refuses are left out; the count below makes sure that enough
            // remain.
            if (!camera.unproject(pixel, bearing))
                continue;
            ++valid;
            Eigen::Vector2d distorted;
            Eigen::Matrix2d jacobian;
            camera.distort(bearing.head<2>() / bearing.z(), distorted, jacobian);
            // The pixel is rebuilt by hand from distort() and not through project(). The focal
            // lengths and centre repeat the first four entries of kFolding and must change with
            // them.
            const Eigen::Vector2d back(460.0 * distorted.x() + 376.0,
                                       461.0 * distorted.y() + 240.0);
            worst = std::max(worst, (back - pixel).norm());
        }
    }
    std::printf(
        "radtan8 unproject: %d valid pixels, worst distort(unproject(u)) - u %.3g px, rpmax %.4f\n",
        valid, worst, camera.getRpmax());
    // The grid has 121 rows of 189 pixels, 22869 in all, so about two thirds must be valid.
    EXPECT_GT(valid, 15000);
    EXPECT_LT(worst, 1e-5);
}

TEST(PinholeRadtan8Camera, EdgeCasesOfUnprojectAndTheRadiusLimit) {
    Radtan::VecN plain = Radtan::VecN::Zero();
    plain.head<4>() << 400.0, 410.0, 320.0, 240.0;
    Radtan camera(plain, 1.0);
    Eigen::Vector2d out;
    Eigen::Matrix2d jacobian;
    camera.distort(Eigen::Vector2d(0.4, -0.3), out, jacobian);
    // With all coefficients zero the result is exact, not merely close.
    EXPECT_EQ(out, Eigen::Vector2d(0.4, -0.3));
    EXPECT_EQ(jacobian, Eigen::Matrix2d::Identity());
    Eigen::Vector3d bearing;
    // (720 - 320) / 400 = 1, so the radius equals the limit of 1.0 and is still accepted.
    ASSERT_TRUE(camera.unproject(Eigen::Vector2d(720.0, 240.0), bearing));
    EXPECT_LT((bearing - Eigen::Vector3d(1, 0, 1) / std::sqrt(2.0)).norm(), 1e-15);
    // Normalised radius 0.6 against the limits 0.5 and 0 (none).
    camera.setRpmax(0.5);
    EXPECT_FALSE(camera.unproject(Eigen::Vector2d(320.0 + 0.6 * 400.0, 240.0), bearing));
    camera.setRpmax(0.0);
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(320.0 + 0.6 * 400.0, 240.0), bearing));
    // Without distortion the radius grows without bound: no limit.
    camera.setRpmax(0.25);
    // computeRpmax only returns its result. The stored limit stays at 0.25 until setRpmax changes
    // it.
    EXPECT_EQ(camera.computeRpmax(), 0.0);
    EXPECT_EQ(camera.getRpmax(), 0.25);
    // A wild lens whose Newton solve does not converge is not valid.
    Radtan::VecN wild = plain;
    wild[4] = -5.0;
    wild[5] = 40.0;
    const Radtan diverging(wild, 0.0);
    // The pixel lies at about (0.95, 0.56) in normalised coordinates. The limit is 0, so the
    // refusal comes from the solve and not from the radius check.
    EXPECT_FALSE(diverging.unproject(Eigen::Vector2d(700.0, 470.0), bearing));
}

TEST(PinholeRadtan8Camera, ComputeRpmaxFindsTheFoldOfABarrelLens) {
    // At k1 = −0.5 the image corners lie beyond the fold.
    const struct { double k1; } cases[] = {{-0.3}, {-0.2}, {-0.15}, {-0.5}};
    for (const auto& c : cases) {
        Radtan::VecN p = Radtan::VecN::Zero();
        // Pixel (0, 0) lies at normalised (-0.8, -0.6), a distorted radius of 1. With k1 = -0.5
        // the fold is at r = 0.816, where the distorted radius peaks at 0.816 × 2/3 = 0.544, so no
        // undistorted radius before the fold reaches that corner.
        p.head<5>() << 400.0, 400.0, 320.0, 240.0, c.k1;
        const Radtan camera(p, 0.5);
        // r (1 + k1 r²) turns back where 1 + 3 k1 r² = 0.
        const double fold = std::sqrt(-1.0 / (3.0 * c.k1));
        const double rpmax = camera.computeRpmax();
        std::printf("k1 %.2f: fold at r = %.4f, rpmax %.4f = %.4f x fold\n", c.k1, fold, rpmax,
                    rpmax / fold);
        // The accepted band is 0.82 to 0.88 of the fold. For k1 = -0.3 the fold is at 1.054 and
        // the limit has to fall between about 0.864 and 0.928.
        EXPECT_NEAR(rpmax, 0.85 * fold, 0.03 * fold);
        // The limit given to the constructor is kept, as computing a new one does not store it.
        EXPECT_EQ(camera.getRpmax(), 0.5);
    }
}

Kb18::VecN kb18Parameters() {
    Kb18::VecN p;
    // Entries 8 to 13 are ten times those of kb18 in modelCases() and the others are equal, so a
    // mistake in a derivative they weigh stands out more.
    p << 380.1, 379.8, 376.2, 240.1, 0.011, -0.0048, 0.0012, -0.00021, 0.02, -0.01, 0.003, 0.015,
        -0.007, 0.002, 0.3, -0.2, 0.1, 0.05, -0.25, 0.15, 0.08, -0.04;
    return p;
}

TEST(KannalaBrandtCamera18, AsymmetricAndRadialTermDerivativesMatchFiniteDifferences) {
    const Kb18 camera(kb18Parameters());
    for (const Eigen::Vector3d& at :
         {Eigen::Vector3d(0.1, 0.8, 0.6), Eigen::Vector3d(1.2, -0.3, 0.95),
          Eigen::Vector3d(0.7, -0.6, -0.8)}) {
        Eigen::Vector3d derivatives;
        // The seven leading numbers are coefficients and must match those in the lambda below.
        // Only the last three arguments vary, each on its own, so the derivatives are partial ones
        // with no tie between the arguments.
        Kb18::asymmetricTerm(0.3, -0.1, 0.02, 0.5, -0.4, 0.3, 0.2, at[0], at[1], at[2],
                             &derivatives);
        EXPECT_TRUE(test_support::jacobianMatches(
            derivatives.transpose(),
            [](const Eigen::VectorXd& x) {
                return Eigen::VectorXd::Constant(
                    1,
                    Kb18::asymmetricTerm(0.3, -0.1, 0.02, 0.5, -0.4, 0.3, 0.2, x[0], x[1], x[2]));
            },
            Eigen::VectorXd(at), 1e-9, 1e-6));
        // Overwrites the derivatives of the asymmetric term, which have been checked by this
        // point.
        camera.radialTerm(at[0], at[1], at[2], &derivatives);
        EXPECT_TRUE(test_support::jacobianMatches(
            derivatives.transpose(),
            [&](const Eigen::VectorXd& x) {
                return Eigen::VectorXd::Constant(1, camera.radialTerm(x[0], x[1], x[2]));
            },
            Eigen::VectorXd(at), 1e-9, 1e-6));
    }
}

TEST(KannalaBrandtCamera18, DistortBearingGivesItsJacobianRowsByResult) {
    const Kb18 camera(kb18Parameters());
    // The pairs are the x and y of unit bearings and must stay inside the unit circle; (0.05,
    // -0.9) comes close to it with a length of 0.901.
    for (const Eigen::Vector2d& b : {Eigen::Vector2d(0.2, 0.1), Eigen::Vector2d(-0.6, 0.5),
                                     Eigen::Vector2d(0.05, -0.9), Eigen::Vector2d(-0.3, -0.4)}) {
        double x, y;
        Eigen::Matrix2d jacobian;
        ASSERT_TRUE(camera.distortBearing(b.x(), b.y(), x, y, &jacobian));
        EXPECT_TRUE(test_support::jacobianMatches(
            jacobian,
            [&](const Eigen::VectorXd& v) {
                double xo, yo;
                // Leaving out the last argument skips the Jacobian, so this also runs the call in
                // its value-only form.
                camera.distortBearing(v[0], v[1], xo, yo);
                return Eigen::VectorXd(Eigen::Vector2d(xo, yo));
            },
            Eigen::VectorXd(b), 1e-8, 1e-6))
            << b.transpose();
        // The asymmetric terms make the Jacobian unsymmetric, so its
        // transpose would not pass.
        EXPECT_GT(std::abs(jacobian(0, 1) - jacobian(1, 0)), 1e-3) << b.transpose();
    }
    // The axis, the unit circle and beyond.
    double x = 1, y = 1;
    Eigen::Matrix2d jacobian;
    ASSERT_TRUE(camera.distortBearing(0.0, 0.0, x, y, &jacobian));
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    // On the axis the radius is zero and dividing by it would give NaN, yet the result must be the
    // exact identity.
    EXPECT_EQ(jacobian, Eigen::Matrix2d::Identity());
    // A length of exactly 1 leaves no forward component and is already refused; 0.8² + 0.7² = 1.13
    // lies outside the circle.
    EXPECT_FALSE(camera.distortBearing(1.0, 0.0, x, y));
    EXPECT_FALSE(camera.distortBearing(0.8, 0.7, x, y));
    // Without distortion a bearing at angle θ lands at radius θ.
    Kb18::VecN plain = Kb18::VecN::Zero();
    plain.head<4>() = kb18Parameters().head<4>();
    const Kb18 equidistant(plain);
    // The bearing goes in with length sin(0.9) = 0.783 and must come out with radius 0.9. The
    // angle 2.1 lies within atan2's range, so it returns without a full turn added.
    const double theta = 0.9, phi = 2.1;
    ASSERT_TRUE(equidistant.distortBearing(std::sin(theta) * std::cos(phi),
                                           std::sin(theta) * std::sin(phi), x, y));
    EXPECT_NEAR(std::hypot(x, y), theta, 1e-15);
    EXPECT_NEAR(std::atan2(y, x), phi, 1e-15);
}

// A lens whose radial term folds (k1 −0.3: R(θ) turns back at θ = 1.05):
// pixels beyond the fold have no bearing, and Newton's steps wander there
// without converging. Every pixel reported valid must be one the model
// projects back onto.
TEST(KannalaBrandtCamera18, UnprojectReportsOnlyConvergedBearingsAsValid) {
    Kb18::VecN p = Kb18::VecN::Zero();
    p.head<5>() << 380.0, 380.0, 376.0, 240.0, -0.3;
    p[14] = 0.05;
    p[18] = -0.03;
    const Kb18 camera(p);
    double worst = 0.0;
    int valid = 0, tried = 0;
    // The grid reaches far past the 752 × 480 image, to make the solver face many pixels that have
    // no bearing.
    for (double v = -400; v <= 880; v += 4) {
        for (double u = -400; u <= 1150; u += 4) {
            ++tried;
            const Eigen::Vector2d pixel(u, v);
            Eigen::Vector3d bearing;
            if (!camera.unproject(pixel, bearing))
                continue;
            ++valid;
            Eigen::Vector2d back;
            // Each valid bearing must project again, which a solve that stopped on the wrong side
            // of the fold need not satisfy within the bound below.
            ASSERT_TRUE(
                camera.project(Eigen::Vector4d(bearing.x(), bearing.y(), bearing.z(), 1.0), back))
                << pixel.transpose();
            worst = std::max(worst, (back - pixel).norm());
        }
    }
    std::printf("folding kb18: %d of %d pixels valid, worst reprojection %.3g px\n", valid, tried,
                worst);
    // With k1 alone the radius peaks at 1.054 × 2/3 = 0.703, or 267 px from the centre. That disc
    // holds about 14000 points of the 4 px grid, so the bound asks for most of them.
    EXPECT_GT(valid, 10000);
    EXPECT_LT(worst, 1e-4);
}

}  // namespace

/*
 * Checks the camera models through the common Camera interface. The first tests pin down which
 * definitions buildCamera accepts, what it reports back and the exact text of its refusals; the
 * later ones drive projection and unprojection against each other. Most of the latter loop over
 * the shared camera cases, so a case added there is picked up here too, and its cone and
 * differentiability flag decide which rays it must handle. The fold test instead uses its own
 * definitions, whose limits can be worked out by hand.
 */
#include "tracker/cameras/camera.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expect_error.hpp"
#include "tests/support/finite_difference.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::cameraDefinition;
using test_support::messageOf;
using tracker::buildCamera;
using tracker::Camera;
using tracker::CameraDefinition;

// Round trips hold to well below this (the iterative solvers stop at steps of
// 1e-5 in normalised units, and converge quadratically).
constexpr double kRoundTripTolerancePixels = 1e-6;
// Directions agree to this angle after ray → pixel → ray.
constexpr double kDirectionToleranceRadians = 1e-9;

// An independent statement of the image bounds for comparison with isValidPixel. Halves round away
// from zero, so in a 640-wide image -0.5 becomes -1 and 639.5 becomes 640, both outside, while
// -0.4 is inside. NaN fails the comparisons and counts as outside.
bool insideImage(const Eigen::Vector2d& pixel, int width, int height) {
    const double u = std::round(pixel.x()), v = std::round(pixel.y());
    return u >= 0 && u < width && v >= 0 && v < height;
}

// Pixel-centre grid over the image and a margin of a quarter of it around,
// so that the valid region's edge is crossed.
std::vector<Eigen::Vector2d> pixelGrid(int width, int height, int steps = 40) {
    std::vector<Eigen::Vector2d> pixels;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            // Runs from -0.25 to 1.25 times the size; for a width of 640 and 40 steps that is
            // -159.63 to 800.37 in strides of 24. The fractional offsets keep the samples used
            // here off whole and half pixels, where rounding would decide the outcome. Both ends
            // are included, giving 41 × 41 points by default.
            pixels.emplace_back(-0.25 * width + 1.5 * width * i / steps + 0.37,
                                -0.25 * height + 1.5 * height * j / steps + 0.61);
        }
    }
    return pixels;
}

// What a camera reports is a normalised form of its definition, not always the input: unused
// coefficients vanish and short lists are padded. Each case therefore carries the list expected
// back, while the remaining fields must return exactly as given.
TEST(BuildCamera, EveryModelBuildsAndDescribesItself) {
    struct Case {
        std::string name;
        CameraDefinition definition;
        std::vector<double> reportedCoefficients;
    };
    const std::vector<double> bc8 = {-0.3, 0.1, 0.001, -0.0005, -0.01, 0.05, 0.01, 0.001};
    std::vector<double> bc14 = bc8;
    // The eight-coefficient form is reported as fourteen, with zeros in the added places.
    bc14.resize(14, 0.0);
    std::vector<double> kb18(18, 0.0);
    kb18[0] = 0.01;
    // A pinhole list made up of zeros counts as no distortion whatever its length, so one or five
    // zeros come back empty. A fisheye without coefficients reports four zeros, and the
    // cylindrical model drops the two it is given.
    const std::vector<Case> cases = {
        {"pinhole", cameraDefinition(0, 500, 501, 320, 240, {}, 90.0f), {}},
        {"pinholeDistorted",
         cameraDefinition(0, 500, 501, 320, 240, {0.1, 0.01, 0.001}),
         {0.1, 0.01, 0.001}},
        {"pinholeFiveZeros", cameraDefinition(0, 500, 501, 320, 240, {0, 0, 0, 0, 0}), {}},
        {"pinholeSingleZero", cameraDefinition(0, 500, 501, 320, 240, {0.0}), {}},
        {"fisheyeNoCoefficients",
         cameraDefinition(1, 300, 301, 320, 240, {}, 150.0f),
         {0, 0, 0, 0}},
        {"fisheye4",
         cameraDefinition(1, 300, 301, 320, 240, {0.01, 0.002, 0.0, 0.0001}),
         {0.01, 0.002, 0.0, 0.0001}},
        {"kannalaBrandt18", cameraDefinition(1, 300, 301, 320, 240, kb18, 170.0f), kb18},
        {"brownConrady8", cameraDefinition(2, 500, 501, 320, 240, bc8, 120.0f), bc14},
        {"brownConrady14", cameraDefinition(2, 500, 501, 320, 240, bc14), bc14},
        {"cylindrical", cameraDefinition(3, 200, 201, 320, 240, {1.0, 2.0}, 160.0f), {}},
        {"omnidir",
         cameraDefinition(4, 400, 401, 320, 240, {-0.1, 0.01, 0.5, 0.8, 0.001, 0.002}),
         {-0.1, 0.01, 0.5, 0.8, 0.001, 0.002}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto camera = buildCamera(c.definition, 640, 480);
        ASSERT_TRUE(camera);
        const CameraDefinition reported = camera->getParameters();
        EXPECT_EQ(reported.model, c.definition.model);
        EXPECT_EQ(reported.focalLengthX, c.definition.focalLengthX);
        EXPECT_EQ(reported.focalLengthY, c.definition.focalLengthY);
        EXPECT_EQ(reported.principalPointX, c.definition.principalPointX);
        EXPECT_EQ(reported.principalPointY, c.definition.principalPointY);
        EXPECT_EQ(reported.distortionCoefficients, c.reportedCoefficients);
        // The stored field of view, not the default.
        EXPECT_EQ(reported.fieldOfView, c.definition.fieldOfView);
        EXPECT_DOUBLE_EQ(camera->getFocalLength(),
                         (c.definition.focalLengthX + c.definition.focalLengthY) / 2);
        int width = 0, height = 0;
        camera->getImageSize(width, height);
        EXPECT_EQ(width, 640);
        EXPECT_EQ(height, 480);
        // Zero tolerance: a camera built without a rotation must report the exact identity.
        EXPECT_TRUE(camera->getRotation().isIdentity(0));
    }
}

// Compares whole messages, so any change of wording, including the coefficient count quoted by the
// Brown-Conrady model, has to be made here as well.
TEST(BuildCamera, RefusesWhatNoModelCanUse) {
    const std::string kbMessage =
        "Tavirel error: Number of distortion coefficients in the Kannala-Brandt camera model must "
        "be 0, 4, or 18";
    const std::string pinholeMessage =
        "Tavirel error: Number of distortion coefficients in the pinhole camera model must be 0 or "
        "3.";
    const std::string omnidirMessage =
        "Tavirel error: Number of distortion coefficients in the omnidir camera model must be 6.";
    struct Case {
        std::string name;
        CameraDefinition definition;
        std::string message;
    };
    // The pinhole entries mark the limit of its leniency towards zeros: a single non-zero value
    // among five brings back the count rule, and NaN does not pass as zero. Kannala-Brandt has no
    // such leniency, so five zeros are refused. For the omnidir model the fourth coefficient is
    // xi, which may be 0 but not negative.
    const std::vector<Case> cases = {
        {"model5", cameraDefinition(5, 500, 500, 320, 240, {}),
         "Tavirel error: unrecognized camera model 5"},
        {"modelMinus1", cameraDefinition(-1, 500, 500, 320, 240, {}),
         "Tavirel error: unrecognized camera model -1"},
        {"pinholeFiveOneNonZero", cameraDefinition(0, 500, 500, 320, 240, {0, 0, 0.1, 0, 0}),
         pinholeMessage},
        {"pinholeSingleNonZero", cameraDefinition(0, 500, 500, 320, 240, {0.1}), pinholeMessage},
        {"pinholeNaN", cameraDefinition(0, 500, 500, 320, 240, {NAN}), pinholeMessage},
        {"pinholeTwo", cameraDefinition(0, 500, 500, 320, 240, {0.1, 0.2}), pinholeMessage},
        {"kannalaBrandt5", cameraDefinition(1, 500, 500, 320, 240, {0, 0, 0, 0, 0}), kbMessage},
        {"kannalaBrandt1", cameraDefinition(1, 500, 500, 320, 240, {0.1}), kbMessage},
        {"brownConrady7", cameraDefinition(2, 500, 500, 320, 240, std::vector<double>(7, 0.0)),
         "Tavirel error: Number of distortion coefficients (7) in the Brown-Conrady camera model "
         "must be 8 or 14."},
        {"brownConrady0", cameraDefinition(2, 500, 500, 320, 240, {}),
         "Tavirel error: Number of distortion coefficients (0) in the Brown-Conrady camera model "
         "must be 8 or 14."},
        {"omnidir5", cameraDefinition(4, 500, 500, 320, 240, {0, 0, 0, 1, 0}), omnidirMessage},
        {"omnidirNegativeXi", cameraDefinition(4, 500, 500, 320, 240, {0, 0, 0, -0.1, 0, 0}),
         "Tavirel error: The xi coeffient of omnidir camera model must be greater than or equal "
         "to 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The camera is discarded; messageOf turns the thrown error into text that can be
        // compared.
        EXPECT_EQ(messageOf([&] { buildCamera(c.definition, 640, 480); }), c.message);
    }
}

// Giving a rotation at all is what the other models refuse, not its value. The refusal carries the
// number of an internal check instead of a sentence, so the test builds the expected text from the
// constant.
TEST(BuildCamera, RotationOnlyForPinholeAndCylindrical) {
    struct Case {
        std::string name;
        CameraDefinition definition;
        int refusedBy;  // the internal check; 0: accepted
    };
    const std::vector<Case> cases = {
        {"pinhole", cameraDefinition(0, 500, 500, 320, 240, {}), 0},
        {"cylindrical", cameraDefinition(3, 500, 500, 320, 240, {}), 0},
        {"fisheye", cameraDefinition(1, 500, 500, 320, 240, {}), util::kCheckKannalaBrandtRotation},
        {"kannalaBrandt18", cameraDefinition(1, 500, 500, 320, 240, std::vector<double>(18, 0.0)),
         util::kCheckKannalaBrandtRotation},
        // The rotation is refused before the coefficients are counted.
        {"kannalaBrandtBadCount", cameraDefinition(1, 500, 500, 320, 240, {1.0}),
         util::kCheckKannalaBrandtRotation},
        {"brownConrady", cameraDefinition(2, 500, 500, 320, 240, std::vector<double>(8, 0.0)),
         util::kCheckBrownConradyRotation},
        {"omnidir", cameraDefinition(4, 500, 500, 320, 240, {0, 0, 0, 1, 0, 0}),
         util::kCheckOmnidirRotation},
    };
    // Even the identity is refused.
    const std::vector<Eigen::Matrix3d> rotations = {Eigen::Matrix3d::Identity(),
                                                    test_support::testRotation()};
    for (const Case& c : cases) {
        for (const Eigen::Matrix3d& rotation : rotations) {
            SCOPED_TRACE(c.name);
            const std::string error =
                messageOf([&] { buildCamera(c.definition, 640, 480, rotation); });
            if (c.refusedBy == 0) {
                // This is the text messageOf gives when the call throws nothing.
                EXPECT_EQ(error, "<no error>");
            } else {
                EXPECT_EQ(error, "Tavirel error: x:" + std::to_string(c.refusedBy));
            }
        }
    }
}

// Where a model's radial map stops growing with the angle off the axis, rays
// further out would land among the images of nearer rays: they are invalid,
// whatever the field of view, while rays short of the fold keep working both
// ways.
TEST(CameraModels, RaysPastTheRadialFoldAreInvalid) {
    struct Case {
        std::string name;
        CameraDefinition definition;
        double foldDegrees;
    };
    // The fold is where the derivative of the radial map is zero. For ρ − 0.3ρ³ that is 1 − 0.9ρ²
    // = 0, so ρ = 1.054, and with ρ = tan θ the angle is about 46.5 degrees. The pinhole case
    // shares this value because an omnidir camera with xi = 0 projects in perspective too.
    const double omnidirFold = std::atan(std::sqrt(1 / 0.9)) * 180 / M_PI;  // ρ(1 − 0.3ρ²)
    // Here the map works on the angle itself, so no arctangent is needed: 1 − 0.6θ² = 0 gives θ =
    // 1.291 rad, about 74 degrees.
    const double fisheyeFold = std::sqrt(1 / 0.6) * 180 / M_PI;             // θ(1 − 0.2θ²)
    std::vector<double> kannalaBrandt18(18, 0.0);
    kannalaBrandt18[0] = -0.2;
    // Except for omnidirLargeXi the field of view stays at 180 degrees, which admits rays up to 90
    // off the axis. The furthest ray tried, 15 degrees past the fisheye fold, is at about 89, so
    // the fold and not the field of view must reject it. With xi = 2 the fold lies at cos θ =
    // −1/2, or 120 degrees, hence the full 360 there.
    const std::vector<Case> cases = {
        {"brownConradyRational",
         cameraDefinition(2, 600, 602, 639.4, 360.8,
                          {-0.3, 0.1, 0.001, -0.0005, -0.01, 0.05, 0.01, 0.001}),
         64.12},
        {"brownConradyPole", cameraDefinition(2, 200, 200, 320, 240, {0, 0, 0, 0, 0, 1, 0, 0}),
         45.0},
        {"pinhole", cameraDefinition(0, 300, 300, 320, 240, {-0.3, 0, 0}), omnidirFold},
        {"fisheye", cameraDefinition(1, 300, 300, 320, 240, {-0.2, 0, 0, 0}), fisheyeFold},
        {"kannalaBrandt18", cameraDefinition(1, 300, 300, 320, 240, kannalaBrandt18), fisheyeFold},
        {"omnidirDistortion", cameraDefinition(4, 300, 300, 320, 240, {-0.3, 0, 0, 0, 0, 0}),
         omnidirFold},
        // Projected from beyond the sphere the map turns where cos θ = −1/ξ.
        {"omnidirLargeXi", cameraDefinition(4, 300, 300, 320, 240, {0, 0, 0, 2, 0, 0}, 360.0f),
         120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto camera = buildCamera(c.definition, 640, 480);
        // The factors 0.6 and 0.8 form a unit vector, so the result has length 1 at the requested
        // angle while moving in both x and y.
        const auto ray = [](double degrees) {
            const double a = degrees * M_PI / 180;
            return Eigen::Vector3d(std::sin(a) * 0.6, std::sin(a) * 0.8, std::cos(a));
        };
        Eigen::Vector2d pixel;
        // One degree short of the fold the ray must still survive the trip to the image and back,
        // which shows that the limit is not set too early.
        const Eigen::Vector3d inside = ray(c.foldDegrees - 1);
        ASSERT_TRUE(camera->rayToPixel(inside, pixel));
        Eigen::Vector3d back;
        ASSERT_TRUE(camera->pixelToRay(pixel, back));
        // The solvers settle to 1e-5 in the image; near the fold the map is flat.
        EXPECT_LT((back - inside).norm(), 1e-4);
        // Several distances are tried since a polynomial or rational map may keep falling or turn
        // again further out; rejection has to hold beyond the fold, not just next to it.
        for (double past : {1.0, 5.0, 15.0}) {
            // From 180 degrees on, the direction would swing round to the other side of the axis
            // and stop being further out.
            if (c.foldDegrees + past >= 180)
                continue;
            EXPECT_FALSE(camera->rayToPixel(ray(c.foldDegrees + past), pixel)) << past;
        }
    }
}

// Walks both sides of the image edges: 639.4 still rounds to column 639, while 639.5 rounds to 640
// and is out. The same holds for rows at 479.4 and 479.5, and NaN is never valid.
TEST(CameraBase, ValidPixelRoundsHalvesAwayFromZero) {
    struct Case {
        Eigen::Vector2d pixel;
        bool valid;
    };
    const std::vector<Case> cases = {
        {{-0.5, 0}, false}, {{-0.4, 0}, true},  {{639.5, 0}, false}, {{639.4, 0}, true},
        {{0, -0.5}, false}, {{0, 479.4}, true}, {{0, 479.5}, false}, {{NAN, 0}, false},
    };
    // With zero coefficients these pixels have rays in both models, so the image bounds alone
    // decide the result.
    const std::vector<CameraDefinition> definitions = {
        cameraDefinition(0, 500, 500, 320, 240, {}),
        cameraDefinition(2, 500, 500, 320, 240, std::vector<double>(8, 0.0)),
    };
    for (const CameraDefinition& definition : definitions) {
        const auto camera = buildCamera(definition, 640, 480);
        for (const Case& c : cases) {
            EXPECT_EQ(camera->isValidPixel(c.pixel), c.valid)
                << "model " << definition.model << " pixel " << c.pixel.transpose();
        }
    }
}

// Normalised coordinates are x/z and y/z of the ray, which have a meaning only for positive z. The
// z is that of the ray after the camera's rotation, so the same pixel can succeed in one camera
// and fail in another.
TEST(Camera, PixelToNormalizedNeedsARayInFront) {
    // Rotated half a turn about y: the optical axis of the rays points backwards.
    const Eigen::Matrix3d turned =
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const auto pinhole = buildCamera(cameraDefinition(0, 500, 500, 320, 240, {}), 640, 480);
    const auto behind = buildCamera(cameraDefinition(0, 500, 500, 320, 240, {}), 640, 480, turned);
    Eigen::Vector2d normalized;
    // (420 − 320) / 500 = 0.2 and (140 − 240) / 500 = −0.2.
    ASSERT_TRUE(pinhole->pixelToNormalized({420, 140}, normalized));
    EXPECT_NEAR(normalized.x(), 0.2, 1e-12);
    EXPECT_NEAR(normalized.y(), -0.2, 1e-12);
    EXPECT_FALSE(behind->pixelToNormalized({420, 140}, normalized));
    // A fisheye pixel beyond 90°.
    const auto fisheye = buildCamera(cameraDefinition(1, 100, 100, 320, 240, {}, 220.0f), 640, 480);
    // An offset of 180 pixels at 100 pixels per radian is 1.8 rad, about 103 degrees: inside the
    // 110 that the field of view allows, yet pointing backwards. The next pixel, at 1.4 rad or
    // about 80 degrees, is still in front.
    EXPECT_FALSE(fisheye->pixelToNormalized({320 + 100 * 1.8, 240}, normalized));
    EXPECT_TRUE(fisheye->pixelToNormalized({320 + 100 * 1.4, 240}, normalized));
}

// pixel → ray → pixel over the valid part of a grid that extends beyond the
// image, with validity consistent across the three operations.
TEST(CameraModels, PixelRayPixelRoundTrip) {
    for (const auto& c : test_support::cameraCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = test_support::buildCase(c);
        int valid = 0, inside = 0;  // of the grid pixels in the image
        for (const Eigen::Vector2d& pixel : pixelGrid(c.width, c.height)) {
            Eigen::Vector3d ray;
            const bool hasRay = camera->pixelToRay(pixel, ray);
            const bool isInside = insideImage(pixel, c.width, c.height);
            inside += isInside;
            // A pixel is valid exactly when it lies in the image and has a ray. Pixels outside the
            // image may still have rays, so pixelToRay alone does not answer the question.
            ASSERT_EQ(camera->isValidPixel(pixel), isInside && hasRay) << pixel.transpose();
            if (!hasRay)
                continue;
            ++valid;
            ASSERT_NEAR(ray.norm(), 1.0, 1e-12);
            // Starts far from any grid pixel, so a projection that reports success without writing
            // its result fails the distance check.
            Eigen::Vector2d back(-1e9, -1e9);
            ASSERT_TRUE(camera->rayToPixel(ray, back)) << pixel.transpose();
            ASSERT_LT((back - pixel).norm(), kRoundTripTolerancePixels) << pixel.transpose();
            // Any positive length projects alike.
            Eigen::Vector2d scaled;
            // Projection must depend on direction alone, so callers need not normalise their rays
            // first.
            ASSERT_TRUE(camera->rayToPixel(3.7 * ray, scaled));
            ASSERT_LT((scaled - back).norm(), 1e-9);
        }
        // A model that rejects most of its image is broken.
        EXPECT_GT(valid, inside / 2);
    }
}

// ray → pixel → ray for rays in each model's cone.
TEST(CameraModels, RayPixelRayRoundTrip) {
    for (const auto& c : test_support::cameraCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = test_support::buildCase(c);
        // The cone limits the rays to those the case promises to handle; within it both directions
        // must succeed, even where the pixel falls outside the image.
        for (const Eigen::Vector3d& ray :
             test_support::raysInCone(c, c.rayConeDegrees * M_PI / 180, 400, 17)) {
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera->rayToPixel(ray, pixel)) << ray.transpose();
            Eigen::Vector3d back;
            ASSERT_TRUE(camera->pixelToRay(pixel, back))
                << ray.transpose() << " " << pixel.transpose();
            // The arctangent of cross over dot product resolves tiny angles. At 1e-9 rad the
            // cosine differs from 1 by about 5e-19, below double precision, so an arccosine could
            // not measure this tolerance.
            ASSERT_LT(std::atan2(back.cross(ray).norm(), back.dot(ray)), kDirectionToleranceRadians)
                << ray.transpose();
        }
    }
}

// Compares the analytic derivative of rayToPixel with numerical differences of the same function,
// so it shows that the two agree, not that the projection itself is right; the other tests cover
// that.
TEST(CameraModels, JacobianMatchesFiniteDifferences) {
    for (const auto& c : test_support::cameraCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = test_support::buildCase(c);
        // If a perturbed ray fails to project, NaN reaches the differences instead of an
        // uninitialised pixel.
        const auto project = [&](const Eigen::VectorXd& ray) {
            Eigen::Vector2d pixel(NAN, NAN);
            camera->rayToPixel(ray, pixel);
            return Eigen::VectorXd(pixel);
        };
        int checked = 0;
        // Rays of several lengths, including one on the axis.
        std::vector<Eigen::Vector3d> rays =
            test_support::raysInCone(c, c.rayConeDegrees * M_PI / 180, 60, 5);
        // On the axis the azimuth is undefined, which is where a Jacobian is most likely to divide
        // by zero; a model with a kink there has no derivative to compare.
        if (c.differentiableOnAxis)
            rays.push_back(test_support::rayAt(c, 0, 0));
        for (std::size_t i = 0; i < rays.size(); ++i) {
            // Lengths cycle from 0.5 to 3.4. The derivative with respect to the ray shrinks as the
            // ray grows, so unit rays alone would hide a missing division by the length.
            const Eigen::Vector3d ray = rays[i] * (0.5 + 0.1 * static_cast<double>(i % 30));
            Eigen::Vector2d pixel, plain;
            Camera::Jacobian jacobian;
            ASSERT_TRUE(camera->rayToPixel(ray, pixel, &jacobian));
            ASSERT_TRUE(camera->rayToPixel(ray, plain));
            // Asking for the Jacobian must not alter the pixel, not even in the last bit.
            EXPECT_EQ(pixel, plain);
            // Derivatives are pixels per unit of ray, of the order of the focal length.
            EXPECT_TRUE(test_support::jacobianMatches(jacobian, project, ray, 1e-4, 1e-5))
                << "ray " << ray.transpose();
            ++checked;
        }
        // Sixty random rays, plus the one on the axis where it applies; the count shows that the
        // loop really ran over them.
        EXPECT_EQ(checked, c.differentiableOnAxis ? 61 : 60);
    }
}

// Callers may rely on their outputs staying as they were when rayToPixel returns false. The pixel
// and Jacobian are set to recognisable values and passed through both failing calls, so the
// comparison at the end covers the two together.
TEST(CameraModels, FailedProjectionLeavesThePixel) {
    for (const auto& c : test_support::cameraCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = test_support::buildCase(c);
        // Straight backwards in the camera's own frame: no model takes it.
        Eigen::Vector2d pixel(-7, -9);
        Camera::Jacobian jacobian = Camera::Jacobian::Constant(3);
        EXPECT_FALSE(camera->rayToPixel(test_support::rayAt(c, M_PI, 0), pixel, &jacobian));
        // A zero vector has no direction, so it must be refused rather than divided by its length.
        EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d::Zero(), pixel, &jacobian));
        EXPECT_EQ(pixel, Eigen::Vector2d(-7, -9));
        EXPECT_EQ(jacobian, Camera::Jacobian::Constant(3));
    }
}

// A camera rebuilt from its own description behaves the same.
TEST(CameraModels, RebuildFromParametersIsTheSameCamera) {
    for (const auto& c : test_support::cameraCases()) {
        SCOPED_TRACE(c.name);
        const auto camera = test_support::buildCase(c);
        // The definition does not hold the rotation, so it is handed over separately. It is passed
        // only if the case had one, because getRotation() returns the identity otherwise and most
        // models refuse even that.
        const auto rebuilt = buildCamera(
            camera->getParameters(), c.width, c.height,
            c.rotation ? std::optional<Eigen::Matrix3d>(camera->getRotation()) : std::nullopt);
        EXPECT_TRUE(rebuilt->getRotation() == camera->getRotation());
        for (const Eigen::Vector2d& pixel : pixelGrid(c.width, c.height, 12)) {
            Eigen::Vector3d a, b;
            const bool okA = camera->pixelToRay(pixel, a);
            ASSERT_EQ(rebuilt->pixelToRay(pixel, b), okA);
            if (okA) {
                // Exact equality is intended: the same parameters must lead to the same
                // arithmetic. The rays are compared only on success, since a failed call leaves
                // them unset.
                EXPECT_EQ(a, b);
            }
        }
        // Beyond the cone too, so that the angular limits are compared.
        for (const Eigen::Vector3d& ray : test_support::raysInCone(c, M_PI, 200, 3)) {
            // Equal starting values let the comparison below also hold when both projections fail
            // and write nothing.
            Eigen::Vector2d pa(0, 0), pb(0, 0);
            ASSERT_EQ(camera->rayToPixel(ray, pa), rebuilt->rayToPixel(ray, pb));
            EXPECT_EQ(pa, pb);
        }
    }
}

}  // namespace

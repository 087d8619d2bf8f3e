/*
 * Tests the double sphere and extended unified camera models in three ways: against simpler models
 * that they equal for special parameters, against edges of the valid region computed here from
 * closed formulas, and against themselves by projecting and unprojecting. Rays are built from an
 * angle to the optical axis and an azimuth, so the sweeps can go past 90 degrees, where the z
 * coordinate turns negative. The edge and round-trip tests share one list of wide models. A last
 * test covers refused parameters and the model names.
 */
#include "tools/sim/sphere_camera_models.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/sim/camera_model.hpp"
#include "tools/sim/camera_rig.hpp"

namespace {

using sim::CameraModel;
using sim::CameraModelKind;

constexpr double kF = 300.0, kCx = 320.0, kCy = 240.0;

// The meaning of a and b depends on the kind: xi and alpha for the double sphere, alpha and beta
// for the extended unified model.
CameraModel model(CameraModelKind kind, double a, double b, double f = kF) {
    return sim::makeCameraModel(kind, 640, 480, f, f, kCx, kCy, {a, b});
}

// Unit ray at the given angle from +z, with the azimuth turning from +x towards +y. Past pi / 2 it
// points backwards: an angle of 2.0 gives z = -0.42.
Eigen::Vector3d rayAt(double angle, double azimuth) {
    return {std::sin(angle) * std::cos(azimuth), std::sin(angle) * std::sin(azimuth),
            std::cos(angle)};
}

// acos of a dot product close to 1 cannot resolve angles much below 1e-8, too coarse for the 1e-9
// limits used here. atan2 stays accurate near zero and needs no unit vectors.
double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Each new model against a model it reduces to: the plain pinhole, the unified
// model (a unit sphere seen from xi behind its centre), or the other new model.
TEST(SphereCameraModels, ReduceToKnownModels) {
    const CameraModel pinhole =
        sim::makeCameraModel(CameraModelKind::Pinhole, 640, 480, kF, kF, kCx, kCy);
    // u = f x / (z + xi |p|) + c.
    const auto unified = [](double xi, double f) {
        // Points with a zero or negative denominator are refused, as they have no image in this
        // model.
        return [xi, f](const Eigen::Vector3d& p, Eigen::Vector2d& pixel) {
            const double d = p.z() + xi * p.norm();
            pixel = {f * p.x() / d + kCx, f * p.y() / d + kCy};
            return d > 0.0;
        };
    };
    using Reference = std::function<bool(const Eigen::Vector3d&, Eigen::Vector2d&)>;
    const auto of = [](const CameraModel& m) -> Reference {
        // The model is captured by copy because some callers pass a temporary that is gone before
        // the reference runs.
        return
            [m](const Eigen::Vector3d& p, Eigen::Vector2d& pixel) { return m.project(p, pixel); };
    };
    struct Case {
        const char* name;
        CameraModel tested;
        Reference reference;
        double maxAngle;
    };
    const double alpha = 0.4;
    // With beta = 1 the extended unified denominator is alpha |p| + (1 - alpha) z. Dividing by 1 -
    // alpha leaves z + xi |p| with xi = alpha / (1 - alpha) and scales the focal length by 1 / (1
    // - alpha): alpha = 0.4 gives xi = 0.667 and f = 500. Each maxAngle must stay inside the valid
    // region of both models compared, for example below pi / 2 for the pinhole.
    const std::vector<Case> cases = {
        {"double sphere xi = alpha = 0 is the pinhole",
         model(CameraModelKind::DoubleSphere, 0.0, 0.0), of(pinhole), 1.2},
        {"extended unified alpha = 0 is the pinhole",
         model(CameraModelKind::ExtendedUnified, 0.0, 1.7), of(pinhole), 1.2},
        {"extended unified beta = 1 is the unified model",
         model(CameraModelKind::ExtendedUnified, alpha, 1.0),
         unified(alpha / (1.0 - alpha), kF / (1.0 - alpha)), 1.9},
        {"double sphere alpha = 0 is the unified model",
         model(CameraModelKind::DoubleSphere, 0.7, 0.0), unified(0.7, kF), 2.0},
        {"double sphere xi = 0 is extended unified with beta = 1",
         model(CameraModelKind::DoubleSphere, 0.0, 0.62),
         of(model(CameraModelKind::ExtendedUnified, 0.62, 1.0)), 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (double angle = 0.0; angle <= c.maxAngle; angle += c.maxAngle / 20) {
            for (double azimuth = 0.1; azimuth < 2 * M_PI; azimuth += 0.7) {
                // A length of 2.5 instead of 1 exposes a projection that depends on the distance
                // along the ray.
                const Eigen::Vector3d ray = 2.5 * rayAt(angle, azimuth);
                Eigen::Vector2d expected, pixel;
                ASSERT_TRUE(c.reference(ray, expected));
                ASSERT_TRUE(c.tested.project(ray, pixel)) << angle;
                EXPECT_LT((pixel - expected).norm(), 1e-9) << angle;
            }
        }
    }
}

struct ModelCase {
    const char* name;
    CameraModel model;
    double expectedLimit;  // angle from the axis where the valid region ends
};

std::vector<ModelCase> wideModels() {
    // A ray is valid while its cosine to the axis exceeds -(w1 + xi) / sqrt(2 w1 xi + xi^2 + 1).
    // For xi = -0.18 and alpha = 0.59, w1 = 0.41 / 0.59 = 0.695, the cosine is -0.582 and the
    // limit about 2.19 rad.
    const auto dsLimit = [](double xi, double alpha) {
        const double w1 = alpha <= 0.5 ? alpha / (1 - alpha) : (1 - alpha) / alpha;
        return std::acos(-(w1 + xi) / std::sqrt(2 * w1 * xi + xi * xi + 1));
    };
    // For alpha = 0.6 and beta = 1.1, w = 0.667 and the limit is about 2.32 rad. As alpha
    // approaches 0.5, w approaches 1, the root grows without bound and the limit approaches pi,
    // which is why the alpha = 0.5 case below lists M_PI directly.
    const auto eucmLimit = [](double alpha, double beta) {
        const double w = alpha <= 0.5 ? alpha / (1 - alpha) : (1 - alpha) / alpha;
        return M_PI / 2 + std::atan(w * std::sqrt(beta / (1 - w * w)));
    };
    // Alpha lies on both sides of 0.5 because the formulas branch there. The two fisheye entries
    // repeat the parameters of the default models in their limits, so a change to those defaults
    // has to be made here as well.
    return {
        {"double sphere fisheye", sim::defaultCameraModel(CameraModelKind::DoubleSphere, 640, 480),
         dsLimit(-0.18, 0.59)},
        {"double sphere alpha < 0.5", model(CameraModelKind::DoubleSphere, 0.3, 0.35),
         dsLimit(0.3, 0.35)},
        {"extended unified fisheye",
         sim::defaultCameraModel(CameraModelKind::ExtendedUnified, 640, 480), eucmLimit(0.6, 1.1)},
        {"extended unified alpha < 0.5", model(CameraModelKind::ExtendedUnified, 0.3, 0.8),
         eucmLimit(0.3, 0.8)},
        {"extended unified alpha = 0.5 (whole sphere)",
         model(CameraModelKind::ExtendedUnified, 0.5, 1.3), M_PI},
    };
}

// The valid region: rays just inside its edge project and come back, rays just
// beyond it are refused; normalised points past the largest image radius of
// alpha > 0.5 models have no ray.
TEST(SphereCameraModels, EdgesOfTheValidRegion) {
    for (const ModelCase& c : wideModels()) {
        SCOPED_TRACE(c.name);
        const CameraModel& m = c.model;
        EXPECT_NEAR(m.validLimit, c.expectedLimit, 1e-12);
        for (double azimuth = 0.2; azimuth < 2 * M_PI; azimuth += 1.1) {
            Eigen::Vector2d pixel;
            const Eigen::Vector3d inside = rayAt(m.validLimit - 1e-4, azimuth);
            ASSERT_TRUE(m.project(inside, pixel));
            Eigen::Vector3d back;
            ASSERT_TRUE(m.unproject(pixel, back));
            // Looser than the 1e-9 of the round-trip test, since this ray is only 1e-4 rad from
            // the edge.
            EXPECT_LT(angleBetween(back, inside), 1e-6);
            // When the whole sphere is valid nothing lies beyond the edge: an angle of pi + 1e-4
            // is simply a valid ray on the opposite azimuth.
            if (m.validLimit < M_PI) {
                EXPECT_FALSE(m.project(rayAt(m.validLimit + 1e-4, azimuth), pixel));
            }
        }
        Eigen::Vector2d pixel;
        // The zero vector has no direction and therefore no pixel.
        EXPECT_FALSE(m.project(Eigen::Vector3d::Zero(), pixel));
        const bool doubleSphere = m.kind == CameraModelKind::DoubleSphere;
        // Alpha is the second coefficient of the double sphere but the first of the extended
        // unified model.
        const double alpha = m.coefficients[doubleSphere ? 1 : 0];
        if (alpha > 0.5) {
            const double beta = doubleSphere ? 1.0 : m.coefficients[1];
            // The inverse takes the root of 1 - (2 alpha - 1) beta r^2, which turns negative
            // beyond this radius. For the double sphere with alpha = 0.59 it is 1 / sqrt(0.18) =
            // 2.357 in normalised units. For alpha up to 0.5 the root exists at every radius.
            const double radius = 1.0 / std::sqrt((2 * alpha - 1) * beta);
            Eigen::Vector3d ray;
            EXPECT_FALSE(m.unproject({m.cx + m.fx * radius * 1.001, m.cy}, ray));
            EXPECT_TRUE(m.unproject({m.cx + m.fx * radius * 0.95, m.cy}, ray));
        }
    }
}

// Over the field (up to 0.02 rad from the region's edge, where the inverse's
// square root loses precision) the round trip keeps the direction to 1e-9 rad,
// and every pixel with a ray projects back onto itself.
TEST(SphereCameraModels, UnprojectionInvertsProjection) {
    for (const ModelCase& c : wideModels()) {
        SCOPED_TRACE(c.name);
        const CameraModel& m = c.model;
        // For the whole-sphere model this stops at pi - 0.02: straight backwards, the projection's
        // denominator is zero.
        const double field = std::min(m.validLimit - 0.02, M_PI - 0.02);
        double worst = 0.0;
        for (double angle = 0.0; angle <= field; angle += field / 40) {
            for (double azimuth = 0.0; azimuth < 2 * M_PI; azimuth += 0.3) {
                const Eigen::Vector3d ray = rayAt(angle, azimuth);
                Eigen::Vector2d pixel;
                ASSERT_TRUE(m.project(ray, pixel)) << angle;
                Eigen::Vector3d back;
                ASSERT_TRUE(m.unproject(pixel, back)) << angle;
                worst = std::max(worst, angleBetween(back, ray));
            }
        }
        EXPECT_LT(worst, 1e-9);
        for (int y = 0; y < m.height; y += 23) {
            for (int x = 0; x < m.width; x += 19) {
                Eigen::Vector3d ray;
                Eigen::Vector2d back;
                // A pixel may lie outside the model's image circle, so a refusal is accepted here;
                // the round trip is required only of pixels that have a ray.
                if (m.unproject(Eigen::Vector2d(x, y), ray)) {
                    ASSERT_TRUE(m.project(ray, back));
                    EXPECT_LT((back - Eigen::Vector2d(x, y)).norm(), 1e-9);
                }
            }
        }
    }
}

TEST(SphereCameraModels, RejectsBadParameters) {
    struct Case {
        CameraModelKind kind;
        std::vector<double> coefficients;
        std::string message;
    };
    // Each case breaks a single rule, mostly by a value exactly on an excluded bound: alpha may be
    // 0 but not 1, while xi = -1 and beta = 0 are already outside.
    const Case cases[] = {
        {CameraModelKind::DoubleSphere, {0.1}, "double sphere camera takes 2 coefficients, got 1"},
        {CameraModelKind::DoubleSphere, {0.1, 1.0}, "camera alpha 1 is outside [0, 1)"},
        {CameraModelKind::DoubleSphere, {-1.0, 0.5}, "double sphere xi -1 is outside (-1, 10)"},
        {CameraModelKind::ExtendedUnified, {-0.1, 1.0}, "camera alpha -0.1 is outside [0, 1)"},
        {CameraModelKind::ExtendedUnified,
         {0.5, 0.0},
         "extended unified beta 0 is outside (0, 100)"},
    };
    for (const Case& c : cases) {
        try {
            sim::makeCameraModel(c.kind, 640, 480, kF, kF, kCx, kCy, c.coefficients);
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Tavirel error: " + c.message);
        }
    }
    EXPECT_EQ(sim::cameraModelKindFromName("double-sphere"), CameraModelKind::DoubleSphere);
    EXPECT_EQ(sim::cameraModelKindFromName("extended-unified"), CameraModelKind::ExtendedUnified);
    // The calibration name has no hyphen, unlike the name parsed above, so the two spellings are
    // not interchangeable.
    EXPECT_STREQ(sim::calibrationModelName(CameraModelKind::DoubleSphere), "doublesphere");
    EXPECT_TRUE(sim::defaultCameraModel(CameraModelKind::DoubleSphere, 640, 480)
                    .openCvCoefficients()
                    .empty());
}

}  // namespace

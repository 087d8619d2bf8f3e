/*
 * Projects camera rays to pixels and back through a perspective lens with rational radial,
 * tangential, thin-prism and tilted-sensor distortion. Construction fixes the angular limit and
 * the tilt matrix, which both directions then read. A ray is divided by z, distorted and put
 * through the intrinsics; a pixel takes the reverse path, with Newton's method inverting the same
 * distortion function. The builder checks the coefficient count first, since the constructor
 * copies into a fixed array.
 */
#include "tracker/cameras/brown_conrady_camera.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Dense>

#include "tracker/cameras/camera_base.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

constexpr std::size_t kShortCoefficientCount = 8;
// The fold search stops short of 90°, where tan θ has no value.
constexpr double kMaxScanAngle = M_PI / 2 * (1 - 1e-9);
constexpr std::size_t kFullCoefficientCount = 14;

// Perspective projection with rational radial, tangential, thin-prism and
// tilted-sensor distortion; coefficients k1 k2 p1 p2 k3 k4 k5 k6 s1 s2 s3 s4 τx τy.
class BrownConradyCamera : public CameraBase {
public:
    BrownConradyCamera(const CameraDefinition& definition, int width, int height)
        : CameraBase(definition, width, height),
          thetaMax(halfFieldOfViewRadians(definition.fieldOfView)) {
        std::copy(definition.distortionCoefficients.begin(),
                  definition.distortionCoefficients.end(), c.begin());
        // The rational radial map r·a(r²)/b(r²) of r = tan θ may fold (or meet
        // a pole) before the field of view ends; rays past it are outside.
        const double scanLimit = std::min(thetaMax, kMaxScanAngle);
        // Only the radial part is scanned. With k1 = −0.2 and the rest zero, r(1 − 0.2r²) peaks at
        // r ≈ 1.291, so a 120° field of view is cut from 60° to about 52° off axis.
        const double fold = radialFoldAngle(scanLimit, [this](double theta) {
            const double r = std::tan(theta);
            return r * radialFactor(r * r);
        });
        // A map that grows all the way returns scanLimit itself, so the strict test keeps the
        // definition's limit even where scanLimit was clipped just below 90°.
        if (fold < scanLimit)
            thetaMax = fold;
        cosThetaMax = std::cos(thetaMax);
        // Squared so that rayToPixel can compare without a root or an arctangent: a 90° view
        // without a fold gives tan² 45° = 1, accepting x² + y² ≤ z².
        tanThetaMaxSquared = std::tan(thetaMax) * std::tan(thetaMax);
        hasThinPrism = c[8] != 0.0 || c[9] != 0.0 || c[10] != 0.0 || c[11] != 0.0;
        hasTilt = c[12] != 0.0 || c[13] != 0.0;
        const double cX = std::cos(c[12]), sX = std::sin(c[12]);
        const double cY = std::cos(c[13]), sY = std::sin(c[13]);
        Eigen::Matrix3d rotX, rotY, projection;
        rotX << 1, 0, 0, 0, cX, sX, 0, -sX, cX;
        rotY << cY, 0, -sY, 0, 1, 0, sY, 0, cY;
        const Eigen::Matrix3d q = rotY * rotX;
        // This factor turns the third column of q into (0, 0, q22), so the tilt leaves the
        // principal point in place; zero angles give the identity.
        projection << q(2, 2), 0, -q(0, 2), 0, q(2, 2), -q(1, 2), 0, 0, 1;
        tilt = projection * q;
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector2d target((pixel.x() - intrinsic(0, 2)) / intrinsic(0, 0),
                                     (pixel.y() - intrinsic(1, 2)) / intrinsic(1, 1));
        Eigen::Vector2d p;
        // Newton can settle on a root past the fold, so convergence alone does not make the pixel
        // valid; the z test below, where z is cos θ of the unit ray, rejects such a root. The ray
        // is written either way.
        const bool converged = undistortNewton(
            target, p,
            [this](const Eigen::Vector2d& q, Eigen::Matrix2d* j) { return distort(q, j); });
        ray = Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
        return converged && ray.z() >= cosThetaMax;
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                    Jacobian* jacobian) const override {
        const double x = ray.x(), y = ray.y(), z = ray.z();
        // Written as a negation so that NaN is refused too, here and in the limit test below.
        if (!(z > 0))
            return false;
        const Eigen::Vector2d normalized(x / z, y / z);
        if (!(normalized.squaredNorm() <= tanThetaMaxSquared))
            return false;
        Eigen::Matrix2d distortionJacobian;
        const Eigen::Vector2d distorted =
            distort(normalized, jacobian ? &distortionJacobian : nullptr);
        pixel = applyIntrinsic(distorted);
        if (jacobian) {
            *jacobian = intrinsic2x2() * distortionJacobian * perspectiveJacobian(ray);
        }
        return true;
    }

    CameraDefinition getParameters() const override {
        CameraDefinition definition = baseParameters(kBrownConradyCameraModel);
        // Writes 14 values even when 8 were given; the added zeros rebuild the same camera.
        definition.distortionCoefficients.assign(c.begin(), c.end());
        return definition;
    }

private:
    // a(r²) / b(r²), the rational radial factor.
    double radialFactor(double r2) const {
        // The radial coefficients are not contiguous: slots 2 and 3 hold the tangential pair, so
        // k3 sits at slot 4.
        const double a = 1 + r2 * (c[0] + r2 * (c[1] + r2 * c[4]));
        const double b = 1 + r2 * (c[5] + r2 * (c[6] + r2 * c[7]));
        return a / b;
    }

    Eigen::Vector2d distort(const Eigen::Vector2d& point, Eigen::Matrix2d* jacobian) const {
        const double k1 = c[0], k2 = c[1], p1 = c[2], p2 = c[3], k3 = c[4], k4 = c[5], k5 = c[6],
                     k6 = c[7];
        const double x = point.x(), y = point.y();
        const double r2 = x * x + y * y;
        const double a = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double b = 1 + r2 * (k4 + r2 * (k5 + r2 * k6));
        const double f = a / b;
        double xd = x * f + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
        double yd = y * f + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
        if (hasThinPrism) {
            xd += r2 * (c[8] + r2 * c[9]);
            yd += r2 * (c[10] + r2 * c[11]);
        }
        Eigen::Matrix2d d;
        if (jacobian) {
            // Derivatives by r², not r; the factors 2x and 2y come in below.
            const double da = k1 + r2 * (2 * k2 + r2 * 3 * k3);
            const double db = k4 + r2 * (2 * k5 + r2 * 3 * k6);
            const double df = (da * b - a * db) / (b * b);  // ∂f/∂r²
            d(0, 0) = f + 2 * x * x * df + 2 * p1 * y + 6 * p2 * x;
            d(0, 1) = 2 * x * y * df + 2 * p1 * x + 2 * p2 * y;
            d(1, 0) = 2 * x * y * df + 2 * p1 * x + 2 * p2 * y;
            d(1, 1) = f + 2 * y * y * df + 6 * p1 * y + 2 * p2 * x;
            if (hasThinPrism) {
                const double dx = c[8] + 2 * c[9] * r2, dy = c[10] + 2 * c[11] * r2;
                d(0, 0) += 2 * x * dx;
                d(0, 1) += 2 * y * dx;
                d(1, 0) += 2 * x * dy;
                d(1, 1) += 2 * y * dy;
            }
        }
        // Tilt acts on the already distorted point and so comes last, its Jacobian multiplying the
        // earlier one from the left. The third input is the constant 1, which is why two columns
        // of tilt suffice there.
        if (hasTilt) {
            const Eigen::Vector3d h = tilt * Eigen::Vector3d(xd, yd, 1);
            if (jacobian) {
                Eigen::Matrix<double, 2, 3> projection;
                projection << 1 / h.z(), 0, -h.x() / (h.z() * h.z()), 0, 1 / h.z(),
                    -h.y() / (h.z() * h.z());
                d = projection * tilt.leftCols<2>() * d;
            }
            xd = h.x() / h.z();
            yd = h.y() / h.z();
        }
        if (jacobian)
            *jacobian = d;
        return {xd, yd};
    }

    std::array<double, kFullCoefficientCount> c{};
    double thetaMax;
    double cosThetaMax = 0;
    double tanThetaMaxSquared = 0;
    bool hasThinPrism = false;
    bool hasTilt = false;
    Eigen::Matrix3d tilt;
};

}  // namespace

std::unique_ptr<Camera> buildBrownConradyCamera(const CameraDefinition& definition, int width,
                                                int height,
                                                const std::optional<Eigen::Matrix3d>& rotation) {
    util::check(!rotation.has_value(), util::kCheckBrownConradyRotation);
    const std::size_t count = definition.distortionCoefficients.size();
    // An empty list is refused as well, and the 14-slot array in the camera relies on this test
    // running before construction.
    if (count != kShortCoefficientCount && count != kFullCoefficientCount) {
        util::throwError(
            "Number of distortion coefficients (%ld) in the Brown-Conrady camera model must be 8 "
            "or %zu.",
            static_cast<long>(count), kFullCoefficientCount);
    }
    return std::make_unique<BrownConradyCamera>(definition, width, height);
}

}  // namespace tracker

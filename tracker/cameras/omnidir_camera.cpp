/*
 * Maps viewing rays to pixels and back by way of a unit sphere and a projection centre shifted by
 * ξ. buildOmnidirCamera checks the definition, then the constructor derives the widest accepted
 * angle from the field of view and the fold of the radial map; both directions refuse rays beyond
 * it. Outwards, a ray is normalised, projected, distorted and put through K. Backwards, K is
 * undone, Newton iteration removes the distortion and a closed formula lifts the point onto the
 * sphere.
 */
#include "tracker/cameras/omnidir_camera.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "tracker/cameras/camera_base.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

constexpr std::size_t kCoefficientCount = 6;
constexpr double kMinRayNormSquared = 1e-10;

// The unified model: a unit-sphere point is projected from (0, 0, −ξ) onto the
// plane z = 1, then distorted radially (k1, k2) and tangentially (p1, p2);
// K carries a skew s. Coefficients k1 k2 s ξ p1 p2.
class OmnidirCamera : public CameraBase {
public:
    // Needs six coefficients and ξ ≥ 0, which buildOmnidirCamera has checked; the indexing below
    // does no check of its own.
    OmnidirCamera(const CameraDefinition& definition, int width, int height)
        : CameraBase(definition, width, height),
          thetaMax(halfFieldOfViewRadians(definition.fieldOfView)) {
        const auto& c = definition.distortionCoefficients;
        k1 = c[0];
        k2 = c[1];
        xi = c[3];
        p1 = c[4];
        p2 = c[5];
        // The projection from (0, 0, −ξ) followed by the radial distortion may
        // fold (for ξ > 1 the projection alone does, where cos θ = −1/ξ).
        const double scanLimit = std::min(thetaMax, M_PI);
        // k1, k2 and xi must be set before this call, because the lambda reads them. The
        // tangential terms are left out, as they are not a function of the angle alone.
        const double fold = radialFoldAngle(scanLimit, [this](double theta) {
            const double rho = std::sin(theta) / (std::cos(theta) + xi);
            const double r2 = rho * rho;
            return rho * (1 + r2 * (k1 + r2 * k2));
        });
        if (fold < scanLimit)
            thetaMax = fold;
        // Must follow the cut at the fold. The cosine falls from 0 to π, so z ≥ cosThetaMax on a
        // unit ray tests the angle without an acos.
        cosThetaMax = std::cos(thetaMax);
        Eigen::Matrix3d k = intrinsic;
        // The skew has no member of its own: it lives in K(0, 1), where getParameters reads it
        // back.
        k(0, 1) = c[2];
        setIntrinsicMatrix(k);
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector2d target = applyInverseIntrinsic(pixel);
        Eigen::Vector2d p;
        if (!undistortNewton(target, p, [this](const Eigen::Vector2d& q, Eigen::Matrix2d* j) {
                return distort(q, j);
            }))
            return false;
        const double r2 = p.squaredNorm();
        // Requiring ((ξ + z)p, z) to have length 1 gives a quadratic in z that is solvable only
        // for d ≥ 0. For ξ > 1 it fails far from the centre: with ξ = 2, once r² exceeds 1/3.
        const double d = 1 + (1 - xi * xi) * r2;
        if (!(d >= 0))
            return false;
        // With ξ = 1 and p = (1, 0), d = 1 and z = (1 − 1) / 2 = 0, so the ray is (1, 0, 0), 90°
        // off the axis and already of unit length.
        const double z = (std::sqrt(d) - xi * r2) / (r2 + 1);
        if (!(z >= cosThetaMax))
            return false;
        ray = Eigen::Vector3d((xi + z) * p.x(), (xi + z) * p.y(), z);
        return true;
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                    Jacobian* jacobian) const override {
        const double n2 = ray.squaredNorm();
        if (!(n2 > kMinRayNormSquared))
            return false;
        const double n = std::sqrt(n2);
        const Eigen::Vector3d u = ray / n;
        if (!(u.z() >= cosThetaMax))
            return false;
        // Points at or behind the projection centre have no image; pixelToRay
        // never gives such rays.
        const double denominator = u.z() + xi;
        if (!(denominator > 0))
            return false;
        const Eigen::Vector2d projected = u.head<2>() / denominator;
        Eigen::Matrix2d distortionJacobian;
        const Eigen::Vector2d distorted =
            distort(projected, jacobian ? &distortionJacobian : nullptr);
        pixel = applyIntrinsic(distorted);
        if (jacobian) {
            Eigen::Matrix<double, 2, 3> projection;
            projection << 1 / denominator, 0, -projected.x() / denominator,  //
                0, 1 / denominator, -projected.y() / denominator;
            // Derivative of ray / n. It cancels changes along the ray, since lengthening a ray
            // does not move its pixel. The product below is the chain rule, read from right to
            // left.
            const Eigen::Matrix3d sphere = (Eigen::Matrix3d::Identity() - u * u.transpose()) / n;
            *jacobian = intrinsic2x2() * distortionJacobian * projection * sphere;
        }
        return true;
    }

    CameraDefinition getParameters() const override {
        CameraDefinition definition = baseParameters(kOmnidirCameraModel);
        definition.distortionCoefficients = {k1, k2, intrinsic(0, 1), xi, p1, p2};
        return definition;
    }

private:
    Eigen::Vector2d distort(const Eigen::Vector2d& point, Eigen::Matrix2d* jacobian) const {
        const double x = point.x(), y = point.y();
        const double r2 = x * x + y * y;
        // With only k1 = −0.2 set, the point (0.5, 0) gives f = 0.95 and maps to (0.475, 0); the
        // Jacobian's first entry is 0.95 − 0.1 = 0.85.
        const double f = 1 + r2 * (k1 + r2 * k2);
        if (jacobian) {
            const double df = k1 + 2 * k2 * r2;  // ∂f/∂r²
            (*jacobian)(0, 0) = f + 2 * x * x * df + 2 * p1 * y + 6 * p2 * x;
            (*jacobian)(0, 1) = 2 * x * y * df + 2 * p1 * x + 2 * p2 * y;
            (*jacobian)(1, 0) = 2 * x * y * df + 2 * p1 * x + 2 * p2 * y;
            (*jacobian)(1, 1) = f + 2 * y * y * df + 6 * p1 * y + 2 * p2 * x;
        }
        return {x * f + 2 * p1 * x * y + p2 * (r2 + 2 * x * x),
                y * f + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y};
    }

    double thetaMax;
    double cosThetaMax = 1;
    double k1 = 0, k2 = 0, xi = 0, p1 = 0, p2 = 0;
};

}  // namespace

std::unique_ptr<Camera> buildOmnidirCamera(const CameraDefinition& definition, int width,
                                           int height,
                                           const std::optional<Eigen::Matrix3d>& rotation) {
    util::check(!rotation.has_value(), util::kCheckOmnidirRotation);
    // This test must stay ahead of the read of element 3 below.
    if (definition.distortionCoefficients.size() != kCoefficientCount) {
        util::throwError(
            "Number of distortion coefficients in the omnidir camera model must be 6.");
    }
    if (definition.distortionCoefficients[3] < 0) {
        util::throwError(
            "The xi coeffient of omnidir camera model must be greater than or equal to 0.");
    }
    return std::make_unique<OmnidirCamera>(definition, width, height);
}

}  // namespace tracker

/*
 * Projects rays through a flat image plane and back, with optional radial distortion and an
 * optional rotation between the camera's axes and the caller's. The constructor settles whether
 * each option is active and how far from the axis the radial map can still be inverted. The
 * conversions then rely on those flags and that radius: pixelToRay undistorts before it rotates,
 * and rayToPixel undoes the rotation first and distorts last.
 */
#include "tracker/cameras/pinhole_camera.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "tracker/cameras/camera_base.hpp"
#include "util/error.hpp"

namespace tracker {

namespace {

constexpr std::size_t kDistortionCoefficientCount = 3;
// The fold search stops short of 90°, where tan θ has no value.
constexpr double kMaxScanAngle = M_PI / 2 * (1 - 1e-9);
// Rotations closer than this to the identity (Frobenius norm of R − I) are dropped.
constexpr double kIdentityRotationTolerance = 1e-8;

class PinholeCameraImpl : public CameraBase {
public:
    PinholeCameraImpl(const CameraDefinition& definition, int width, int height,
                      const std::optional<Eigen::Matrix3d>& rotationIn)
        : CameraBase(definition, width, height), coefficients(definition.distortionCoefficients) {
        // For a small turn of a radians the norm is about 1.41·a, so turns below roughly 7e-9 rad
        // are dropped. getRotation then reports the exact identity, not the matrix passed in.
        if (rotationIn &&
            (*rotationIn - Eigen::Matrix3d::Identity()).norm() > kIdentityRotationTolerance) {
            rotation = *rotationIn;
            hasRotation = true;
        }
        // A lone zero means no distortion, while a lone non-zero value falls through to the error.
        // Three zeros still count as distortion and take the Newton path.
        const bool singleZero = coefficients.size() == 1 && coefficients[0] == 0.0;
        if (coefficients.empty() || singleZero) {
            hasDistortion = false;
        } else if (coefficients.size() == kDistortionCoefficientCount) {
            hasDistortion = true;
            k1 = coefficients[0];
            k2 = coefficients[1];
            k3 = coefficients[2];
            // Past the fold of the radial map r·f(r²), r = tan θ, a ray would
            // land among the images of nearer rays: outside the view.
            const double fold = radialFoldAngle(kMaxScanAngle, [this](double theta) {
                const double r = std::tan(theta);
                const double r2 = r * r;
                return r * (1 + r2 * (k1 + r2 * (k2 + r2 * k3)));
            });
            // With k1 = −0.1 alone, r(1 − 0.1r²) peaks where 0.3r² = 1, so the fold lies near
            // 61.3° and the squared radius limit is about 3.33.
            if (fold < kMaxScanAngle)
                maxRadiusSquared = std::tan(fold) * std::tan(fold);
        } else {
            util::throwError(
                "Number of distortion coefficients in the pinhole camera model must be 0 or %zu.",
                kDistortionCoefficientCount);
        }
    }

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector2d distorted((pixel.x() - intrinsic(0, 2)) / intrinsic(0, 0),
                                        (pixel.y() - intrinsic(1, 2)) / intrinsic(1, 1));
        Eigen::Vector2d point = distorted;
        const bool converged = undistort(distorted, point);
        // The ray is written even when the method returns false, so callers must test the result
        // before using it.
        ray = Eigen::Vector3d(point.x(), point.y(), 1.0).normalized();
        if (hasRotation)
            ray = rotation * ray;
        // Newton may settle on a solution beyond the fold, which is why convergence alone is not
        // enough. Without distortion the limit is infinite and undistort returns true.
        return converged && point.squaredNorm() <= maxRadiusSquared;
    }

    bool isValidPixel(const Eigen::Vector2d& pixel) const override {
        if (!isInsideImage(pixel))
            return false;
        // Without distortion each pixel inside the image has a ray, so the conversion is needed
        // only for distorted cameras.
        if (!hasDistortion)
            return true;
        Eigen::Vector3d ray;
        return pixelToRay(pixel, ray);
    }

    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                    Jacobian* jacobian) const override {
        // The transpose of a rotation is its inverse, so this undoes the turn made in pixelToRay.
        // The explicit Vector3d gives both branches of the conditional the same type.
        const Eigen::Vector3d q = hasRotation ? Eigen::Vector3d(rotation.transpose() * ray) : ray;
        if (!(q.z() > 0))
            return false;
        const Eigen::Vector2d normalized = q.head<2>() / q.z();
        // The same limit as in pixelToRay, so both directions agree on the edge of the view. The
        // negated form also refuses NaN.
        if (!(normalized.squaredNorm() <= maxRadiusSquared))
            return false;
        Eigen::Matrix2d distortionJacobian;
        const Eigen::Vector2d distorted =
            distort(normalized, jacobian ? &distortionJacobian : nullptr);
        pixel = applyIntrinsic(distorted);
        if (jacobian) {
            *jacobian = intrinsic2x2() * distortionJacobian * perspectiveJacobian(q);
            // q = Rᵀ·ray, so the derivative by the caller's ray needs one more factor Rᵀ on the
            // right.
            if (hasRotation)
                *jacobian = *jacobian * rotation.transpose();
        }
        return true;
    }

    CameraDefinition getParameters() const override {
        CameraDefinition definition = baseParameters(kPinholeCameraModel);
        definition.distortionCoefficients = coefficients;
        return definition;
    }

    Eigen::Matrix3d getRotation() const override { return rotation; }

private:
    // f·p with f = 1 + k1 r² + k2 r⁴ + k3 r⁶, and its Jacobian f·I + 2 f′·p pᵀ.
    Eigen::Vector2d distort(const Eigen::Vector2d& p, Eigen::Matrix2d* jacobian) const {
        if (!hasDistortion) {
            if (jacobian)
                jacobian->setIdentity();
            return p;
        }
        const double r2 = p.squaredNorm();
        // With k1 = −0.1 alone, p = (0.5, 0) gives r² = 0.25 and f = 0.975, hence (0.4875, 0).
        const double f = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
        if (jacobian) {
            const double df = k1 + r2 * (2 * k2 + r2 * 3 * k3);
            *jacobian = f * Eigen::Matrix2d::Identity() + 2 * df * p * p.transpose();
        }
        return f * p;
    }

    // Newton from the distorted point; false when it does not settle.
    bool undistort(const Eigen::Vector2d& target, Eigen::Vector2d& p) const {
        p = target;
        if (!hasDistortion)
            return true;
        return undistortNewton(target, p, [this](const Eigen::Vector2d& q, Eigen::Matrix2d* j) {
            return distort(q, j);
        });
    }

    // Kept as passed in, so getParameters returns the same list, including a lone zero; the
    // arithmetic uses k1, k2 and k3.
    std::vector<double> coefficients;
    bool hasDistortion = false;
    double k1 = 0, k2 = 0, k3 = 0;
    // Squared normalised radius of the fold; infinite when the map never folds.
    double maxRadiusSquared = HUGE_VAL;
    bool hasRotation = false;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
};

}  // namespace

std::unique_ptr<Camera> buildPinholeCamera(const CameraDefinition& definition, int width,
                                           int height,
                                           const std::optional<Eigen::Matrix3d>& rotation) {
    return std::make_unique<PinholeCameraImpl>(definition, width, height, rotation);
}

}  // namespace tracker

#include "tracker/cameras/cylindrical_camera.hpp"

#include <cmath>

#include "tracker/cameras/camera_base.hpp"

namespace tracker {

namespace {

// Below this squared distance from the cylinder axis a ray has no azimuth.
constexpr double kMinAxisDistanceSquared = 1e-12;

// Undistorted projection onto a unit cylinder around the y axis: u follows the
// azimuth φ, v the height h, both through K.
class CylindricalCamera : public CameraBase {
public:
    CylindricalCamera(const CameraDefinition& definition, int width, int height,
                      const std::optional<Eigen::Matrix3d>& rotationIn)
        : CameraBase(definition, width, height),
          rotation(rotationIn.value_or(Eigen::Matrix3d::Identity())),
          thetaMax(halfFieldOfViewRadians(definition.fieldOfView)) {}

    bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
        const Eigen::Vector2d p = applyInverseIntrinsic(pixel);
        const double phi = p.x(), h = p.y();
        if (!(std::abs(phi) <= thetaMax))
            return false;
        ray = rotation * (Eigen::Vector3d(std::sin(phi), h, std::cos(phi)) / std::sqrt(1 + h * h));
        return true;
    }

    // Rays beyond the azimuth limit are refused, as pixelToRay refuses their
    // pixels; with a field of view up to 180° that covers every ray behind the
    // camera.
    bool rayToPixel(const Eigen::Vector3d& ray, Eigen::Vector2d& pixel,
                    Jacobian* jacobian) const override {
        const Eigen::Vector3d q = rotation.transpose() * ray;
        const double rho2 = q.x() * q.x() + q.z() * q.z();
        if (!(rho2 >= kMinAxisDistanceSquared))
            return false;
        const double phi = std::atan2(q.x(), q.z());
        if (!(std::abs(phi) <= thetaMax))
            return false;
        const double rho = std::sqrt(rho2);
        const double h = q.y() / rho;
        pixel = applyIntrinsic(Eigen::Vector2d(phi, h));
        if (jacobian) {
            const double rho3 = rho2 * rho;
            Eigen::Matrix<double, 2, 3> d;
            d << q.z() / rho2, 0, -q.x() / rho2,  //
                -q.x() * q.y() / rho3, 1 / rho, -q.y() * q.z() / rho3;
            *jacobian = intrinsic2x2() * d * rotation.transpose();
        }
        return true;
    }

    CameraDefinition getParameters() const override {
        return baseParameters(kCylindricalCameraModel);
    }

    Eigen::Matrix3d getRotation() const override { return rotation; }

private:
    Eigen::Matrix3d rotation;
    double thetaMax;
};

}  // namespace

std::unique_ptr<Camera> buildCylindricalCamera(const CameraDefinition& definition, int width,
                                               int height,
                                               const std::optional<Eigen::Matrix3d>& rotation) {
    return std::make_unique<CylindricalCamera>(definition, width, height, rotation);
}

}  // namespace tracker
